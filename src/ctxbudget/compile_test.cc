#include "ctxbudget/compile.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ctxbudget/estimate.h"
#include "ctxbudget/fit.h"

namespace zelko::ctxbudget {
namespace {

constexpr std::string_view kSystemMarker =
    "\n[...system prompt truncated to fit context budget...]";
constexpr std::string_view kLatestMarker = "\n[...truncated to fit context budget...]";

// ASCII text of `bytes` bytes whose estimate is bytes / 4 + 1.
std::string ascii(size_t bytes, char c = 'a') { return std::string(bytes, c); }

// `n` distinct turns of `bytes` bytes each, alternating user and assistant.
std::vector<Turn> makeTurns(int n, size_t bytes) {
  std::vector<Turn> turns;
  for (int i = 0; i < n; ++i) {
    std::string text = fmt::format("turn {:02d} ", i);
    text.resize(bytes, '.');
    turns.push_back({i % 2 == 0 ? "user" : "assistant", text});
  }
  return turns;
}

TEST(CompileTest, CutsASystemPromptOverHalfTheBudget) {
  // 20,000 ASCII bytes estimate 5001, over half of 8000.
  Compiled c = Compile(ascii(20000), "", {}, 8000);
  EXPECT_EQ(c.System, ascii(16000) + std::string(kSystemMarker));
  ASSERT_EQ(c.Trims.size(), 1u);
  // The new text is 16,054 bytes: 4014 tokens, so 987 were reclaimed.
  EXPECT_EQ(c.Trims[0],
            (Trim{"system_prompt", "system prompt 5001 tokens exceeded half the 8000-token budget",
                  987}));
  EXPECT_EQ(c.Tokens, 4014);
  EXPECT_EQ(c.Budget, 8000);
}

TEST(CompileTest, CutsTheSystemPromptBeforeASplitCharacter) {
  // Byte 16,000 is the second byte of the euro sign at 15,999..16,001.
  const std::string prompt = ascii(15999) + "\xe2\x82\xac" + ascii(10000);
  Compiled c = Compile(prompt, "", {}, 8000);
  EXPECT_EQ(c.System, ascii(15999) + std::string(kSystemMarker));
}

TEST(CompileTest, KeepsASystemPromptOfExactlyHalfTheBudget) {
  const std::string prompt = ascii(15996);  // estimate 4000
  Compiled c = Compile(prompt, "", {}, 8000);
  EXPECT_EQ(c.System, prompt);
  EXPECT_TRUE(c.Trims.empty());
  EXPECT_EQ(c.Tokens, 4000);
}

TEST(CompileTest, InjectsMemoryOnlyWithinAQuarterOfTheBudget) {
  const std::string prompt = ascii(5996, 'p');  // estimate 1500
  struct Case {
    std::string name;
    std::string memory;
    bool injected;
    int64_t tokens;
    std::vector<Trim> trims;
  };
  const Case kCases[] = {
      {"600 tokens over the 2000 share",
       ascii(2396, 'm'),
       false,
       1500,
       {{"memory",
         "memory 600 tokens exceeds its 2000-token share of the budget; not injected \u2014 prune "
         "MEMORY.md or raise context_budget_tokens",
         600}}},
      {"400 tokens", ascii(1596, 'm'), true, 1900, {}},
      {"exactly the share", ascii(1996, 'm'), true, 2000, {}},
      {"empty", "", false, 1500, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Compiled got = Compile(prompt, c.memory, {}, 8000);
    const std::string want_system =
        c.injected ? prompt + "\n\n<memory>\n" + c.memory + "\n</memory>" : prompt;
    EXPECT_EQ(got.System, want_system);
    EXPECT_EQ(got.Tokens, c.tokens);
    EXPECT_EQ(got.Trims, c.trims);
  }
}

TEST(CompileTest, KeepsTheNewestTurnsThatFitAndDropsTheRest) {
  // Each turn costs 300/4+1 + 4 = 80 tokens; twelve fit in 1000, thirteen do not.
  const std::vector<Turn> turns = makeTurns(20, 300);
  Compiled c = Compile("", "", turns, 1000);
  EXPECT_EQ(c.Turns, std::vector<Turn>(turns.begin() + 8, turns.end()));
  EXPECT_EQ(c.DroppedTurns, 8);
  EXPECT_EQ(c.Tokens, 960);
  EXPECT_EQ(c.Trims, (std::vector<Trim>{{"history", "dropped 8 older turn(s) to fit budget", 80}}));
}

TEST(CompileTest, KeepsEveryTurnWhenAllFit) {
  const std::vector<Turn> turns = makeTurns(5, 300);
  Compiled c = Compile(ascii(396), "", turns, 1000);  // system 100
  EXPECT_EQ(c.Turns, turns);
  EXPECT_EQ(c.DroppedTurns, 0);
  EXPECT_EQ(c.Tokens, 500);
  EXPECT_TRUE(c.Trims.empty());
}

TEST(CompileTest, DropsAnOlderTurnThatWouldFitBeyondOneThatDoesNot) {
  const std::vector<Turn> turns = {
      {"user", "hi"},              // cost 5: would fit on its own
      {"assistant", ascii(1980)},  // cost 500: does not fit
      {"user", ascii(2380)},       // cost 600
  };
  Compiled c = Compile("", "", turns, 1000);
  EXPECT_EQ(c.Turns, std::vector<Turn>(turns.begin() + 2, turns.end()));
  EXPECT_EQ(c.DroppedTurns, 2);
  EXPECT_EQ(c.Trims,
            (std::vector<Trim>{{"history", "dropped 2 older turn(s) to fit budget", 500}}));
}

TEST(CompileTest, CutsANewestMessageThatAloneExceedsTheBudget) {
  const std::vector<Turn> turns = {{"assistant", "older"}, {"user", ascii(100000)}};
  Compiled c = Compile(ascii(3996), "", turns, 8000);  // system 1000 leaves 7000 tokens
  ASSERT_EQ(c.Turns.size(), 1u);
  EXPECT_EQ(c.Turns[0].Role, "user");
  // 7000 tokens hold the 4-token overhead and 27,980 bytes (6996 tokens): the
  // 40-byte marker and 27,940 bytes of the message.
  EXPECT_TRUE(c.Turns[0].Text == ascii(27940) + std::string(kLatestMarker))
      << c.Turns[0].Text.size() << " bytes";
  const std::vector<Trim> want = {
      {"latest_message", "latest message alone exceeded the budget; truncated to 27940 chars",
       25001 - 6996},
      {"history", "dropped 1 older turn(s) to fit budget", 6},
  };
  EXPECT_EQ(c.Trims, want);
  EXPECT_EQ(c.Tokens, 8000);
  EXPECT_EQ(c.DroppedTurns, 1);
}

TEST(CompileTest, LeavesTheReserveFreeWhenFillingTheHistory) {
  // Forty turns of 100 tokens each; a full history would leave no room for the
  // tool definitions that every provider call adds.
  const std::vector<Turn> turns = makeTurns(40, 396);  // 100 + 4 tokens a turn
  for (int64_t reserve : {0, 270, 1000}) {
    SCOPED_TRACE(reserve);
    Compiled c = Compile("", "", turns, 2000, reserve);
    EXPECT_LE(c.Tokens + reserve, 2000);
    EXPECT_EQ(static_cast<int64_t>(c.Turns.size()), (2000 - reserve) / 104);
    EXPECT_EQ(c.DroppedTurns, 40 - static_cast<int64_t>(c.Turns.size()));
  }
}

TEST(CompileTest, ACutNewestMessageSurvivesTheFirstProviderCall) {
  // Whatever the text, the cut message with its marker and overhead, the
  // system text and the reserve fit the budget, so fitting the first call's
  // message list changes nothing.
  std::string mixed;  // mostly ASCII with a few two-byte letters: estimated by characters
  for (int i = 0; i < 20000; ++i) mixed += (i % 50 == 0) ? "\xc3\xa9" : "a";
  std::string wide;  // three-byte characters only
  for (int i = 0; i < 30000; ++i) wide += "\xe2\x82\xac";
  struct Case {
    std::string name;
    std::string text;
    std::string memory;
    int64_t budget;
    int64_t reserve;
  };
  const Case kCases[] = {
      {"ascii", ascii(100000), "", 8000, 0},
      {"ascii with tool definitions", ascii(100000), "", 8000, 270},
      {"ascii with memory", ascii(100000), "remember this and that", 8000, 270},
      {"mostly ascii", mixed, "", 4000, 100},
      {"three-byte characters", wide, "", 4000, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Turn> turns = {{"user", c.text}};
    Compiled got = Compile("You are a test.", c.memory, turns, c.budget, c.reserve);
    ASSERT_EQ(got.Turns.size(), 1u);
    ASSERT_FALSE(got.Trims.empty());
    EXPECT_EQ(got.Trims.back().What, "latest_message");
    EXPECT_TRUE(got.Turns[0].Text.ends_with(kLatestMarker));
    std::vector<provider::Message> messages = {{"user", got.Turns[0].Text, {}, {}}};
    Fitted fitted = FitMessages(got.System, messages, c.budget - c.reserve);
    EXPECT_TRUE(fitted.Trims.empty());
    EXPECT_LE(fitted.Tokens + c.reserve, c.budget);
    EXPECT_TRUE(fitted.Messages[0].Text == got.Turns[0].Text);
  }
}

TEST(CompileTest, CutsTheNewestMessageToAtLeast200Bytes) {
  // With a budget of 10 the cut system prompt alone (20 bytes and the marker,
  // 19 tokens) exceeds the budget, so nothing is left for the history.
  struct Case {
    std::string name;
    size_t bytes;
    bool cut;
  };
  const Case kCases[] = {
      {"longer than 200 bytes", 1000, true},
      {"exactly 200 bytes", 200, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Turn> turns = {{"user", ascii(c.bytes)}};
    Compiled got = Compile(ascii(100, 's'), "", turns, 10);
    EXPECT_EQ(EstimateTokens(got.System), 19);
    ASSERT_EQ(got.Turns.size(), 1u);
    const std::string want_text = c.cut ? ascii(200) + std::string(kLatestMarker) : ascii(c.bytes);
    EXPECT_EQ(got.Turns[0].Text, want_text);
    EXPECT_EQ(got.Tokens, 19 + EstimateTokens(want_text) + 4);
    ASSERT_EQ(got.Trims.size(), c.cut ? 2u : 1u);
    if (c.cut) {
      EXPECT_EQ(got.Trims[1].Detail,
                "latest message alone exceeded the budget; truncated to 200 chars");
    }
  }
}

TEST(CompileTest, RecordsTrimsInTheOrderTheyHappen) {
  const std::vector<Turn> turns = {{"user", "older"}, {"user", ascii(10000)}};
  Compiled c = Compile(ascii(4000), "some memory", turns, 1000);
  std::vector<std::string> whats;
  for (const Trim& t : c.Trims) whats.push_back(t.What);
  EXPECT_EQ(whats,
            (std::vector<std::string>{"system_prompt", "memory", "latest_message", "history"}));
}

TEST(CompileTest, HandlesAnEmptyHistory) {
  Compiled c = Compile("system", "", {}, 1000);
  EXPECT_TRUE(c.Turns.empty());
  EXPECT_EQ(c.DroppedTurns, 0);
  EXPECT_TRUE(c.Trims.empty());
  EXPECT_EQ(c.System, "system");
  EXPECT_EQ(c.Tokens, 2);
}

void expectSame(const Compiled& part, const Compiled& whole) {
  EXPECT_EQ(part.System, whole.System);
  EXPECT_EQ(part.Turns, whole.Turns);
  EXPECT_EQ(part.Tokens, whole.Tokens);
  EXPECT_EQ(part.DroppedTurns, whole.DroppedTurns);
  EXPECT_EQ(part.Trims, whole.Trims);
}

// The window must give exactly what the whole history gives, whatever the
// sizes: turns far over and far under the budget, empty ones, a newest turn
// that must be cut, multi-byte text, system prompts and memory of every share,
// reserves up to the whole budget.
TEST(HistoryWindowTest, CompilesAsTheWholeHistoryWould) {
  std::mt19937_64 rng(20261215);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto text = [&](int64_t bytes) {
    std::string t;
    const bool wide = pick(0, 3) == 0;  // "é" estimates by characters
    while (static_cast<int64_t>(t.size()) < bytes) t += wide ? "\xc3\xa9" : "abcd";
    return t;
  };
  int windows_that_left_turns_out = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const int64_t budget = pick(1, 3) == 1 ? pick(1, 60) : pick(200, 4000);
    const int64_t reserve = pick(0, budget);
    const std::string system = text(pick(0, 2) == 0 ? 0 : pick(0, budget * 3));
    const std::string memory = text(pick(0, 1) == 0 ? 0 : pick(0, budget * 2));
    const int n = static_cast<int>(pick(0, 40));
    std::vector<Turn> all;
    HistoryWindow window(budget);
    for (int i = 0; i < n; ++i) {
      const int64_t scale = pick(0, 4);
      const int64_t bytes = scale == 0 ? 0 : scale == 1 ? pick(0, 16) : pick(0, budget * scale);
      Turn t{i % 2 == 0 ? "user" : "assistant", text(bytes)};
      all.push_back(t);
      window.add(std::move(t));
      // A window kept from turn to turn is compiled after every turn: it must
      // agree at each step, not only at the end.
      if (i + 1 < n && pick(0, 3) == 0) {
        SCOPED_TRACE(i);
        expectSame(Compile(system, memory, window.turns(), budget, reserve, window.omitted()),
                   Compile(system, memory, all, budget, reserve));
      }
    }
    expectSame(Compile(system, memory, window.turns(), budget, reserve, window.omitted()),
               Compile(system, memory, all, budget, reserve));
    EXPECT_EQ(window.omitted() + static_cast<int64_t>(window.turns().size()), n);
    if (window.omitted() > 0) ++windows_that_left_turns_out;
  }
  // The comparison means something only if the window did leave turns out.
  EXPECT_GT(windows_that_left_turns_out, 500);
}

TEST(HistoryWindowTest, HoldsAboutABudgetOfTextHoweverLongTheHistory) {
  HistoryWindow window(1000);
  for (int i = 0; i < 100000; ++i) window.add({i % 2 == 0 ? "user" : "assistant", ascii(400)});
  // 101 tokens a turn: ten turns exceed the budget, plus the newest and the
  // one the walk refuses.
  EXPECT_LE(window.turns().size(), 12u);
  EXPECT_EQ(window.omitted() + static_cast<int64_t>(window.turns().size()), 100000);
}

}  // namespace
}  // namespace zelko::ctxbudget
