// The ledger keeps two kinds of totals: the day's (persisted, shared by every
// session of the process) and each session's (in memory only). Every public
// operation that reads or changes them holds one lock for its whole run, so a
// check and the record that follows it see a consistent picture.
//
// The day's totals are shared with other processes on the same data directory
// too (a chat beside the bot): the ledger's files are the meeting point.
// Record reads them, adds and saves the sum under an advisory lock on
// "ledger.json.lock", so that no process overwrites what another has just
// added; Allow and Status read them first, so that every process checks the
// caps against the day's spend of all of them. How the totals are laid out
// on disk (ledger.json and its journal) is ledger_files' business.

#include "budget/ledger.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/logger.h"
#include "base/saturating.h"
#include "base/text.h"
#include "budget/ledger_files.h"
#include "budget/prices.h"
#include "config/config.h"

namespace zelko::budget {
namespace {

constexpr std::string_view kLedgerFile = "ledger.json";

// "12.3" from 12.345, "2" from 2.0: one decimal, rounded from the exact
// binary value, a trailing ".0" dropped.
std::string oneDecimal(double v) {
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// "ledger.json.lock" beside the file: the lock a save holds across
// processes, for as long as this object lives. Without it (no data directory
// yet, no flock) the totals in memory still count.
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const std::string& ledger_path)
      : fd_(openNoFollow(ledger_path + ".lock", O_RDWR | O_CREAT, 0600)),
        lock_(fd_ ? fd_->get() : -1) {}

 private:
  Result<UniqueFd> fd_;
  ExclusiveFlock lock_;  // released before fd_ closes
};

// Sums of dollars stay finite whatever the prices: an infinite total would
// be written as null and read back as no spend at all.
double saturated(double usd) { return std::min(usd, kMaxUSD); }


}  // namespace

std::string human(int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 1'000'000) return oneDecimal(static_cast<double>(n) / 1000) + "k";
  return oneDecimal(static_cast<double>(n) / 1'000'000) + "M";
}

Ledger::Ledger(std::string path, std::string_view model, const config::LimitsConfig& limits,
               const Clock& clock)
    : path_(std::move(path)), limits_(limits), clock_(clock) {
  const Price table = priceFor(model);
  // The two overrides are independent: either one replaces only its own side
  // of the table's price.
  const double in_per_mtok =
      limits.InputUSDPerMTok > 0 ? limits.InputUSDPerMTok : table.input_per_mtok;
  const double out_per_mtok =
      limits.OutputUSDPerMTok > 0 ? limits.OutputUSDPerMTok : table.output_per_mtok;
  in_rate_ = in_per_mtok / 1'000'000;
  out_rate_ = out_per_mtok / 1'000'000;
  priced_ = isPriced(model, limits);
  loadDay();
}

bool isPriced(std::string_view model, const config::LimitsConfig& limits) {
  return limits.InputUSDPerMTok > 0 || limits.OutputUSDPerMTok > 0 || priceFor(model).matched;
}

std::string Ledger::today() const { return formatUtcDate(clock_.now()); }

// Called only from the constructor, before the ledger is shared. A file that
// exists but cannot be used still leaves the day at zero when nothing else
// holds it, but says so: the operator's spend for the day is being forgotten.
void Ledger::loadDay() {
  day_ = today();
  SavedDay saved = readSavedDay(path_, day_);
  if (saved.totals) {
    day_tokens_ = saved.totals->tokens;
    day_usd_ = saved.totals->usd;
  }
  if (saved.damage.empty()) return;
  std::string why;
  for (const Error& e : saved.damage) why += (why.empty() ? "" : "; ") + e.message();
  if (saved.totals) {
    logf("zelko: spend ledger partly not used, today's totals taken from the rest: {}", why);
  } else {
    logf("zelko: spend ledger not used, today's totals start at 0: {}", why);
  }
}

void Ledger::rollDay() {
  std::string now = today();
  if (now == day_) return;
  day_ = std::move(now);
  day_tokens_ = 0;
  day_usd_ = 0;
  unsaved_tokens_ = 0;
  unsaved_usd_ = 0;
}

// The day's totals become what the files hold for today plus what this
// process added and could not save yet. Files that hold nothing usable for
// today leave the totals as they are (loadDay has said so once).
void Ledger::refreshDay() {
  SavedDay saved = readSavedDay(path_, day_);
  if (!saved.totals) return;
  day_tokens_ = addSaturating(saved.totals->tokens, unsaved_tokens_);
  day_usd_ = saturated(saved.totals->usd + unsaved_usd_);
}

// Saved under the lock on purpose: the saves then land in the order the
// totals grew, so the files never go back to an older total.
void Ledger::persist() {
  // A failed save leaves the files behind; the totals in memory stay right,
  // and what they hold beyond the files is added again at the next save.
  if (saveDay(path_, {day_, day_tokens_, day_usd_})) {
    unsaved_tokens_ = 0;
    unsaved_usd_ = 0;
    saved_ = true;
  }
}

double Ledger::Cost(int64_t input, int64_t output) const {
  return saturated(static_cast<double>(input) * in_rate_ + static_cast<double>(output) * out_rate_);
}

Allowance Ledger::Allow(std::string_view session, int64_t input, int64_t output) {
  input = std::max<int64_t>(input, 0);
  output = std::max<int64_t>(output, 0);
  std::lock_guard lock(mu_);
  rollDay();
  refreshDay();
  // Sums saturate: a total that wrapped would turn negative and pass every cap.
  const int64_t tokens = addSaturating(input, output);
  const double cost = Cost(input, output);
  if (limits_.DailyTokens > 0 && addSaturating(day_tokens_, tokens) > limits_.DailyTokens) {
    return {false, fmt::format("daily token cap reached ({} used of {})", human(day_tokens_),
                               human(limits_.DailyTokens))};
  }
  if (limits_.DailyUSD > 0 && priced_ && day_usd_ + cost > limits_.DailyUSD) {
    return {false, fmt::format("daily spend cap reached (${:.2f} used of ${:.2f})", day_usd_,
                               limits_.DailyUSD)};
  }
  // A session's first call goes through whatever its size: the session caps
  // bound what a conversation adds up to, not a single request.
  auto it = session_.find(session);
  if (it == session_.end()) return {};
  const Spend& spent = it->second;
  if (limits_.SessionTokens > 0 && addSaturating(spent.tokens, tokens) > limits_.SessionTokens) {
    return {false, fmt::format("session token cap reached ({} used of {})", human(spent.tokens),
                               human(limits_.SessionTokens))};
  }
  if (limits_.SessionUSD > 0 && priced_ && spent.usd + cost > limits_.SessionUSD) {
    return {false, fmt::format("session spend cap reached (${:.2f} used of ${:.2f})", spent.usd,
                               limits_.SessionUSD)};
  }
  return {};
}

void Ledger::Record(std::string_view session, int64_t input, int64_t output) {
  // Spend only ever grows within a day.
  input = std::max<int64_t>(input, 0);
  output = std::max<int64_t>(output, 0);
  std::lock_guard lock(mu_);
  // Lock order: mu_, then the file lock. Between reading the files and
  // saving no other process may save, or its spend would be lost.
  const CrossProcessLock file_lock(path_);
  // The day is read under the file lock: a process that saved before us
  // saved no later day than the one we see, so no save for yesterday can
  // land after one for today.
  rollDay();
  refreshDay();
  const int64_t tokens = addSaturating(input, output);
  const double cost = Cost(input, output);
  day_tokens_ = addSaturating(day_tokens_, tokens);
  day_usd_ = saturated(day_usd_ + cost);
  unsaved_tokens_ = addSaturating(unsaved_tokens_, tokens);
  unsaved_usd_ = saturated(unsaved_usd_ + cost);
  auto it = session_.find(session);
  if (it == session_.end()) it = session_.emplace(std::string(session), Spend{}).first;
  it->second.tokens = addSaturating(it->second.tokens, tokens);
  it->second.usd = saturated(it->second.usd + cost);
  persist();
}

// A process that saved leaves its totals in ledger.json itself when it ends,
// the journal folded in: readers that know only that file (an older zelko
// among them) see the day as it stands.
Ledger::~Ledger() {
  std::lock_guard lock(mu_);
  if (!saved_ && unsaved_tokens_ == 0 && unsaved_usd_ == 0) return;
  const CrossProcessLock file_lock(path_);
  rollDay();
  refreshDay();
  (void)compactDay(path_, {day_, day_tokens_, day_usd_});
}

std::string Ledger::Meter(std::string_view /*session*/, int64_t input, int64_t output) {
  if (!limits_.ShowMeter) return "";
  std::lock_guard lock(mu_);
  // No roll-over here: the meter follows a Record of the same turn, which
  // has already moved the totals to the current day.
  std::string line = fmt::format("— {} tok", human(addSaturating(input, output)));
  if (priced_) line += fmt::format(" · ${:.4f}", Cost(input, output));
  line += fmt::format(" · today {} tok", human(day_tokens_));
  if (limits_.DailyTokens > 0) line += "/" + human(limits_.DailyTokens);
  if (priced_) {
    line += fmt::format(" · ${:.2f}", day_usd_);
    if (limits_.DailyUSD > 0) line += fmt::format("/${:.2f}", limits_.DailyUSD);
  }
  return line;
}

DayStatus Ledger::Status() {
  std::lock_guard lock(mu_);
  rollDay();
  refreshDay();
  return {day_tokens_, day_usd_, priced_, limits_};
}

std::unique_ptr<Ledger> Ledger::New(const config::Config& cfg, const Clock& clock) {
  return std::unique_ptr<Ledger>(
      new Ledger(joinPath(cfg.DataDir, kLedgerFile), config::modelName(cfg), cfg.Limits, clock));
}

}  // namespace zelko::budget
