// zelko budget: today's spend from ledger.json and the configured caps. Reads
// only; the ledger file is not rewritten.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "budget/ledger.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace zelko::cmd {
namespace {

std::string tokenCap(int64_t cap) { return cap > 0 ? fmt::format("{}", cap) : "off"; }
std::string dollarCap(double cap) { return cap > 0 ? fmt::format("${:.2f}", cap) : "off"; }

}  // namespace

int runBudget(const Args& /*args*/) {
  const config::Config cfg = mustLoad();
  const budget::DayStatus st = budget::Ledger::New(cfg)->Status();
  const config::LimitsConfig& l = st.limits;

  std::string out = "zelko budget — today (UTC)\n";
  out += fmt::format("  spent        {} tokens", st.tokens);
  if (st.priced) {
    out += fmt::format(", ${:.4f}", st.usd);
  } else {
    out += fmt::format(
        "   (no price known for {} — set limits.input/output_usd_per_mtok for $ tracking)",
        quote(modelName(cfg)));
  }
  out += "\n";
  out += fmt::format("  daily cap    tokens={}  dollars={}\n", tokenCap(l.DailyTokens),
                     dollarCap(l.DailyUSD));
  out += fmt::format("  session cap  tokens={}  dollars={}\n", tokenCap(l.SessionTokens),
                     dollarCap(l.SessionUSD));
  if (l.DailyUSD <= 0 && l.DailyTokens < 1) {
    out += "\n  no cap set. zelko won't stop on spend until you set limits.daily_usd\n";
    out += fmt::format("  (or limits.daily_tokens) in {}.\n", config::Path());
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace zelko::cmd
