#pragma once

// Reading session logs back. The strict reader serves the kernel, which must
// not rebuild a conversation with a hole in it; the tolerant one serves the
// replay, which shows what it can and reports the rest. Both tell a corrupt
// line in the body from a last line cut short by a crash during a write.
// Readers take no lock: beside a writer they see the file as it stands.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eventlog/event.h"

namespace zelko::eventlog {

// One line that cannot be read.
struct Corruption {
  int64_t Line = 0;       // line number from 1, blank lines counted
  std::string Reason;     // the decoder's description, or "line exceeds 8MB"
  bool Trailing = false;  // the last non-blank line of a file that does not end with "\n"
  bool operator==(const Corruption&) const = default;
};

// What a tolerant read found. `error` is set only when the file could not be
// opened or read; the records and corruptions found before that come with it.
struct TolerantRead {
  std::vector<Event> events;
  std::vector<Corruption> corruptions;
  std::optional<Error> error;
};

// The records of session `id` under `data_dir`, in file order. Fails when the
// file cannot be opened (a missing file included), is not a regular file
// ("open PATH: not a regular file"; a FIFO or device is never read) or cannot
// be read, and with "event log PATH is corrupt at line N (REASON); history may
// be incomplete" at the first corrupt line that is not a torn last line; a
// torn last line is left out silently.
Result<std::vector<Event>> Read(std::string_view data_dir, std::string_view id);

// Passes the history turns (TurnsFromEvents) of session `id` to `on_turn` in
// order, read as strictly as Read but without holding the records: each is
// decoded, its text moved into its turn, and dropped. Fails as Read does, and
// then only after the whole file was read (the turns before the corrupt line
// have been passed on by then).
Status ScanTurns(std::string_view data_dir, std::string_view id,
                 const std::function<void(Turn&&)>& on_turn);

// How far a history read got, so that the next read of the same session can
// go on from there: the file (device and inode), the bytes of the whole lines
// read and how many lines they are, and the last of those lines (where it
// starts and the SHA-256 of its bytes without the "\n").
struct HistoryMark {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t offset = 0;
  int64_t lines = 0;
  int64_t last_line_start = 0;
  std::string last_line_hash;
};

// ScanTurns from where `since` stopped: when the file is still the one it
// describes, at least as long, with the same last line in the same place,
// only the turns of the lines after it are passed on (so a line appended by
// another process is seen, and a long session costs only what was added);
// otherwise, or when `since` is null, `on_restart` is called and every turn
// is passed on from the start. Fails as ScanTurns does (a corrupt line
// numbered as in the whole file). On success returns the mark for the next
// read, or nothing when the next read must start over (the file ends in a
// decoded line without "\n", which another writer may still be finishing).
Result<std::optional<HistoryMark>> ScanTurnsSince(std::string_view data_dir, std::string_view id,
                                                  const HistoryMark* since,
                                                  const std::function<void()>& on_restart,
                                                  const std::function<void(Turn&&)>& on_turn);

// Every record that can be read, plus a Corruption for each line that cannot.
TolerantRead ReadTolerant(std::string_view data_dir, std::string_view id);

// The names of the sessions that have files under `data_dir`, in ascending
// byte order (each can be passed back to Read). A missing sessions directory
// gives an empty list; other listing failures are errors, a file where the
// directory belongs included ("open PATH: not a directory").
Result<std::vector<std::string>> Sessions(std::string_view data_dir);

// Receives unreadable lines in line order, each once, with its final
// Trailing flag.
using CorruptionSink = std::function<void(const Corruption&)>;

// Streams the records of session `id` to `on_event` in file order (the record
// may be moved from) and the unreadable lines to `on_corruption`, holding one
// line at a time: memory stays bounded by the longest line, whatever the
// file's size or how much of it is broken. A corruption is passed on once the
// next one is found or the file ends (only then is it known whether it was
// the torn last line). Fails, as TolerantRead::error, when the file cannot be
// opened or read; what was found before has been passed on by then.
Status ScanTolerant(std::string_view data_dir, std::string_view id,
                    const std::function<void(Event&)>& on_event,
                    const CorruptionSink& on_corruption);

// The shared reader behind the functions above, on a file path.
Status scanEvents(const std::string& path, const std::function<void(Event&)>& on_event,
                  const CorruptionSink& on_corruption);

}  // namespace zelko::eventlog
