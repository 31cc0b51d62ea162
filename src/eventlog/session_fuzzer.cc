// libFuzzer target: arbitrary bytes as a session file, read by every reader
// and by the chain verifier, then continued by the writer. The readers and the
// verifier must agree on which lines are records, the strict readers must
// fail exactly when a line other than a torn last one is unreadable, and a
// record appended to a file whose chain held must keep it holding: the
// writer links to the last line exactly as the verifier hashes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/chain_verifier.h"
#include "eventlog/event_log.h"
#include "eventlog/reader.h"
#include "testing/fake_clock.h"
#include "testing/fuzzing.h"

namespace {

namespace eventlog = zelko::eventlog;
using zelko::testing::fuzzScratchDir;

constexpr std::string_view kSession = "fuzz";

int64_t lineCount(std::string_view bytes) {
  int64_t n = 0;
  for (char c : bytes) n += c == '\n';
  return n + (!bytes.empty() && bytes.back() != '\n');
}

// What the tolerant reader finds, checked for its own consistency.
eventlog::TolerantRead readChecked(std::string_view bytes) {
  eventlog::TolerantRead read = eventlog::ReadTolerant(fuzzScratchDir(), kSession);
  ZELKO_FUZZ_CHECK(!read.error);
  const int64_t lines = lineCount(bytes);
  int64_t previous = 0;
  for (size_t i = 0; i < read.corruptions.size(); ++i) {
    const eventlog::Corruption& c = read.corruptions[i];
    ZELKO_FUZZ_CHECK(c.Line > previous && c.Line <= lines);
    ZELKO_FUZZ_CHECK(!c.Reason.empty());
    // Only the last line of a file that does not end with "\n" can be torn.
    if (c.Trailing) {
      ZELKO_FUZZ_CHECK(i + 1 == read.corruptions.size());
      ZELKO_FUZZ_CHECK(!bytes.empty() && bytes.back() != '\n');
    }
    previous = c.Line;
  }
  return read;
}

void checkStrictReaders(const eventlog::TolerantRead& tolerant) {
  bool body_corrupt = false;
  for (const eventlog::Corruption& c : tolerant.corruptions) body_corrupt |= !c.Trailing;

  auto strict = eventlog::Read(fuzzScratchDir(), kSession);
  ZELKO_FUZZ_CHECK(strict.has_value() == !body_corrupt);
  if (strict) ZELKO_FUZZ_CHECK(strict->size() == tolerant.events.size());

  std::vector<eventlog::Turn> turns;
  zelko::Status scanned = eventlog::ScanTurns(fuzzScratchDir(), kSession,
                                              [&](eventlog::Turn&& t) { turns.push_back(t); });
  ZELKO_FUZZ_CHECK(scanned.has_value() == !body_corrupt);
  std::vector<eventlog::Event> copy = tolerant.events;
  ZELKO_FUZZ_CHECK(turns == eventlog::TurnsFromEvents(std::move(copy)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = eventlog::sessionPath(fuzzScratchDir(), kSession);
  zelko::testing::writeFuzzFile(path, bytes);

  const eventlog::TolerantRead tolerant = readChecked(bytes);
  checkStrictReaders(tolerant);
  const eventlog::ChainVerdict before = eventlog::VerifyChain(fuzzScratchDir(), kSession);
  ZELKO_FUZZ_CHECK(!before.error);
  ZELKO_FUZZ_CHECK(before.records == static_cast<int64_t>(tolerant.events.size()));
  ZELKO_FUZZ_CHECK(before.chained <= before.records);

  // The writer repairs a torn tail on open; the healed file is what it
  // continues, so the verdict to keep is the healed file's.
  static const zelko::testing::FakeClock clock(zelko::SystemTime{});
  auto log = eventlog::Log::New(fuzzScratchDir(), kSession, clock);
  ZELKO_FUZZ_CHECK(log.has_value());
  const eventlog::ChainVerdict healed = eventlog::VerifyChain(fuzzScratchDir(), kSession);
  const eventlog::TolerantRead healed_read = readChecked(zelko::testing::readFuzzFile(path));
  const uint64_t last_seq = healed_read.events.empty() ? 0 : healed_read.events.back().Seq;
  ZELKO_FUZZ_CHECK((*log)->Append("user_message", "appended").has_value());
  ZELKO_FUZZ_CHECK((*log)->Close().has_value());

  const eventlog::ChainVerdict after = eventlog::VerifyChain(fuzzScratchDir(), kSession);
  ZELKO_FUZZ_CHECK(!after.error);
  ZELKO_FUZZ_CHECK(after.records == healed.records + 1);
  ZELKO_FUZZ_CHECK(after.chained == healed.chained + (healed.records > 0 ? 1 : 0));
  if (healed.break_detail.empty()) ZELKO_FUZZ_CHECK(after.break_detail.empty());
  const eventlog::TolerantRead after_read = readChecked(zelko::testing::readFuzzFile(path));
  ZELKO_FUZZ_CHECK(!after_read.events.empty());
  ZELKO_FUZZ_CHECK(after_read.events.back().Text == "appended");
  ZELKO_FUZZ_CHECK(after_read.events.back().Seq == last_seq + 1);
  return 0;
}
