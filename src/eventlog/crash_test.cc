// Crash consistency: a child process appends records in a loop and is killed
// with SIGKILL at random moments, many times over. After every kill the next
// open must repair the tail, appends must continue with the next sequence
// number, and the chain must verify intact.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>

#include "base/files.h"
#include "eventlog/chain_verifier.h"
#include "eventlog/event_log.h"
#include "eventlog/reader.h"
#include "testing/temp_dir.h"

namespace zelko::eventlog {
namespace {

constexpr int kRounds = 20;

off_t fileSize(const std::string& path) {
  auto st = statPath(path);
  return st ? st->st_size : 0;
}

bool endsWithNewline(const std::string& path) {
  auto content = readFile(path);
  return content && (content->empty() || content->back() == '\n');
}

// The child's whole life: append until killed. Large records make it likely
// that a kill lands in the middle of a write.
[[noreturn]] void appendForever(const std::string& data_dir, unsigned seed) {
  auto log = Log::New(data_dir, "crash");
  if (!log) _exit(3);
  std::mt19937 rng(seed);
  for (uint64_t i = 0;; ++i) {
    const size_t len = i % 4 == 3 ? 128 * 1024 + rng() % (1024 * 1024) : rng() % 400;
    Json meta = Json::object({{"i", i}, {"status", "ok"}});
    if (!(*log)->Append("tool_result", std::string(len, static_cast<char>('a' + i % 26)), meta)) {
      _exit(4);
    }
  }
}

// Waits (on file-change events, with a deadline) until the file has reached
// `target` bytes. Returns false on time-out.
bool waitForSize(int inotify_fd, const std::string& path, off_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char events[4096];
  while (fileSize(path) < target) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{inotify_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      [[maybe_unused]] ssize_t n = ::read(inotify_fd, events, sizeof events);
    }
  }
  return true;
}

// Watches the end of the file until a write is caught half-way (the last byte
// is not "\n": the kernel extends the file page by page while it copies a
// large write). Returns false when none is seen before the deadline, which a
// busy machine can cause; the round then kills at whatever moment it is.
bool waitForWriteInProgress(const std::string& path, off_t after) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > after &&
        ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      return true;
    }
  }
  return false;
}

TEST(CrashTest, EveryKillIsRepairedAndTheChainStaysIntact) {
  testing::TempDir dir;
  const std::string path = sessionPath(dir.path(), "crash");
  ASSERT_TRUE(mkdirAll(dir.path() + "/sessions", 0700));
  dir.write("sessions/crash.jsonl", "");
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(inotify.valid());
  ASSERT_GE(::inotify_add_watch(inotify.get(), path.c_str(), IN_MODIFY), 0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  uint64_t records = 0;
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const off_t target = fileSize(path) + 1 + static_cast<off_t>(rng() % (512 * 1024));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) appendForever(dir.path(), seed + static_cast<unsigned>(round));
    const bool reached = waitForSize(inotify.get(), path, target);
    // Every other round aims the kill at the middle of a write.
    if (round % 2 == 1) waitForWriteInProgress(path, target);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(reached) << "the child wrote too little";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    if (!endsWithNewline(path)) ++torn;

    auto log = Log::New(dir.path(), "crash");
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_TRUE(endsWithNewline(path));
    TolerantRead read = ReadTolerant(dir.path(), "crash");
    ASSERT_FALSE(read.error);
    ASSERT_TRUE(read.corruptions.empty()) << read.corruptions[0].Reason;
    ASSERT_GT(read.events.size(), records);
    for (size_t i = 0; i < read.events.size(); ++i) ASSERT_EQ(read.events[i].Seq, i + 1);

    ASSERT_TRUE((*log)->Append("user_message", fmt::format("after crash {}", round)));
    ASSERT_TRUE((*log)->Close());
    records = read.events.size() + 1;
    auto events = Read(dir.path(), "crash");
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_EQ(events->size(), records);
    EXPECT_EQ(events->back().Seq, records);

    ChainVerdict v = VerifyChain(dir.path(), "crash");
    ASSERT_FALSE(v.error);
    ASSERT_EQ(v.break_detail, "");
    ASSERT_EQ(v.records, static_cast<int64_t>(records));
    ASSERT_EQ(v.chained, v.records - 1);
  }
  std::cout << "[ crash    ] " << kRounds << " kills, " << torn << " left a torn last line, "
            << records << " records\n";
}

}  // namespace
}  // namespace zelko::eventlog
