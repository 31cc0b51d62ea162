#include "budget/prices.h"

#include <string_view>

#include <gtest/gtest.h>

namespace zelko::budget {
namespace {

TEST(PriceForTest, FindsTheFirstRowWhosePatternOccursInTheLowerCasedName) {
  struct Case {
    std::string_view model;
    double input, output;
  };
  const Case kCases[] = {
      {"claude-opus-4-1", 15, 75},
      {"anthropic/OPUS-next", 15, 75},
      {"claude-sonnet-4-6", 3, 15},
      {"CLAUDE-SONNET-4", 3, 15},  // lower-cased before matching
      {"my-sonnet", 3, 15},
      {"claude-haiku-4-5", 0.8, 4},
      {"claude-3-5-haiku-latest", 0.8, 4},
      {"claude-hai\u212Au", 0.8, 4},    // KELVIN SIGN lower-cases to "k"
      {"gpt-4o-mini-2024", 0.15, 0.6},  // not the "gpt-4o" row below it
      {"gpt-4o-2024-08-06", 2.5, 10},
      {"gpt-4.1-nano", 2, 8},
      {"o3-mini", 2, 8},
      {"o4-mini", 1.1, 4.4},
      {"glm-4.5-air", 0.5, 1.5},
      {"qwen3:8b", 0.3, 0.9},
      {"deepseek-chat", 0.27, 1.1},
      {"gemini-2.5-flash", 0.3, 1.2},
      {"Mistral-Large", 0.4, 1.2},
      {"llama3.1:8b", 0.2, 0.6},
      // Names holding two patterns take the earlier row.
      {"qwen-o3-distill", 2, 8},
      {"deepseek-r1-distill-llama", 0.27, 1.1},
      {"sonnet-vs-opus", 15, 75},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.model);
    const Price p = priceFor(c.model);
    EXPECT_TRUE(p.matched);
    EXPECT_DOUBLE_EQ(p.input_per_mtok, c.input);
    EXPECT_DOUBLE_EQ(p.output_per_mtok, c.output);
  }
}

TEST(PriceForTest, UnknownModelsHaveNoPrice) {
  for (std::string_view model : {"", "phi-4", "gpt-5", "command-r", "gpt4o"}) {
    SCOPED_TRACE(model);
    const Price p = priceFor(model);
    EXPECT_FALSE(p.matched);
    EXPECT_EQ(p.input_per_mtok, 0);
    EXPECT_EQ(p.output_per_mtok, 0);
  }
}

TEST(PriceForTest, TableHasSeventeenRowsWithSpecificPatternsFirst) {
  const auto table = priceTable();
  ASSERT_EQ(table.size(), 17u);
  // A pattern that contains an earlier row's pattern could never be reached.
  for (size_t i = 0; i < table.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      EXPECT_EQ(table[i].pattern.find(table[j].pattern), std::string_view::npos)
          << table[i].pattern << " is shadowed by " << table[j].pattern;
    }
  }
}

}  // namespace
}  // namespace zelko::budget
