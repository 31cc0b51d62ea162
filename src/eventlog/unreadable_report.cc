// Entry format in the buffer: one unsigned LEB128 number holding the line's
// distance from the previous entry's line (shifted left by two), a bit for
// "the reason differs from the previous entry's" and a bit for Trailing; a
// new reason follows as its length (LEB128) and its bytes. A run of lines that
// fail alike costs one byte each.

#include "eventlog/unreadable_report.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zelko::eventlog {
namespace {

constexpr uint64_t kTrailingBit = 1;
constexpr uint64_t kNewReasonBit = 2;
// Standard error is unbuffered: lines are gathered and written in pieces of
// this size, not one write per line.
constexpr size_t kPrintChunkBytes = 64 * 1024;

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads the buffer back through a block of its own.
class EntryReader {
 public:
  explicit EntryReader(SpillBuffer& buffer) : buffer_(buffer), block_(64 * 1024) {}

  // False at the end, or when the buffer cannot be read back (error()).
  bool byte(unsigned char& b) {
    if (pos_ == end_) {
      auto got = buffer_.read(block_.data(), block_.size());
      if (!got) error_ = got.error();
      if (!got || *got == 0) return false;
      pos_ = 0;
      end_ = *got;
    }
    b = static_cast<unsigned char>(block_[pos_++]);
    return true;
  }
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      unsigned char b;
      if (!byte(b)) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool bytes(std::string& out, uint64_t n) {
    out.clear();
    while (out.size() < n) {
      unsigned char b;
      if (!byte(b)) return false;  // refills the block when it is used up
      out.push_back(static_cast<char>(b));
      const size_t take = std::min<uint64_t>(n - out.size(), end_ - pos_);
      out.append(block_.data() + pos_, take);
      pos_ += take;
    }
    return true;
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::optional<Error> error_;
  SpillBuffer& buffer_;
  std::vector<char> block_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

UnreadableReport::UnreadableReport(std::FILE* out, size_t memory_bytes,
                                   std::vector<std::string> dirs)
    : out_(out), buffer_(memory_bytes, std::move(dirs)) {}

void UnreadableReport::add(const Corruption& c) {
  if (direct_) {
    printLine(c);
  } else {
    encode(c);
  }
}

void UnreadableReport::encode(const Corruption& c) {
  const bool new_reason = c.Reason != last_reason_ || last_line_ == 0;
  std::string entry;
  appendVarint(entry, (static_cast<uint64_t>(c.Line - last_line_) << 2) |
                          (new_reason ? kNewReasonBit : 0) | (c.Trailing ? kTrailingBit : 0));
  if (new_reason) {
    appendVarint(entry, c.Reason.size());
    entry.append(c.Reason);
  }
  if (buffer_.append(entry)) {
    last_line_ = c.Line;
    if (new_reason) last_reason_ = c.Reason;
    return;
  }
  // No room outside memory: print what is held, then this and the rest as
  // they come.
  printHeld();
  direct_ = true;
  printLine(c);
}

void UnreadableReport::printLine(const Corruption& c) {
  fmt::format_to(std::back_inserter(pending_), "!! unreadable line {}{}: {}\n", c.Line,
                 c.Trailing ? " (final line — likely a crash mid-write)" : "", c.Reason);
  if (pending_.size() >= kPrintChunkBytes) flushPending();
}

void UnreadableReport::printText(std::string_view text) {
  pending_.append(text);
  flushPending();
}

void UnreadableReport::flushPending() {
  std::fwrite(pending_.data(), 1, pending_.size(), out_);
  pending_.clear();
}

void UnreadableReport::printHeld() {
  EntryReader reader(buffer_);
  Corruption c;
  uint64_t head = 0;
  while (reader.varint(head)) {
    c.Line += static_cast<int64_t>(head >> 2);
    c.Trailing = (head & kTrailingBit) != 0;
    if (head & kNewReasonBit) {
      uint64_t size = 0;
      if (!reader.varint(size) || !reader.bytes(c.Reason, size)) break;
    }
    printLine(c);
  }
  if (reader.error()) {
    printText(fmt::format("!! the rest of the unreadable lines cannot be shown: {}\n",
                          reader.error()->message()));
  }
}

void UnreadableReport::print() {
  if (!direct_) printHeld();
  flushPending();
  std::fflush(out_);
}

}  // namespace zelko::eventlog
