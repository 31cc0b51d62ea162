#pragma once

// The spend ledger on disk: "ledger.json", one day's totals replaced whole
// (written to ".tmp", flushed, renamed over), and "ledger.json.journal"
// beside it, to which every save appends the day's new totals as one line
// made durable with a single data flush. A durable replacement costs two
// flushes and a rename, an append one flush, so the journal carries the
// totals between compactions, which fold it back into ledger.json and remove
// it. A journal line holds the day's whole totals, never a difference: the
// newest line for a day alone says where that day stands, and a writer that
// read the totals, added its spend and saved them is the last writer, exactly
// as with ledger.json alone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelko::budget {

// The journal is the ledger's path with this suffix.
inline constexpr std::string_view kJournalSuffix = ".journal";
// A save that finds the journal this large compacts it instead of growing it:
// a few dozen lines, so a reader's look at its tail stays one small read and
// ledger.json is never far behind.
inline constexpr off_t kJournalCompactBytes = 4 * 1024;

// One day's totals, as a file line holds them: {"day","tokens","usd"}.
struct DayTotals {
  std::string day;  // "YYYY-MM-DD" (UTC)
  int64_t tokens = 0;
  double usd = 0;
  bool operator==(const DayTotals&) const = default;
};

// What the files hold for one day.
struct SavedDay {
  // The day's newest saved totals; empty when neither file holds that day.
  std::optional<DayTotals> totals;
  // Files, or lines of the journal, that exist but could not be used (not a
  // regular file, unreadable, not JSON, not a ledger, or negative or
  // non-finite totals for the day asked), one error naming the file each.
  // A file that is missing, a journal's unfinished last line (a write cut
  // short, never acknowledged) and totals of another day are not damage.
  std::vector<Error> damage;
};

// The totals saved for `day` under the ledger at `ledger_path`: the newest
// journal line for that day and ledger.json when it holds that day, the
// larger of each figure. Within a day saved totals only grow, so the larger
// is the newer: ledger.json is newer than the journal after a compaction cut
// short between its rename and the journal's removal. The journal is read
// before ledger.json, so a compaction by another process at the same moment
// (rename first, removal after) cannot hide the newest totals from both
// reads. Only the journal's last 64 KiB are looked at. Never fails; reads
// only.
SavedDay readSavedDay(const std::string& ledger_path, std::string_view day);

// Makes `totals` the newest saved totals, durably before it returns success.
// Normally one line appended to the journal and flushed (a journal created
// now, with mode 0600, also has its directory entry flushed); an unfinished
// last line left by a crash is cut off first. When the journal has reached
// kJournalCompactBytes, or cannot be appended to, it compacts instead
// (compactDay); when compacting fails, the journal takes the line after all.
// A failed append is cut back off, so a line is either whole and durable or
// absent. The caller must hold the ledger's cross-process lock: the file's
// lines are written in the order the totals grew only when one process
// writes at a time.
Status saveDay(const std::string& ledger_path, const DayTotals& totals);

// Replaces ledger.json with `totals` (".tmp" file, flushed, renamed over,
// directory flushed; mode 0600), then removes the journal. `totals` must
// include everything the journal holds for that day (the caller read it
// under the same lock). Crash-safe at every step: until the rename the
// journal holds the newest totals, after it ledger.json does, and a journal
// left behind holds nothing newer. Same lock rule as saveDay.
Status compactDay(const std::string& ledger_path, const DayTotals& totals);

}  // namespace zelko::budget
