// The filter compares the offset argument of pread64 and nothing else, so it
// models a bad region at the start of every file the thread reads.

#include "testing/read_fault.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace zelko::testing {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads 64-bit arguments as two little-endian words");

constexpr uint32_t kOffsetLow = offsetof(struct seccomp_data, args[3]);
constexpr uint32_t kOffsetHigh = kOffsetLow + 4;

bool installFilter(off_t offset) {
  const auto below = static_cast<uint32_t>(offset);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOffsetHigh),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),  // at or past 4 GiB: allowed
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOffsetLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, below, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  // Both settings belong to the calling thread only.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

bool runWithReadsFailingBefore(off_t offset, const std::function<void()>& fn) {
  if (kArch == 0 || offset < 0 || offset > static_cast<off_t>(UINT32_MAX)) return false;
  bool installed = false;
  std::jthread([&] {
    installed = installFilter(offset);
    if (installed) fn();
  }).join();
  return installed;
}

}  // namespace zelko::testing
