// libFuzzer target: arbitrary bytes as ledger.json and its journal (the
// bytes up to the first NUL are ledger.json; those after it, when there is a
// NUL, the journal), loaded on a day the files may or may not name. Whatever
// was loaded, today's totals are never negative or non-finite, and a recorded
// call is persisted so that a new ledger on the same day continues from
// exactly the totals the first one reached.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "budget/ledger.h"
#include "config/config.h"
#include "testing/fake_clock.h"
#include "testing/fuzzing.h"

namespace {

namespace budget = zelko::budget;

// 2026-12-15T10:00:00Z: the files of the seed corpus are for that day.
const zelko::testing::FakeClock& fixedClock() {
  static const zelko::testing::FakeClock c(zelko::SystemTime(std::chrono::seconds(1797328800)));
  return c;
}

zelko::config::Config settings() {
  zelko::config::Config cfg;
  cfg.DataDir = zelko::testing::fuzzScratchDir();
  cfg.Limits.InputUSDPerMTok = 3;
  cfg.Limits.OutputUSDPerMTok = 15;
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zelko::config::Config cfg = settings();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t nul = bytes.find('\0');
  zelko::testing::writeFuzzFile(cfg.DataDir + "/ledger.json", bytes.substr(0, nul));
  const std::string journal = cfg.DataDir + "/ledger.json.journal";
  if (nul == std::string_view::npos) {
    ::unlink(journal.c_str());
  } else {
    zelko::testing::writeFuzzFile(journal, bytes.substr(nul + 1));
  }
  budget::DayStatus loaded, continued;
  budget::DayStatus recorded;
  {
    // A file that cannot be used is reported with one log line per load.
    zelko::testing::QuietStderr quiet;
    auto ledger = budget::Ledger::New(cfg, fixedClock());
    loaded = ledger->Status();
    ledger->Record("s", 1000, 200);
    recorded = ledger->Status();
    continued = budget::Ledger::New(cfg, fixedClock())->Status();
  }
  ZELKO_FUZZ_CHECK(loaded.tokens >= 0);
  ZELKO_FUZZ_CHECK(std::isfinite(loaded.usd) && loaded.usd >= 0);
  // Token totals saturate rather than wrap.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ZELKO_FUZZ_CHECK(recorded.tokens == (loaded.tokens > kMax - 1200 ? kMax : loaded.tokens + 1200));
  ZELKO_FUZZ_CHECK(std::isfinite(recorded.usd) && recorded.usd >= loaded.usd);
  ZELKO_FUZZ_CHECK(continued.tokens == recorded.tokens);
  ZELKO_FUZZ_CHECK(continued.usd == recorded.usd);
  return 0;
}
