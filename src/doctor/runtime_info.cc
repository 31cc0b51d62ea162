/*
 * Names the compiler from preprocessor macros and the running glibc version, and reads heap use
 * from mallinfo2.
 */
#include "doctor/runtime_info.h"

#include <gnu/libc-version.h>
#include <malloc.h>

namespace zelko::doctor {

std::string runtimeVersion() {
#if defined(__clang__)
  std::string out = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string out = "g++ " __VERSION__;
#else
  std::string out = "unknown compiler";
#endif
  out += ", glibc ";
  out += gnu_get_libc_version();
  return out;
}

uint64_t heapInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes in ordinary allocated chunks, and hblkhd adds the bytes held in mmapped
  // blocks.
  return info.uordblks + info.hblkhd;
}

}  // namespace zelko::doctor
