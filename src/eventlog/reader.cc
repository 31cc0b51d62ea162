// One pass over the file through LineReader; each line is decoded in place.

#include "eventlog/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_lines.h"

namespace zelko::eventlog {
namespace {

// Whether the file's last byte is "\n" (or it cannot be told, or it is empty).
bool endsCleanly(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = 0;
  auto got = preadAll(fd, &last, 1, st.st_size - 1);
  return !got || *got != 1 || last == '\n';
}

// Passes corruptions on in line order. The latest is held back until the
// next one turns up or the file ends, because only the end tells whether it
// was the torn last line.
class CorruptionStream {
 public:
  explicit CorruptionStream(const CorruptionSink& out) : out_(out) {}
  // What is still held is passed on however the read ends.
  ~CorruptionStream() { release(); }
  CorruptionStream(const CorruptionStream&) = delete;
  CorruptionStream& operator=(const CorruptionStream&) = delete;

  void add(int64_t line, std::string reason) {
    release();
    held_.Line = line;
    held_.Reason = std::move(reason);
    held_.Trailing = false;
    holding_ = true;
  }
  // At the end of the file: the held corruption is the torn last line when
  // the file does not end with "\n" and it is on the last non-blank line.
  void end(bool clean_end, int64_t last_non_blank) {
    if (holding_ && !clean_end && held_.Line == last_non_blank) held_.Trailing = true;
    release();
  }

 private:
  void release() {
    if (holding_) out_(held_);
    holding_ = false;
  }

  const CorruptionSink& out_;
  Corruption held_;
  bool holding_ = false;
};

// Where a scan starts, and where its whole lines ended.
struct ScanSpan {
  off_t offset = 0;        // in: the byte to start at; out: just after the last "\n" read
  int64_t lines = 0;       // in: lines before the start; out: lines up to `offset`
  off_t last_start = 0;    // out: where the last line before `offset` starts
  bool exact = true;       // out: false once a line too long to hold was skipped
  bool open_tail = false;  // out: a last line without "\n" decoded and was passed on
  struct stat st {};       // out: the file, as opened
};

// The one reading loop, on `fd` from its start or from `span`. `sink` provides
// the record to decode each line into (slot()) and learns whether it was kept
// (keep()) or did not decode (drop()), so that a collecting caller decodes
// straight into its list.
template <typename Sink>
Status scanFd(int fd, const std::string& path, Sink& sink, const CorruptionSink& on_corruption,
              ScanSpan* span) {
  const bool clean_end = endsCleanly(fd);
  int64_t line_no = 0;
  off_t pos = 0;
  if (span != nullptr) {
    if (::lseek(fd, span->offset, SEEK_SET) < 0) return fail(Error::fromErrno(errno, "seek", path));
    line_no = span->lines;
    pos = span->offset;
  }
  LineReader reader(fd, path, kMaxReadLineBytes, lineReadPadding());
  EventDecoder decoder;
  CorruptionStream corruptions(on_corruption);
  int64_t last_non_blank = 0;
  for (;;) {
    LineReader::Next next = reader.next();
    if (next.outcome == LineReader::Outcome::kEnd) break;
    if (next.outcome == LineReader::Outcome::kError) return fail(std::move(next.error));
    ++line_no;
    if (next.outcome == LineReader::Outcome::kTooLong) {
      if (span != nullptr) span->exact = false;
      corruptions.add(line_no, "line exceeds 8MB");
      continue;
    }
    if (span != nullptr && next.terminated) {
      span->last_start = pos;
      pos += static_cast<off_t>(next.line.size()) + 1;
      span->offset = pos;
      span->lines = line_no;
    }
    std::string_view line = next.line;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    last_non_blank = line_no;
    if (auto s = decoder.decodePadded(line, sink.slot()); s) {
      sink.keep();
      if (span != nullptr && !next.terminated) span->open_tail = true;
    } else {
      sink.drop();
      corruptions.add(line_no, s.error().message());
    }
  }
  corruptions.end(clean_end, last_non_blank);
  return {};
}

// scanFd on the file at `path`.
template <typename Sink>
Status scanWith(const std::string& path, Sink& sink, const CorruptionSink& on_corruption) {
  // Anything but a regular file is refused before a read: a FIFO would block
  // for ever, a device such as /dev/zero would never end.
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openRegularFile(path));
  return scanFd(fd.get(), path, sink, on_corruption, nullptr);
}

// Hands each record to a callback, reusing one Event.
struct CallbackSink {
  const std::function<void(Event&)>& on_event;
  Event event;
  Event& slot() { return event; }
  void keep() { on_event(event); }
  void drop() {}
};

// Decodes straight into the caller's list.
struct ListSink {
  std::vector<Event>& events;
  Event& slot() { return events.emplace_back(); }
  void keep() {}
  void drop() { events.pop_back(); }
};

}  // namespace

Status scanEvents(const std::string& path, const std::function<void(Event&)>& on_event,
                  const CorruptionSink& on_corruption) {
  CallbackSink sink{on_event, {}};
  return scanWith(path, sink, on_corruption);
}

namespace {

// Records of this program are a few hundred bytes a line; reserving for that
// up front spares the repeated regrowth (and page faults) of a long session.
constexpr size_t kTypicalLineBytes = 256;

// A long session's record list is tens of megabytes of fresh memory, and
// faulting it in 4 KiB at a time costs more than decoding the whole log. Huge
// pages for the reserved block cut that to a few faults. Advice only: where
// transparent huge pages are off, nothing changes.
void adviseHugePages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Room for the records of the file at `path`, sized by its length.
void reserveFor(const std::string& path, std::vector<Event>& events) {
  if (auto st = statPath(path); st && st->st_size > 0) {
    events.reserve(static_cast<size_t>(st->st_size) / kTypicalLineBytes + 1);
    adviseHugePages(events.data(), events.capacity() * sizeof(Event));
  }
}

TolerantRead readEvents(const std::string& path) {
  TolerantRead out;
  reserveFor(path, out.events);
  ListSink sink{out.events};
  const CorruptionSink collect = [&out](const Corruption& c) { out.corruptions.push_back(c); };
  if (auto s = scanWith(path, sink, collect); !s) out.error = std::move(s).error();
  return out;
}

// A strict read: scans `fd` with `sink` (from `span`, or the start), then
// fails at the first unreadable line that is not the torn last one. Only that
// line is kept; a file of nothing but broken lines must not cost memory per
// line.
template <typename Sink>
Status scanStrictFd(int fd, const std::string& path, Sink& sink, ScanSpan* span) {
  std::optional<Corruption> first;
  const CorruptionSink keep_first = [&first](const Corruption& c) {
    if (!first && !c.Trailing) first = c;
  };
  ZELKO_RETURN_IF_ERROR(scanFd(fd, path, sink, keep_first, span));
  if (first) {
    return failf("event log {} is corrupt at line {} ({}); history may be incomplete", path,
                 first->Line, first->Reason);
  }
  return {};
}

template <typename Sink>
Status scanStrict(const std::string& path, Sink& sink) {
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openRegularFile(path));
  return scanStrictFd(fd.get(), path, sink, nullptr);
}

// The SHA-256 of the bytes [begin, end) of `fd`, or nothing when they cannot
// all be read.
std::optional<std::string> hashRange(int fd, off_t begin, off_t end) {
  if (end < begin) return std::nullopt;
  std::string bytes(static_cast<size_t>(end - begin), '\0');
  auto got = preadAll(fd, bytes.data(), bytes.size(), begin);
  if (!got || *got != bytes.size()) return std::nullopt;
  return sha256Hex(bytes);
}

// Whether the file open on `fd` (status `st`) still begins with what `mark`
// describes: the same file, at least as long, and the same last line in the
// same place. An edit further back goes unseen; a file replaced, cut back,
// or rewritten at its end is read again from the start.
bool stillHolds(int fd, const struct stat& st, const HistoryMark& mark) {
  if (static_cast<uint64_t>(st.st_dev) != mark.dev ||
      static_cast<uint64_t>(st.st_ino) != mark.ino || st.st_size < mark.offset) {
    return false;
  }
  if (mark.offset == 0) return true;
  return hashRange(fd, mark.last_line_start, mark.offset - 1) == mark.last_line_hash;
}

}  // namespace

Result<std::vector<Event>> Read(std::string_view data_dir, std::string_view id) {
  const std::string path = sessionPath(data_dir, id);
  std::vector<Event> events;
  reserveFor(path, events);
  ListSink sink{events};
  ZELKO_RETURN_IF_ERROR(scanStrict(path, sink));
  return events;
}

Status ScanTurns(std::string_view data_dir, std::string_view id,
                 const std::function<void(Turn&&)>& on_turn) {
  const std::function<void(Event&)> to_turn = [&on_turn](Event& e) {
    if (std::optional<Turn> t = TurnOf(e)) on_turn(std::move(*t));
  };
  CallbackSink sink{to_turn, {}};
  return scanStrict(sessionPath(data_dir, id), sink);
}

Result<std::optional<HistoryMark>> ScanTurnsSince(std::string_view data_dir, std::string_view id,
                                                  const HistoryMark* since,
                                                  const std::function<void()>& on_restart,
                                                  const std::function<void(Turn&&)>& on_turn) {
  const std::string path = sessionPath(data_dir, id);
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openRegularFile(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  ScanSpan span;
  if (since != nullptr && stillHolds(fd.get(), st, *since)) {
    span.offset = since->offset;
    span.lines = since->lines;
    span.last_start = since->last_line_start;
  } else {
    on_restart();
  }
  const off_t from = span.offset;
  const std::function<void(Event&)> to_turn = [&on_turn](Event& e) {
    if (std::optional<Turn> t = TurnOf(e)) on_turn(std::move(*t));
  };
  CallbackSink sink{to_turn, {}};
  ZELKO_RETURN_IF_ERROR(scanStrictFd(fd.get(), path, sink, &span));
  // A decoded last line without its "\n" has been passed on but lies past
  // the whole lines, where the next read would pass it on again.
  if (!span.exact || span.open_tail) return std::optional<HistoryMark>();
  HistoryMark mark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   span.offset, span.lines, span.last_start, {}};
  if (span.offset > 0) {
    if (span.offset == from && since != nullptr && from > 0) {
      mark.last_line_hash = since->last_line_hash;  // nothing new: the last line was checked
    } else {
      std::optional<std::string> h = hashRange(fd.get(), span.last_start, span.offset - 1);
      if (!h) return std::optional<HistoryMark>();
      mark.last_line_hash = std::move(*h);
    }
  }
  return std::optional<HistoryMark>(std::move(mark));
}

TolerantRead ReadTolerant(std::string_view data_dir, std::string_view id) {
  return readEvents(sessionPath(data_dir, id));
}

Status ScanTolerant(std::string_view data_dir, std::string_view id,
                    const std::function<void(Event&)>& on_event,
                    const CorruptionSink& on_corruption) {
  return scanEvents(sessionPath(data_dir, id), on_event, on_corruption);
}

Result<std::vector<std::string>> Sessions(std::string_view data_dir) {
  auto entries = listDirectory(sessionsDir(data_dir));
  if (!entries) {
    // Only a directory that does not exist means "no sessions yet"; a file
    // standing where it belongs (ENOTDIR) is a broken data directory.
    if (entries.error().errnum() == ENOENT) return std::vector<std::string>{};
    return fail(entries.error());
  }
  constexpr std::string_view kSuffix = ".jsonl";
  std::vector<std::string> names;
  for (const std::string& name : *entries) {
    if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) {
      names.push_back(name.substr(0, name.size() - kSuffix.size()));
    }
  }
  return names;
}

}  // namespace zelko::eventlog
