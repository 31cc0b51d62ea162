// Ctrl-C and SIGTERM end the commands that only read and print. Each command
// is given enough output to fill the pipe, so it is still running (blocked
// on the full pipe) when the signal comes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/event_lines.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

// The hexadecimal signal mask of a "SigBlk:" or "SigIgn:" line of /proc/PID/status.
uint64_t procSignalMask(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in /proc/" << pid << "/status";
  return 0;
}

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One long session for replay; many sessions with long names for the
    // listing and the verdicts.
    std::string big;
    for (int i = 1; i <= 20000; ++i)
      big += testing::eventLine(i, "user_message", std::string(100, 'x'));
    home_.write(".zelko/sessions/big.jsonl", big);
    for (int i = 0; i < 1000; ++i) {
      home_.write(fmt::format(".zelko/sessions/{:0>150}.jsonl", i),
                  testing::eventLine(1, "user_message", "hi"));
    }
  }

  testing::TempDir home_;
};

TEST_F(SignalTest, TerminationSignalsEndCommandsThatOnlyReadAndPrint) {
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  const Case kCases[] = {
      {{"replay", "big"}, SIGINT},
      {{"replay", "big"}, SIGTERM},
      {{"sessions"}, SIGINT},
      {{"verify"}, SIGTERM},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), strsignal(c.sig)));
    std::vector<std::string> argv{testing::zelkoBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ChildProcess child(argv, testing::withEnv({{"HOME", home_.path()}}));
    // Once output arrives the command is running; it then stops on the full pipe.
    ASSERT_TRUE(child.waitForOutput(1));
    const uint64_t termination = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    EXPECT_EQ(procSignalMask(child.pid(), "SigBlk") & termination, 0u);
    EXPECT_EQ(procSignalMask(child.pid(), "SigIgn") & termination, 0u);
    ::kill(child.pid(), c.sig);
    testing::RunResult r = child.finish();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + c.sig) << r.err;
  }
}

}  // namespace
}  // namespace zelko
