#pragma once

// The process logger's lines as a test reads them: standard error split into
// lines, each checked for the date-time prefix and given without it.
// Header-only.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelko::testing {

inline std::vector<std::string> logLines(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      lines.push_back(line.substr(m.length(0)));
    } else {
      ADD_FAILURE() << "not a log line: " << line;
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace zelko::testing
