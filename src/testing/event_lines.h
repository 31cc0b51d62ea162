#pragma once

// Session-log lines written by hand, for command tests that need many or odd
// records quickly (the real writer appends and syncs one record at a time).

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"

namespace zelko::testing {

// One record line with its "\n", at 03:04:05 UTC, without "prev".
inline std::string eventLine(uint64_t seq, std::string_view kind, std::string_view text) {
  std::string line =
      fmt::format(R"({{"t":"2026-01-02T03:04:05Z","seq":{},"session":"s","kind":)", seq);
  appendJsonString(line, kind);
  line += ",\"text\":";
  appendJsonString(line, text);
  line += "}\n";
  return line;
}

}  // namespace zelko::testing
