#pragma once

// The writer of session logs. Each session has one append-only JSON-lines file;
// every record carries the SHA-256 of the line before it, so an edit, a
// deletion or a reordering breaks every later link. All opens of one file in
// the process share one Log (one sequence counter, one chain hash) through a
// process-wide registry.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "eventlog/event.h"

namespace zelko::eventlog {

// The longest line the writer produces, without its "\n". A record that would
// be longer has its text cut (with a visible marker) so that every reader can
// still read the session.
inline constexpr size_t kMaxWrittenLineBytes = 8 * 1024 * 1024 - 1;

class Log {
 public:
  // Appends one record of `kind` with `text` and `meta` (an object, or null
  // for none; empty text and empty meta are left out of the line). The line is
  // written with one write call and not flushed to stable storage.
  //
  // Fails without writing anything (and without using up a sequence number)
  // when meta cannot be encoded or is too large for a line even with the text
  // cut away, and when the log has been closed. A failed write gives "event
  // log write failed (PATH): CAUSE"; the sequence number stays used and the
  // next record is chained to the last line known to be whole. Thread-safe.
  Status Append(std::string_view kind, std::string_view text, const Json& meta = Json());

  // Releases one holder; the last holder's call closes the file and removes
  // the log from the registry. Each successful Open must be matched by exactly
  // one Close. Returns the error of closing the file, if any. Thread-safe.
  Status Close();

  const std::string& path() const { return path_; }

  // Passkey: only Open makes logs.
  class Token {
    friend Result<std::shared_ptr<Log>> Open(std::string_view, std::string_view, const Clock&);
    Token() = default;
  };
  Log(Token, UniqueFd fd, std::string path, std::string sess, uint64_t seq, std::string last_hash,
      const Clock& clock);

 private:
  friend Result<std::shared_ptr<Log>> Open(std::string_view, std::string_view, const Clock&);
  // Builds the line for the next record, cutting the text when the line would
  // be too long. Caller holds mu_.
  Result<std::string> encodeLocked(std::string_view kind, std::string_view text, const Json& meta);
  // Removes the part of a line that a failed write left behind. Caller holds mu_.
  void dropFragmentLocked(size_t written);

  std::mutex mu_;  // guards everything below, and the write itself
  UniqueFd fd_;
  const std::string path_;  // also the registry key
  const std::string sess_;
  uint64_t seq_;           // the last sequence number issued
  int refs_ = 1;           // holders that have not closed yet
  std::string last_hash_;  // hex SHA-256 of the last whole line, empty if none
  // Set when a failed write left a fragment that could not be cut off: the
  // next line then starts with "\n" so that it does not fuse with it.
  bool fragment_pending_ = false;
  Sha256 sha_;
  const Clock& clock_;
};

// Opens the log of session `id` under `data_dir` (creating "sessions" with mode
// 0700 and the file with mode 0600 as needed) and returns the shared Log of
// that file. The first open of a file in the process repairs a torn last line
// and recovers the last sequence number and chain hash; later opens only add a
// holder. Errors: creating the directory, repairing, opening the file.
// Thread-safe; lock order is the registry, then a log.
Result<std::shared_ptr<Log>> Open(std::string_view data_dir, std::string_view id,
                                  const Clock& clock = systemClock());

// Cuts off a last line that has no "\n" (a write cut short by a crash), down to
// the end of the last whole line, or to nothing when the file has no whole
// line. A missing file needs no repair. Returns I/O errors.
Status healTornTail(const std::string& path);

// Where a file's chain stands: the "seq" of its last line that decodes and the
// hex SHA-256 of that line's bytes; {0, ""} when no line decodes or the file
// cannot be read. Lines are examined from the end backwards, one at a time.
struct TailState {
  uint64_t seq = 0;
  std::string hash;
};
TailState lastState(const std::string& path);

}  // namespace zelko::eventlog
