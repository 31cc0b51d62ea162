// The price table and its lookup.

#include "budget/prices.h"

#include <array>
#include <string>

#include "base/unicode.h"

namespace zelko::budget {
namespace {

// Order matters: a name is matched against each pattern as a substring and
// the first hit wins, so every pattern precedes any shorter one it contains.
constexpr std::array<PriceRow, 17> kPriceTable = {{
    {"claude-opus", 15, 75},
    {"opus", 15, 75},
    {"claude-sonnet", 3, 15},
    {"sonnet", 3, 15},
    {"claude-haiku", 0.8, 4},
    {"haiku", 0.8, 4},
    {"gpt-4o-mini", 0.15, 0.6},
    {"gpt-4o", 2.5, 10},
    {"gpt-4.1", 2, 8},
    {"o3", 2, 8},
    {"o4", 1.1, 4.4},
    {"glm", 0.5, 1.5},
    {"qwen", 0.3, 0.9},
    {"deepseek", 0.27, 1.1},
    {"gemini", 0.3, 1.2},
    {"mistral", 0.4, 1.2},
    {"llama", 0.2, 0.6},
}};

}  // namespace

std::span<const PriceRow> priceTable() { return kPriceTable; }

Price priceFor(std::string_view model) {
  const std::string lower = toLowerUnicode(model);
  for (const PriceRow& row : kPriceTable) {
    if (lower.find(row.pattern) != std::string::npos) {
      return {row.input_per_mtok, row.output_per_mtok, true};
    }
  }
  return {};
}

}  // namespace zelko::budget
