#include "cmd/run_turn_log.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture_stderr.h"
#include "testing/fake_turn_handler.h"
#include "testing/log_lines.h"

namespace zelko::cmd {
namespace {

using namespace std::chrono_literals;

kernel::TurnOutcome outcome(Result<std::string> reply, kernel::TurnFigures figures) {
  kernel::TurnOutcome o(std::move(reply));
  o.figures = figures;
  return o;
}

TEST(TurnLogLineTest, SaysWhichChatHowLongWhatItUsedAndHowItEnded) {
  struct Case {
    std::string name;
    std::string session;
    kernel::TurnOutcome turn;
    bool cancelled;
    std::chrono::nanoseconds duration;
    std::string line;
  };
  const Error failed("anthropic: 529 overloaded: the text may quote the operator");
  const Case kCases[] = {
      {"a reply", "telegram:7", outcome("the answer", {32, 16, 1}), false, 1318ms,
       "zelko: turn chat=7 outcome=reply duration=1.318s tokens_in=32 tokens_out=16 "
       "tool_calls=1"},
      {"an error", "telegram:7", outcome(fail(failed), {20, 9, 0}), false, 250ms,
       "zelko: turn chat=7 outcome=error duration=250ms tokens_in=20 tokens_out=9 tool_calls=0"},
      {"an error because the run stops", "telegram:7", outcome(fail(failed), {0, 0, 3}), true,
       2min + 5s, "zelko: turn chat=7 outcome=cancelled duration=2m5s tokens_in=0 tokens_out=0 "
                  "tool_calls=3"},
      {"a reply that came although the run stops", "telegram:7", outcome("late", {1, 1, 0}), true,
       1s, "zelko: turn chat=7 outcome=reply duration=1s tokens_in=1 tokens_out=1 tool_calls=0"},
      {"a group chat, to the millisecond", "telegram:-1001234567890",
       outcome("ok", {123456789, 42, 32}), false, 1318499999ns,
       "zelko: turn chat=-1001234567890 outcome=reply duration=1.318s tokens_in=123456789 "
       "tokens_out=42 tool_calls=32"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turnLogLine(c.session, c.turn, c.cancelled, c.duration), c.line);
  }
}

// The logger hands the turn through untouched and writes one line, timed
// around the inner turn, with neither the message nor the reply in it.
TEST(TurnLoggerTest, LogsOneLinePerTurnAndPassesTheOutcomeThrough) {
  testing::FakeTurnHandler inner([](const Context&, std::string_view, std::string_view,
                                    policy::Approver*) {
    kernel::TurnOutcome o(std::string("secret reply words"), true);
    o.figures = {40, 11, 2};
    return o;
  });
  std::vector<std::chrono::steady_clock::time_point> times = {
      std::chrono::steady_clock::time_point(10s), std::chrono::steady_clock::time_point(12500ms)};
  size_t calls = 0;
  TurnLogger logger(inner, [&] { return times.at(calls++); });
  Context ctx;
  std::optional<kernel::TurnOutcome> got;
  const std::string err = testing::captureStderr(
      [&] { got = logger.HandleWithApprover(ctx, "telegram:7", "private message words", nullptr); });

  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->reply.has_value());
  EXPECT_EQ(*got->reply, "secret reply words");
  EXPECT_TRUE(got->tool_started);
  EXPECT_EQ(got->figures.tool_calls, 2);
  ASSERT_EQ(inner.texts(), std::vector<std::string>{"private message words"});
  EXPECT_EQ(testing::logLines(err),
            std::vector<std::string>{"zelko: turn chat=7 outcome=reply duration=2.5s "
                                     "tokens_in=40 tokens_out=11 tool_calls=2"});
}

}  // namespace
}  // namespace zelko::cmd
