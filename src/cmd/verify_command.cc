// zelko verify [session...]: one verdict line per session log and a summary;
// status 1 when any log no longer matches what was written.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "eventlog/chain_verifier.h"
#include "eventlog/reader.h"

namespace zelko::cmd {
namespace {

// The name padded with spaces to 28 characters; longer names stay whole.
std::string padName(const std::string& name) {
  std::string out = name;
  const size_t n = runeCount(name);
  if (n < 28) out.append(28 - n, ' ');
  return out;
}

// Prints the verdict line of one session; returns false when it failed. The
// line carries the session's name and, for a break, the "prev" text of a
// record, both from outside: printLogText escapes them on a terminal.
bool reportSession(const std::string& data_dir, const std::string& name) {
  const eventlog::ChainVerdict v = eventlog::VerifyChain(data_dir, name);
  const std::string padded = padName(name);
  if (v.error) {
    printLogText(fmt::format(" ✘ {} {}\n", padded, v.error->message()));
    return false;
  }
  if (!v.break_detail.empty()) {
    printLogText(fmt::format(" ✘ {} TAMPERED: {}\n", padded, v.break_detail));
    return false;
  }
  if (v.chained > 0) {
    printLogText(fmt::format(" ✔ {} {} records, chain intact\n", padded, v.records));
  } else {
    printLogText(
        fmt::format(" ⚠ {} {} records, unchained (written before hash chaining; not verifiable)\n",
                    padded, v.records));
  }
  return true;
}

}  // namespace

int runVerify(const Args& args) {
  const config::Config cfg = mustLoad();
  std::vector<std::string> names = args;
  if (names.empty()) {
    auto listed = eventlog::Sessions(cfg.DataDir);
    if (!listed) {
      fmt::print(stderr, "verify: {}\n", listed.error().message());
      return 1;
    }
    names = std::move(*listed);
  }
  if (names.empty()) {
    std::fputs("no session logs yet.\n", stdout);
    return 0;
  }
  bool failed = false;
  for (const std::string& name : names) {
    if (!reportSession(cfg.DataDir, name)) failed = true;
  }
  if (failed) {
    std::fputs("\nzelko verify: FAILURES above — the log no longer matches what zelko wrote.\n",
               stdout);
    return 1;
  }
  std::fputs("\nzelko verify: all checked logs are consistent.\n", stdout);
  return 0;
}

}  // namespace zelko::cmd
