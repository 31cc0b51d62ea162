#pragma once

// The built-in price table: dollars per million tokens, found by searching the
// lower-cased model name for each row's pattern in a fixed order. Specific
// patterns come before the general ones they contain ("gpt-4o-mini" before
// "gpt-4o"), so the first row that occurs wins.

#include <span>
#include <string_view>

namespace zelko::budget {

struct PriceRow {
  std::string_view pattern;
  double input_per_mtok;
  double output_per_mtok;
};

// The table rows in search order. Static storage; never changes.
std::span<const PriceRow> priceTable();

struct Price {
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  bool matched = false;  // false: no row matched and both prices are 0
};

// The price of `model` from the first row whose pattern occurs in the model
// name after Unicode lower-casing. Pure; thread-safe.
Price priceFor(std::string_view model);

}  // namespace zelko::budget
