#pragma once

// The "!! unreadable" lines that `zelko replay` prints after the replay. A
// session file of nothing but broken lines has one per line, millions for a
// large file, so they are not kept as text in memory: each is a few bytes
// in a SpillBuffer (bounded memory, the rest in an unlinked temporary file),
// and the text is made only when printed.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/spill_buffer.h"
#include "eventlog/reader.h"

namespace zelko::eventlog {

class UnreadableReport {
 public:
  // `out` receives the lines (standard error for the command); the other
  // arguments are those of the SpillBuffer.
  explicit UnreadableReport(std::FILE* out, size_t memory_bytes = size_t{1} << 20,
                            std::vector<std::string> dirs = SpillBuffer::defaultDirs());

  // Takes the next unreadable line; they come in increasing line order. When
  // the temporary file cannot be had, the lines kept so far and every later
  // one are printed as they come instead: nothing is lost, only printed
  // early.
  void add(const Corruption& c);

  // Prints every line taken and not yet printed, in order.
  void print();

 private:
  void encode(const Corruption& c);
  void printLine(const Corruption& c);
  void printText(std::string_view text);
  void printHeld();
  void flushPending();

  std::FILE* out_;
  SpillBuffer buffer_;
  int64_t last_line_ = 0;    // the line of the previous entry
  std::string last_reason_;  // the reason of the previous entry
  bool direct_ = false;      // the buffer failed: lines are printed as they come
  std::string pending_;      // printed lines not yet written to out_
};

}  // namespace zelko::eventlog
