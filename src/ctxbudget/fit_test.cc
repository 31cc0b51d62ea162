/*
 * Tests of per-call fitting run a hand-worked five-message tool conversation against falling
 * budgets to pin the order of sacrifice, the trim records and the final figure, and check buffer
 * reuse, the caller's untouched list, what stubs keep and the exact replacement thresholds.
 */
#include "ctxbudget/fit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctxbudget/estimate.h"

namespace zelko::ctxbudget {
namespace {

using provider::Message;
using provider::ToolOutcome;
using provider::ToolUse;

// Builds a message with only a role and a text, no tool uses or outcomes.
Message text(std::string role, std::string body) { return Message{std::move(role), body, {}, {}}; }

// The argument form is "map[command:" + command + "]", 13 bytes more than the command: 400 bytes
// give 413, 18 give 31.
Message callsTool(std::string id, std::string body, std::string command) {
  Message m = text("assistant", std::move(body));
  m.ToolUses.push_back({std::move(id), "exec", Json{{"command", std::move(command)}}});
  return m;
}

// A user message with empty text, so it estimates 4 plus each outcome's content estimate plus 8.
Message toolResults(std::vector<ToolOutcome> outcomes) {
  Message m = text("user", "");
  m.ToolOutcomes = std::move(outcomes);
  return m;
}

int64_t sumEstimates(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const Message& m : messages) total += estimateMessage(m);
  return total;
}

TEST(FitMessagesTest, ReturnsAListThatFitsWithoutCopyingIt) {
  std::vector<Message> messages = {text("user", "hello there"), callsTool("t1", "", "ls")};
  const int64_t want_tokens = EstimateTokens("system") + sumEstimates(messages);
  // The buffer address is taken before the move; finding it in the result shows the list was moved
  // through, not copied.
  const Message* buffer = messages.data();
  Fitted fit = FitMessages("system", std::move(messages), 1000);
  EXPECT_EQ(fit.Messages.data(), buffer);
  EXPECT_TRUE(fit.Trims.empty());
  EXPECT_EQ(fit.Tokens, want_tokens);
}

// These two 8s fix the savings used below: an 800-byte result estimates 201 and saves 193, a
// 413-byte argument form 104 saving 96, a 400-byte text 101 saving 93.
TEST(FitMessagesTest, PlaceholderAndStubEstimateEightTokens) {
  EXPECT_EQ(inputText(placeholderInput()), "map[_trimmed:context budget]");
  EXPECT_EQ(inputText(placeholderInput()).size(), 28u);
  EXPECT_EQ(EstimateTokens(inputText(placeholderInput())), 8);
  EXPECT_EQ(kStub.size(), 31u);
  EXPECT_EQ(EstimateTokens(kStub), 8);
}

// A conversation of five messages (estimates in brackets):
//   0 user text of 400 bytes [105]
//   1 assistant text of 400 bytes, call t1 with a 413-byte argument form [219]
//   2 user result t1 of 800 bytes [213]
//   3 assistant text of 400 bytes, call t2 [219]
//   4 user result t2 of 800 bytes [213]   <- the newest
// Stubbing a result saves 193, a placeholder 96, a stubbed text 93.
std::vector<Message> toolConversation() {
  // The five estimates sum to 969, the budget at which nothing is trimmed.
  return {
      text("user", std::string(400, 'a')),
      callsTool("t1", std::string(400, 'b'), std::string(400, 'c')),
      toolResults({{"t1", std::string(800, 'd'), false}}),
      callsTool("t2", std::string(400, 'e'), std::string(400, 'f')),
      toolResults({{"t2", std::string(800, 'g'), true}}),
  };
}

// For budget 304, pass one stops at 305 after result t1, both arguments and the three non-empty
// texts (969 - 193 - 96 - 96 - 3 * 93); pass two restarts at message 0, skips items no longer than
// their replacement, and stubs result t2 for 112, past which nothing is left to replace.
TEST(FitMessagesTest, SacrificesOlderResultsThenArgumentsThenTextsBeforeTheNewest) {
  const Trim kResult1{"tool_result", "tool result t1 replaced with a stub to fit budget", 193};
  const Trim kResult2{"tool_result", "tool result t2 replaced with a stub to fit budget", 193};
  const Trim kUse1{"tool_use", "tool call t1 input replaced with a placeholder to fit budget", 96};
  const Trim kUse2{"tool_use", "tool call t2 input replaced with a placeholder to fit budget", 96};
  const Trim kText{"text", "message text replaced with a stub to fit budget", 93};
  struct Case {
    std::string name;
    std::string system;
    int64_t budget;
    std::vector<Trim> trims;
    int64_t tokens;
  };
  const std::string system100(396, 's');  // estimate 100
  // 8000 bytes estimate 2001, leaving nothing available, so every eligible item goes.
  const std::string system2001(8000, 's');
  const Case kCases[] = {
      {"fits exactly", "", 969, {}, 969},
      {"one older result", "", 900, {kResult1}, 776},
      {"system text counts", system100, 1000, {kResult1}, 876},
      {"then the first arguments", "", 700, {kResult1, kUse1}, 680},
      {"then all older arguments", "", 600, {kResult1, kUse1, kUse2}, 584},
      {"then the oldest text", "", 500, {kResult1, kUse1, kUse2, kText}, 491},
      {"every older item", "", 305, {kResult1, kUse1, kUse2, kText, kText, kText}, 305},
      {"the newest result last",
       "",
       304,
       {kResult1, kUse1, kUse2, kText, kText, kText, kResult2},
       112},
      {"still over", "", 100, {kResult1, kUse1, kUse2, kText, kText, kText, kResult2}, 112},
      {"system over the budget",
       system2001,
       1000,
       {kResult1, kUse1, kUse2, kText, kText, kText, kResult2},
       2001 + 112},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Message> original = toolConversation();
    std::vector<Message> mine = original;
    // Passing the named vector copies it, so mine must still equal the original afterwards.
    Fitted fit = FitMessages(c.system, mine, c.budget);
    EXPECT_EQ(fit.Trims, c.trims);
    EXPECT_EQ(fit.Tokens, c.tokens);
    EXPECT_EQ(fit.Tokens, EstimateTokens(c.system) + sumEstimates(fit.Messages));
    EXPECT_EQ(mine, original) << "the caller's list changed";
  }
}

TEST(FitMessagesTest, StubsKeepIdentifiersNamesAndErrorFlags) {
  // Budget 0 runs both passes to the end: message 3 is stubbed in pass one, message 4 in pass two.
  Fitted fit = FitMessages("", toolConversation(), 0);
  const Message& call = fit.Messages[3];
  ASSERT_EQ(call.ToolUses.size(), 1u);
  EXPECT_EQ(call.ToolUses[0].ID, "t2");
  EXPECT_EQ(call.ToolUses[0].Name, "exec");
  EXPECT_EQ(call.ToolUses[0].Input, placeholderInput());
  EXPECT_EQ(call.Text, kStub);
  const Message& result = fit.Messages[4];
  ASSERT_EQ(result.ToolOutcomes.size(), 1u);
  EXPECT_EQ(result.ToolOutcomes[0], (ToolOutcome{"t2", std::string(kStub), true}));
  EXPECT_EQ(result.Role, "user");
}

// The argument threshold is by estimate: a 31-byte form estimates 8, equal to the placeholder, and
// stays; 32 bytes estimate 9 and go. The 6-byte "newest" message is never stubbed, so each case
// records at most one trim.
TEST(FitMessagesTest, ReplacesOnlyItemsLongerThanTheirReplacement) {
  // With nothing available every eligible item goes; items no longer than
  // their replacement stay.
  struct Case {
    std::string name;
    Message message;
    bool replaced;
  };
  const Case kCases[] = {
      {"result of 31 bytes", toolResults({{"r", std::string(31, 'x'), false}}), false},
      {"result of 32 bytes", toolResults({{"r", std::string(32, 'x'), false}}), true},
      {"arguments form of 31 bytes", callsTool("c", "", std::string(18, 'x')), false},
      {"arguments form of 32 bytes", callsTool("c", "", std::string(19, 'x')), true},
      {"text of 31 bytes", text("user", std::string(31, 'x')), false},
      {"text of 32 bytes", text("user", std::string(32, 'x')), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fitted fit = FitMessages("", {c.message, text("user", "newest")}, 0);
    EXPECT_EQ(fit.Messages[0] != c.message, c.replaced);
    EXPECT_EQ(fit.Trims.size(), c.replaced ? 1u : 0u);
  }
}

TEST(FitMessagesTest, StubsEveryResultOfAMessageInOneStep) {
  // Stubbing the first result alone would suffice; the step takes all three.
  const std::vector<Message> messages = {
      toolResults({{"a", std::string(800, 'x'), false},
                   {"b", std::string(800, 'y'), false},
                   {"c", std::string(800, 'z'), false}}),
      text("user", "newest"),
  };
  // The list estimates 637 (4 + 3 * 209 + 6), so one stub (to 444) would fit 537; the step still
  // replaces all three, leaving 58.
  const int64_t budget = sumEstimates(messages) - 100;
  Fitted fit = FitMessages("", messages, budget);
  ASSERT_EQ(fit.Trims.size(), 3u);
  for (const ToolOutcome& outcome : fit.Messages[0].ToolOutcomes) {
    EXPECT_EQ(outcome.Content, kStub);
  }
  EXPECT_EQ(fit.Tokens, sumEstimates(messages) - 3 * 193);
}

}  // namespace
}  // namespace zelko::ctxbudget
