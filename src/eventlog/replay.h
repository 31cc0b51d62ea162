#pragma once

// The replay text of a session: one line per event of interest, with sequence
// gaps and disorder marked in line. Pure formatting, no input or output.

#include <string>
#include <vector>

#include "base/json.h"
#include "eventlog/event.h"

namespace zelko::eventlog {

// The replay of `events` in file order; empty for an empty list.
std::string FormatReplay(const std::vector<Event>& events);

// The same rendering one record at a time, for output that is streamed.
// FormatReplay(list) equals the concatenation of append() over the list.
class ReplayFormatter {
 public:
  void append(std::string& out, const Event& e);

 private:
  uint64_t prev_seq_ = 0;  // the last non-zero sequence number seen; 0 while none
};

// The generic display form of a meta value (nullptr for an absent key):
// strings as they are, true/false, "<nil>" for null, numbers in their
// shortest form with an exponent below 1e-4 and from 1e6 on ("1e+06"),
// arrays and objects as compact JSON.
std::string formatMetaValue(const Json* value);

}  // namespace zelko::eventlog
