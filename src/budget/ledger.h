#pragma once

// The spend ledger: the brake on provider spending. Before each provider call
// the turn loop asks Allow whether the call's worst case still fits under the
// daily and per-session caps (tokens and dollars); afterwards it reports the
// real usage with Record. Today's totals are kept in "ledger.json" in the data
// directory and the journal beside it (ledger_files.h) so a restart on the
// same UTC day continues from them, and so that processes sharing the data
// directory (a chat beside the bot) share them; per-session totals live only
// in this process.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"

namespace zelko::budget {

// The largest dollar figure the ledger holds or writes.
inline constexpr double kMaxUSD = std::numeric_limits<double>::max();

// The answer of Allow: `reason` is set only when the call is refused.
struct Allowance {
  bool allowed = true;
  std::string reason;
};

// Today's figures as Status reports them.
struct DayStatus {
  int64_t tokens = 0;
  double usd = 0;
  bool priced = false;
  config::LimitsConfig limits;
};

// One ledger per process, shared by every session; all operations are
// thread-safe (one lock guards the totals). Allow and Status read today's
// totals from the file first, as other processes may have added to them.
// Locks: the ledger's mutex, then (Record and the destructor only) the file
// lock.
class Ledger {
 public:
  // The one way to build a ledger: for the configuration's data directory
  // ("<data_dir>/ledger.json"), the model of the selected provider
  // (config::modelName) and its limits section. A ledger is built even with
  // every cap off: it still counts spend and feeds the meter line. Today's
  // totals are loaded from the files when they hold today (readSavedDay).
  // Never fails: missing files or files of another day mean zero totals, and
  // a file for today that cannot be used (unreadable, not a regular file, not
  // a ledger, negative or non-finite totals) means one warning line on the
  // process logger naming the file, and zero totals unless the other file
  // holds today, so that a reset of the day's spend is never silent. `clock`
  // supplies the UTC day and must outlive the ledger.
  static std::unique_ptr<Ledger> New(const config::Config& cfg, const Clock& clock = systemClock());

  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  // A ledger that saved spend (or failed to) writes the day's totals to
  // ledger.json itself before it goes, journal folded in (under the file
  // lock); one that only read, as `zelko budget`'s, writes nothing.
  ~Ledger();

  // Whether a call of `input` estimated tokens plus `output` reserved tokens
  // still fits every cap; a total exactly at a cap fits. A session's first
  // call in this process is not checked against the session caps. Dollar caps
  // apply only while a price is known. A refusal is an answer, not an error.
  // Negative counts count as 0; sums stop at the largest int64 rather than
  // wrap, so no count can bring a total under a cap.
  Allowance Allow(std::string_view session, int64_t input, int64_t output);

  // Adds a call's actual usage to today's and the session's totals and saves
  // the day's totals (saveDay: normally one line appended to the journal and
  // flushed); when Record returns, the spend survives a crash of the process
  // or the machine. Across processes: under an exclusive flock on
  // "ledger.json.lock" (mode 0600, beside the file) it reads the files again,
  // so today's total is the files' plus this call, whoever saved last.
  // Failing to save is ignored: the in-memory totals stay right and the next
  // Record saves them, with whatever others added meanwhile. Negative counts
  // count as 0 (totals never go down); totals saturate at the largest int64.
  void Record(std::string_view session, int64_t input, int64_t output);

  // The one-line usage summary for a turn of `input` + `output` tokens, or ""
  // when the meter is off. The line does not depend on the session.
  std::string Meter(std::string_view session, int64_t input, int64_t output);

  // Today's totals (after rolling over to a new UTC day if needed, and as
  // the files hold them now), whether a price is known, and the caps.
  DayStatus Status();

  // Dollars for the given token counts at this ledger's rates (0 when no
  // price is known). Dollar figures saturate at kMaxUSD: prices large
  // enough to overflow give the largest finite amount, never infinity.
  double Cost(int64_t input, int64_t output) const;
  // Whether a price is known (from the overrides or the table).
  bool Priced() const { return priced_; }

  // The file that holds today's totals.
  const std::string& path() const { return path_; }

 private:
  Ledger(std::string path, std::string_view model, const config::LimitsConfig& limits,
         const Clock& clock);

  void loadDay();
  void rollDay();
  void refreshDay();
  void persist();
  std::string today() const;

  // Set at construction, then immutable: readable without the lock.
  const std::string path_;
  const config::LimitsConfig limits_;
  double in_rate_ = 0;   // dollars per input token
  double out_rate_ = 0;  // dollars per output token
  bool priced_ = false;
  const Clock& clock_;

  struct Spend {
    int64_t tokens = 0;
    double usd = 0;
  };

  std::mutex mu_;    // guards everything below
  std::string day_;  // "YYYY-MM-DD" (UTC) the day totals belong to
  int64_t day_tokens_ = 0;
  double day_usd_ = 0;
  // What this process added to the day and has not yet written to the file.
  int64_t unsaved_tokens_ = 0;
  double unsaved_usd_ = 0;
  bool saved_ = false;  // this ledger has saved totals at least once
  std::map<std::string, Spend, std::less<>> session_;
};

// Whether dollars can be counted for `model` under `limits`: a price override
// is set, or the built-in table knows the model. What a ledger's Priced()
// reports, without reading the day's file.
bool isPriced(std::string_view model, const config::LimitsConfig& limits);

// The short form of a token count: "999", "1k", "1.1k", "12.3k", "1.2M" (one
// decimal, rounded, a trailing ".0" dropped).
std::string human(int64_t n);

}  // namespace zelko::budget
