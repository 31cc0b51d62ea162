// One streaming pass that needs only each line's hash and two of its fields:
// lines in the writer's form are checked by a quick scan (chain_fields.h),
// any other line by the full decoder. A line's hash does not depend on the
// lines before it, so a large file is cut into pieces at line boundaries,
// which the usable CPUs take one after another; each piece is summed up on
// its own (counts, its first and last links, its first break, given either
// answer to whether the chain began before it) and the summaries are joined
// in file order, which gives the verdict a single walk would give. Pieces
// taken from a shared counter keep every CPU busy to the end even when one
// of them is slowed by other work.

#include "eventlog/chain_verifier.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_lines.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "eventlog/chain_fields.h"
#include "eventlog/event.h"

namespace zelko::eventlog {
namespace {

// The verifier's line buffer holds at most 8 MiB, "\n" included.
constexpr size_t kMaxVerifiedLineBytes = kMaxLineBytes - 1;
// Files smaller than this are walked in one piece: a second thread would
// cost more than it saves. Larger ones are cut into about kPieces pieces of
// kMinPieceBytes to kMaxPieceBytes each: enough pieces that no CPU waits long
// for another at the end, few enough that each is read in long runs.
constexpr off_t kSplitBytes = 1 << 20;
constexpr off_t kPieces = 16;
constexpr off_t kMinPieceBytes = 1 << 20;
constexpr off_t kMaxPieceBytes = 8 << 20;
// Each thread may hold a line of up to 8 MiB; past a few threads, copying the
// file out of the page cache limits the pace anyway.
constexpr unsigned kMaxThreads = 8;

using Hash = std::array<char, 64>;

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

// A link whose record does not carry the expected hash.
struct BadLink {
  uint64_t seq = 0;
  std::string expected, carried;
};

// What a stretch of consecutive lines tells about the chain.
struct Stretch {
  int64_t records = 0;
  int64_t chained = 0;
  // The first record: its link goes to the stretch before.
  bool has_first = false;
  uint64_t first_seq = 0;
  std::string first_prev;
  // The first bad link inside the stretch (between two of its records) at or
  // after its first chained record. One before that never counts: either no
  // chain began before the stretch, or the stretch's first record, which
  // carries no "prev" then, is the break.
  std::optional<BadLink> bad_link;
  bool chain_seen = false;     // a record of the stretch carries "prev"
  std::optional<Hash> last;    // the hash of its last record's line
  std::optional<Error> error;  // the walk of the stretch stopped here
};

// Walks the lines of [begin, end) of `fd` (end negative: to the end of the
// file, wherever it is by then).
Stretch walk(int fd, const std::string& path, off_t begin, off_t end) {
  Stretch s;
  LineReader reader(fd, path, kMaxVerifiedLineBytes, lineReadPadding(), begin, end);
  EventDecoder decoder;
  Sha256 sha;
  Event e;
  Hash hash{};
  for (;;) {
    LineReader::Next next = reader.next();
    if (next.outcome == LineReader::Outcome::kEnd) break;
    if (next.outcome == LineReader::Outcome::kError) {
      s.error = std::move(next.error);
      break;
    }
    if (next.outcome == LineReader::Outcome::kTooLong) {
      s.error = Error::format("read {}: log line longer than 8 MiB", path);
      break;
    }
    std::string_view line = next.line;
    if (next.terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) continue;
    ChainFields fields;
    if (!scanChainFields(line, fields)) {
      if (!decoder.decodePadded(line, e, EventDecoder::Fields::kChain)) continue;
      fields.seq = e.Seq;
      fields.prev = e.Prev;
    }
    ++s.records;
    if (!fields.prev.empty()) {
      ++s.chained;
      s.chain_seen = true;
    }
    if (!s.has_first) {
      s.has_first = true;
      s.first_seq = fields.seq;
      s.first_prev = fields.prev;
    } else if (s.chain_seen && !s.bad_link && fields.prev != std::string_view(hash.data(), 64)) {
      s.bad_link = BadLink{fields.seq, std::string(hash.data(), 64), std::string(fields.prev)};
    }
    sha.hex(line, hash.data());
  }
  if (s.has_first) s.last = hash;
  return s;
}

// Where the pieces of a file start: 0, then just after the first "\n" at or
// past each multiple of the piece size (a line longer than a piece moves the
// next start on). Only 0 for a small file, or when no "\n" follows.
std::vector<off_t> pieceStarts(int fd) {
  std::vector<off_t> starts{0};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < kSplitBytes) return starts;
  const off_t piece = std::clamp(st.st_size / kPieces, kMinPieceBytes, kMaxPieceBytes);
  char buf[4096];
  for (off_t at = piece; at < st.st_size;) {
    auto got = preadAll(fd, buf, sizeof buf, at);
    if (!got || *got == 0) break;
    const void* nl = std::memchr(buf, '\n', *got);
    if (!nl) {
      at += static_cast<off_t>(*got);
      continue;
    }
    const off_t start = at + static_cast<off_t>(static_cast<const char*>(nl) - buf) + 1;
    if (start >= st.st_size) break;
    starts.push_back(start);
    at = (start / piece + 1) * piece;
  }
  return starts;
}

// The CPUs this process may run on.
unsigned usableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Joins stretches in file order into the verdict.
class Joiner {
 public:
  // False once a stretch ended early: nothing after it counts.
  bool add(Stretch& s) {
    v_.records += s.records;
    v_.chained += s.chained;
    if (s.has_first) {
      const std::string_view want = last_ ? std::string_view(last_->data(), 64) : "";
      if ((chain_seen_ || !s.first_prev.empty()) && s.first_prev != want) {
        breakAt(BadLink{s.first_seq, std::string(want), s.first_prev});
      }
      if (s.bad_link) breakAt(std::move(*s.bad_link));
      chain_seen_ = chain_seen_ || s.chain_seen;
      last_ = s.last;
    }
    if (s.error) {
      v_.error = std::move(s.error);
      return false;
    }
    return true;
  }
  ChainVerdict take() { return std::move(v_); }

 private:
  // Only the first break counts.
  void breakAt(BadLink link) {
    if (!v_.break_detail.empty()) return;
    v_.break_seq = link.seq;
    v_.break_detail = fmt::format(
        "record seq={} expected prev={} but carries prev={} — the log was edited, reordered, "
        "or truncated at or before this point",
        link.seq, shortHash(link.expected), shortHash(link.carried));
  }

  ChainVerdict v_;
  bool chain_seen_ = false;
  std::optional<Hash> last_;
};

}  // namespace

ChainVerdict VerifyChain(std::string_view data_dir, std::string_view id) {
  const std::string path = sessionPath(data_dir, id);
  // Anything but a regular file is refused before a read: a FIFO would block
  // for ever, a device such as /dev/zero would never end.
  auto fd = openRegularFile(path);
  if (!fd) {
    ChainVerdict v;
    v.error = fd.error();
    return v;
  }
  const std::vector<off_t> starts = pieceStarts(fd->get());
  const size_t pieces = starts.size();
  // The last piece runs to the end of the file, wherever it is by then.
  std::vector<Stretch> stretches(pieces);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < pieces;) {
      const off_t end = k + 1 < pieces ? starts[k + 1] : -1;
      stretches[k] = walk(fd->get(), path, starts[k], end);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t threads = std::min<size_t>({usableCpus(), kMaxThreads, pieces});
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }  // the helpers are joined here
  Joiner joiner;
  for (Stretch& s : stretches) {
    if (!joiner.add(s)) break;
  }
  return joiner.take();
}

}  // namespace zelko::eventlog
