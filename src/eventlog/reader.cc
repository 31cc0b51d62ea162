// One pass over the file through LineReader; each line is decoded in place.

#include "eventlog/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "eventlog/line_reader.h"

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

// The one reading loop. `sink` provides the record to decode each line into
// (slot()) and learns whether it was kept (keep()) or did not decode (drop()),
// so that a collecting caller decodes straight into its list.
template <typename Sink>
ScanResult scanWith(const std::string& path, Sink& sink) {
  ScanResult out;
  auto fd = openFile(path, O_RDONLY);
  if (!fd) {
    out.error = fd.error();
    return out;
  }
  const bool clean_end = endsCleanly(fd->get());
  LineReader reader(fd->get(), path, kMaxReadLineBytes);
  EventDecoder decoder;
  int64_t line_no = 0;
  int64_t last_non_blank = 0;
  for (;;) {
    LineReader::Next next = reader.next();
    if (next.outcome == LineReader::Outcome::kEnd) break;
    if (next.outcome == LineReader::Outcome::kError) {
      out.error = std::move(next.error);
      return out;
    }
    ++line_no;
    if (next.outcome == LineReader::Outcome::kTooLong) {
      out.corruptions.push_back({line_no, "line exceeds 8MB", false});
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
      out.corruptions.push_back({line_no, s.error().message(), false});
    }
  }
  if (!clean_end && !out.corruptions.empty() && out.corruptions.back().Line == last_non_blank) {
    out.corruptions.back().Trailing = true;
  }
  return out;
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

ScanResult scanEvents(const std::string& path, const std::function<void(Event&)>& on_event) {
  CallbackSink sink{on_event, {}};
  return scanWith(path, sink);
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

TolerantRead readEvents(const std::string& path) {
  TolerantRead out;
  if (auto st = statPath(path); st && st->st_size > 0) {
    out.events.reserve(static_cast<size_t>(st->st_size) / kTypicalLineBytes + 1);
    adviseHugePages(out.events.data(), out.events.capacity() * sizeof(Event));
  }
  ListSink sink{out.events};
  ScanResult scan = scanWith(path, sink);
  out.corruptions = std::move(scan.corruptions);
  out.error = std::move(scan.error);
  return out;
}

}  // namespace

Result<std::vector<Event>> Read(std::string_view data_dir, std::string_view id) {
  const std::string path = sessionPath(data_dir, id);
  TolerantRead r = readEvents(path);
  if (r.error) return fail(std::move(*r.error));
  for (const Corruption& c : r.corruptions) {
    if (!c.Trailing) {
      return failf("event log {} is corrupt at line {} ({}); history may be incomplete", path,
                   c.Line, c.Reason);
    }
  }
  return std::move(r.events);
}

TolerantRead ReadTolerant(std::string_view data_dir, std::string_view id) {
  return readEvents(sessionPath(data_dir, id));
}

ScanResult ScanTolerant(std::string_view data_dir, std::string_view id,
                        const std::function<void(Event&)>& on_event) {
  return scanEvents(sessionPath(data_dir, id), on_event);
}

Result<std::vector<std::string>> Sessions(std::string_view data_dir) {
  auto entries = listDirectory(sessionsDir(data_dir));
  if (!entries) {
    // Only a directory that is not there means "no sessions yet". A file in
    // its place (ENOTDIR, which the error kind files under "not found" too)
    // means every session log will fail to open, and must be reported.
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
