/*
 * Table-driven tests pin the three estimate functions to exact figures, each traced through the
 * byte and character rules; SCOPED_TRACE names the failing row.
 */
#include "ctxbudget/estimate.h"

#include <string>

#include <gtest/gtest.h>

namespace zelko::ctxbudget {
namespace {

// Concatenates n copies of piece; the three-byte character case uses 100 repeats, 300 bytes in
// all.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(EstimateTokensTest, CountsBytesAndCharacters) {
  struct Case {
    std::string name;
    std::string text;
    int64_t want;
  };
  // The truncated case splits its literal because a hex escape takes every following hex digit, so
  // "\x82abc" would be one escape; its five bytes are five characters, two of them invalid, giving
  // 5/4+1 = 2.
  const Case kCases[] = {
      {"empty", "", 0},
      {"three ASCII letters", "abc", 1},
      {"four ASCII letters", "abcd", 2},
      {"eight ASCII letters", "abcdefgh", 3},
      // Five characters in six bytes: 6/4+1 = 2 by bytes, 5/2+1 = 3 by characters.
      {"one two-byte letter", "h\xc3\xa9llo", 3},
      // 300 bytes, 100 characters: 76 by bytes beats 51 by characters.
      {"three-byte characters", repeat("\xe2\x82\xac", 100), 76},
      // Invalid bytes count as one character each, so these are estimated by bytes.
      {"only invalid bytes", "\xff\xfe\xfd\xfc\xfb", 2},
      {"ASCII and an invalid byte", "a\xff", 1},
      {"truncated sequence",
       "\xe2\x82"
       "abc",
       2},
      // Three bytes, two characters (one valid, one invalid): 2 by characters.
      {"valid and invalid", "\xc3\xa9\xff", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EstimateTokens(c.text), c.want);
  }
}

// Keys sort by byte value, so "B" comes before "a" and "b"; integers print through the double
// form, so 10^18 becomes 1e+18; a non-object input keeps its own form.
TEST(InputTextTest, RendersArgumentsPlainlyWithSortedKeys) {
  struct Case {
    std::string name;
    std::optional<Json> input;
    std::string want;
  };
  const Case kCases[] = {
      {"absent", std::nullopt, "map[]"},
      {"empty object", Json::object(), "map[]"},
      {"sorted keys, unquoted text", Json{{"b", 1}, {"a", "x y"}, {"B", true}},
       "map[B:true a:x y b:1]"},
      {"nested object and null", Json{{"o", {{"z", false}, {"a", nullptr}}}},
       "map[o:map[a:<nil> z:false]]"},
      {"list", Json{{"l", Json::array({1, "two", false, Json::array({3})})}},
       "map[l:[1 two false [3]]]"},
      {"numbers", Json{{"a", 1.5}, {"b", 1e21}, {"c", 1e-7}, {"d", -3}, {"e", 0.0001}},
       "map[a:1.5 b:1e+21 c:1e-07 d:-3 e:0.0001]"},
      {"large integer", Json{{"n", 1000000000000000000ULL}}, "map[n:1e+18]"},
      {"not an object", Json::array({"a", "b"}), "[a b]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inputText(c.input), c.want);
  }
}

// The parts sum to 7 + 14 + 11 = 32, with "exec" estimating 2 and the 15-byte argument form 4.
TEST(EstimateMessageTest, SumsTextToolUsesAndOutcomesButNotRolesOrIds) {
  provider::Message m;
  m.Role = "assistant";
  m.Text = "abcdefgh";                                             // 3 + 4
  m.ToolUses.push_back({"id1", "exec", Json{{"command", "ls"}}});  // 2 + 4 ("map[command:ls]") + 8
  m.ToolOutcomes.push_back({"id1", "hello world", false});         // 3 + 8
  EXPECT_EQ(estimateMessage(m), 32);

  // A new role and 400-byte identifiers leave the total at 32, so none of them is counted.
  provider::Message renamed = m;
  renamed.Role = "user";
  renamed.ToolUses[0].ID = std::string(400, 'x');
  renamed.ToolOutcomes[0].ID = std::string(400, 'y');
  EXPECT_EQ(estimateMessage(renamed), 32);

  // An empty message keeps only the fixed 4; a call without input is priced as the 5-byte "map[]".
  EXPECT_EQ(estimateMessage(provider::Message{}), 4);
  provider::Message no_input;
  no_input.ToolUses.push_back({"id", "exec", std::nullopt});  // 2 + 2 ("map[]") + 8
  EXPECT_EQ(estimateMessage(no_input), 16);
}

}  // namespace
}  // namespace zelko::ctxbudget
