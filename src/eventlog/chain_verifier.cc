// One streaming pass: decode just enough of each line to get "seq" and
// "prev", and hash the line's bytes with one reused digest context.

#include "eventlog/chain_verifier.h"

#include <fcntl.h>

#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_lines.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "eventlog/event.h"

namespace zelko::eventlog {
namespace {

// The verifier's line buffer holds at most 8 MiB, "\n" included.
constexpr size_t kMaxVerifiedLineBytes = kMaxLineBytes - 1;

bool isBlank(std::string_view line) {
  // Records start with "{"; only lines starting otherwise need the full test.
  if (!line.empty() && line.front() == '{') return false;
  return trimSpace(line).empty();
}

std::string shortHash(std::string_view h) {
  if (h.empty()) return "(none)";
  if (runeCount(h) <= 12) return std::string(h);
  std::string out(firstRunes(h, 12));
  out.append("…");
  return out;
}

}  // namespace

ChainVerdict VerifyChain(std::string_view data_dir, std::string_view id) {
  ChainVerdict v;
  const std::string path = sessionPath(data_dir, id);
  // Anything but a regular file is refused before a read: a FIFO would block
  // for ever, a device such as /dev/zero would never end.
  auto fd = openRegularFile(path);
  if (!fd) {
    v.error = fd.error();
    return v;
  }
  LineReader reader(fd->get(), path, kMaxVerifiedLineBytes, lineReadPadding());
  EventDecoder decoder;
  Sha256 sha;
  Event e;
  char expected[64];
  bool have_expected = false;  // false until a line has decoded
  bool chain_seen = false;
  bool broken = false;
  for (;;) {
    LineReader::Next next = reader.next();
    if (next.outcome == LineReader::Outcome::kEnd) break;
    if (next.outcome == LineReader::Outcome::kError) {
      v.error = std::move(next.error);
      break;
    }
    if (next.outcome == LineReader::Outcome::kTooLong) {
      v.error = Error::format("read {}: log line longer than 8 MiB", path);
      break;
    }
    std::string_view line = next.line;
    if (next.terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) continue;
    if (!decoder.decodePadded(line, e, EventDecoder::Fields::kChain)) continue;
    ++v.records;
    if (!e.Prev.empty()) {
      ++v.chained;
      chain_seen = true;
    }
    if (chain_seen && !broken) {
      const std::string_view want = have_expected ? std::string_view(expected, 64) : "";
      if (e.Prev != want) {
        broken = true;
        v.break_seq = e.Seq;
        v.break_detail = fmt::format(
            "record seq={} expected prev={} but carries prev={} — the log was edited, reordered, "
            "or truncated at or before this point",
            e.Seq, shortHash(want), shortHash(e.Prev));
      }
    }
    if (!broken) {  // after the first break no later link is compared
      sha.hex(line, expected);
      have_expected = true;
    }
  }
  return v;
}

}  // namespace zelko::eventlog
