// A command whose standard output cannot be written fails: one error line on
// standard error and status 1, whichever command it is. The redirections are
// made by the real /bin/sh, as an operator's would be.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/event_lines.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

// Runs `zelko ARGS... REDIRECTION` through /bin/sh.
testing::RunResult runRedirected(const std::string& home, const std::vector<std::string>& args,
                                 const std::string& redirection) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection,
                                testing::zelkoBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProgram(argv, testing::withEnv({{"HOME", home}}));
}

TEST(OutputTest, AFailedWriteToStandardOutputIsOneErrorLineAndStatusOne) {
  testing::TempDir home;
  home.write(".zelko/sessions/small.jsonl", testing::eventLine(1, "user_message", "hi"));
  // Far more than stdio buffers, so writes fail while the replay runs.
  std::string big;
  for (int i = 1; i <= 5000; ++i)
    big += testing::eventLine(i, "user_message", std::string(200, 'x'));
  home.write(".zelko/sessions/big.jsonl", big);

  struct Case {
    std::vector<std::string> args;
    std::string redirection;
    std::string reason;
  };
  const Case kCases[] = {
      {{"version"}, "> /dev/full", "no space left on device"},
      {{"help"}, "> /dev/full", "no space left on device"},
      {{"budget"}, "> /dev/full", "no space left on device"},
      {{"sessions"}, "> /dev/full", "no space left on device"},
      {{"verify"}, "> /dev/full", "no space left on device"},
      {{"replay", "small"}, "> /dev/full", "no space left on device"},
      {{"replay", "big"}, "> /dev/full", "no space left on device"},
      {{"init"}, "> /dev/full", "no space left on device"},
      // A closed standard output must not be taken over by a file the command opens.
      {{"version"}, ">&-", "bad file descriptor"},
      {{"replay", "big"}, ">&-", "bad file descriptor"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), c.redirection));
    auto r = runRedirected(home.path(), c.args, c.redirection);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d write standard output: )" + c.reason + "\n")))
        << r.err;
  }
}

TEST(OutputTest, ASuccessfulCommandStillEndsWithItsOwnStatus) {
  testing::TempDir home;
  auto r = runRedirected(home.path(), {"verify"}, "> /dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zelko
