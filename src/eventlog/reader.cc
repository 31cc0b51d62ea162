// One pass over the file through LineReader; each line is decoded in place.

#include "eventlog/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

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

// The one reading loop. `sink` provides the record to decode each line into
// (slot()) and learns whether it was kept (keep()) or did not decode (drop()),
// so that a collecting caller decodes straight into its list.
template <typename Sink>
Status scanWith(const std::string& path, Sink& sink, const CorruptionSink& on_corruption) {
  // Anything but a regular file is refused before a read: a FIFO would block
  // for ever, a device such as /dev/zero would never end.
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openRegularFile(path));
  const bool clean_end = endsCleanly(fd.get());
  LineReader reader(fd.get(), path, kMaxReadLineBytes, lineReadPadding());
  EventDecoder decoder;
  CorruptionStream corruptions(on_corruption);
  int64_t line_no = 0;
  int64_t last_non_blank = 0;
  for (;;) {
    LineReader::Next next = reader.next();
    if (next.outcome == LineReader::Outcome::kEnd) break;
    if (next.outcome == LineReader::Outcome::kError) return fail(std::move(next.error));
    ++line_no;
    if (next.outcome == LineReader::Outcome::kTooLong) {
      corruptions.add(line_no, "line exceeds 8MB");
      continue;
    }
    std::string_view line = next.line;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    last_non_blank = line_no;
    if (auto s = decoder.decodePadded(line, sink.slot()); s) {
      sink.keep();
    } else {
      sink.drop();
      corruptions.add(line_no, s.error().message());
    }
  }
  corruptions.end(clean_end, last_non_blank);
  return {};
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

// A strict read: scans the whole file with `sink`, then fails at the first
// unreadable line that is not the torn last one. Only that line is kept; a
// file of nothing but broken lines must not cost memory per line.
template <typename Sink>
Status scanStrict(const std::string& path, Sink& sink) {
  std::optional<Corruption> first;
  const CorruptionSink keep_first = [&first](const Corruption& c) {
    if (!first && !c.Trailing) first = c;
  };
  ZELKO_RETURN_IF_ERROR(scanWith(path, sink, keep_first));
  if (first) {
    return failf("event log {} is corrupt at line {} ({}); history may be incomplete", path,
                 first->Line, first->Reason);
  }
  return {};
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
