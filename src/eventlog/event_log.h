#pragma once

// The writer of session logs. Each session has one append-only JSON-lines file;
// every record carries the SHA-256 of the line before it, so an edit, a
// deletion or a reordering breaks every later link. All opens of one file in
// the process share one open file (one sequence counter, one chain hash)
// through a process-wide registry that only looks on: the holders own it.
// Writers in different processes (two chats on one session) take turns
// through an advisory lock on the file, and each append follows the file's
// last whole line, whoever wrote it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "eventlog/event.h"

namespace zelko::eventlog {

// The longest line the writer produces, without its "\n". A record that would
// be longer has its text cut (with a visible marker) so that every reader can
// still read the session.
inline constexpr size_t kMaxWrittenLineBytes = 8 * 1024 * 1024 - 1;

// One open session file, shared by every Log of that file (event_log.cc).
class LogFile;

// One holder of an open session log.
class Log {
 public:
  // Opens the log of session `id` under `data_dir` (creating "sessions" with mode
  // 0700 and the file with mode 0600 as needed) and returns a new holder of that
  // file. All holders of one file in the process share one sequence counter and
  // chain hash; the file stays open until the last holder closes or is
  // destroyed, so each New should be matched by one Close.
  //
  // The first open of a file in the process repairs a torn last line and
  // recovers the last sequence number and chain hash, under the file's flock
  // (see Append); later opens only add a holder and read nothing. Errors:
  // creating the directory, opening the file, repairing, and reading its tail:
  // a file whose end cannot be read is never continued, since a new record could
  // neither carry the right number nor chain to the last line. On error nothing
  // has been written.
  //
  // `clock` stamps this holder's records and must outlive the returned Log.
  //
  // Thread-safety: New may be called from any thread. One Log may be used for
  // Append from several threads at once, and so may several Logs of one file;
  // Close (and destruction) of a Log must not overlap other calls on that same
  // Log. Locks, in this order: a process-wide registry lock, the file's own
  // mutex, the file's flock. New takes the registry lock and, on the first open
  // of a file, the flock; Append takes the file's mutex, then the flock. The
  // flock is held for one append, or for an open's repair and recovery, never
  // longer; another process that holds it (while writing one line) delays both.
  static Result<std::unique_ptr<Log>> New(std::string_view data_dir, std::string_view id,
                                          const Clock& clock = systemClock());

  // Releases this holder if Close was not called (the error of closing is
  // then lost); the last holder of a file closes it.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends one record of `kind` with `text` and `meta` (an object, or null
  // for none; empty text and empty meta are left out of the line). The line is
  // written with one write call and not flushed to stable storage.
  //
  // The append holds an exclusive flock on the file from before it looks at
  // the file's end until its line is written. When the file is no longer the
  // size this process left it (another process appended, or died leaving a
  // torn line), it first catches up as New does: a torn last line is cut
  // off, and the last line that decodes gives the sequence number and the
  // hash the new record follows. Where the file system offers no flock the
  // append goes on unlocked.
  //
  // Fails without writing anything (and without using up a sequence number)
  // when meta cannot be encoded or is too large for a line even with the text
  // cut away, when this holder has been closed, and when catching up fails
  // (the file cannot be read or truncated). A failed write gives
  // "event log write failed (PATH): CAUSE"; the sequence number stays used and
  // the next record is chained to the last line known to be whole.
  Status Append(std::string_view kind, std::string_view text, const Json& meta = Json());

  // Releases this holder; when it was the last holder of the file, closes the
  // file (and the next New reads it again) and returns the error of closing.
  // Later Appends through this object fail; a second Close is an error.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  Log(std::shared_ptr<LogFile> file, std::string path, const Clock& clock);

  std::shared_ptr<LogFile> file_;  // null once this holder has closed
  const std::string path_;
  const Clock& clock_;
};

// Where a file's chain stands: the "seq" of its last line that decodes and the
// hex SHA-256 of that line's bytes (without the "\r" of a "\r\n" line end,
// as verification hashes it); {0, ""} when the file is missing or empty
// or no line decodes. Lines are examined from the end backwards, one at a
// time. A file that cannot be opened or read (an I/O error, a file that shrank
// while being read) is an error, not an empty state.
struct TailState {
  uint64_t seq = 0;
  std::string hash;
};
Result<TailState> lastState(const std::string& path);

}  // namespace zelko::eventlog
