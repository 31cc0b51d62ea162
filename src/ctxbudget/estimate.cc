// Counting is the hot path of context compilation (every kept turn is
// estimated once per operator message), so the ASCII case avoids decoding.

#include "ctxbudget/estimate.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace zelko::ctxbudget {

int64_t EstimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  const auto bytes = static_cast<int64_t>(text.size());
  const int64_t by_bytes = bytes / 4 + 1;
  if (isAscii(text)) return by_bytes;
  // Invalid bytes count as one character each, so a text made only of single
  // invalid bytes has as many characters as bytes and is estimated by bytes.
  const auto chars = static_cast<int64_t>(runeCount(text));
  if (chars == bytes) return by_bytes;
  return std::max(by_bytes, chars / 2 + 1);
}

void appendPlainValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // nlohmann::json keeps object keys sorted by byte value, which is the
      // ascending key order the form asks for.
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendPlainValue(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ' ';
        first = false;
        appendPlainValue(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Arguments arrive as JSON, where every number is a double; writing the
      // integer kinds the same way keeps 1e21 and 1000000000000000000000 equal.
      out += formatNumber(value.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
  }
}

std::string inputText(const std::optional<Json>& input) {
  if (!input) return "map[]";
  std::string out;
  appendPlainValue(out, *input);
  return out;
}

int64_t estimateMessage(const provider::Message& message) {
  int64_t total = EstimateTokens(message.Text) + 4;
  for (const provider::ToolUse& use : message.ToolUses) {
    total += EstimateTokens(use.Name) + EstimateTokens(inputText(use.Input)) + 8;
  }
  for (const provider::ToolOutcome& outcome : message.ToolOutcomes) {
    total += EstimateTokens(outcome.Content) + 8;
  }
  return total;
}

}  // namespace zelko::ctxbudget
