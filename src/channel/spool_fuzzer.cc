// libFuzzer target: arbitrary bytes as the spool file and its progress
// record (the input is split in two), opened as after a crash. What loads
// must survive writing: the pending items, written back as spool lines, load
// as the same items; an append after the last spooled update is pending next
// and counted; and once everything is committed a reopened spool has nothing
// pending and remembers the last update.

#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "channel/spool.h"
#include "testing/fuzzing.h"

namespace {

namespace channel = zelko::channel;
using zelko::testing::writeFuzzFile;

std::unique_ptr<channel::Spool> openIn(const std::string& dir) {
  auto spool = channel::Spool::New(dir);
  ZELKO_FUZZ_CHECK(spool.has_value());
  return std::move(*spool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string meta = input.ConsumeRandomLengthString(256);
  const std::string lines = input.ConsumeRemainingBytesAsString();
  const std::string dir = zelko::testing::fuzzScratchDir() + "/spool";
  writeFuzzFile(dir + "/" + std::string(channel::kSpoolMetaName), meta);
  writeFuzzFile(dir + "/" + std::string(channel::kSpoolFileName), lines);

  auto spool = openIn(dir);
  const std::vector<channel::SpoolItem> pending = spool->pending();
  const int64_t last = spool->lastSpooled();

  // The items as the spool writes them read back as the same items.
  const std::string copy_dir = zelko::testing::fuzzScratchDir() + "/copy";
  std::string encoded;
  for (const channel::SpoolItem& item : pending) encoded += channel::encodeSpoolItem(item);
  writeFuzzFile(copy_dir + "/" + std::string(channel::kSpoolMetaName), "");
  writeFuzzFile(copy_dir + "/" + std::string(channel::kSpoolFileName), encoded);
  ZELKO_FUZZ_CHECK(openIn(copy_dir)->pending() == pending);

  if (last == INT64_MAX) return 0;
  ZELKO_FUZZ_CHECK(spool->append(last + 1, 42, "next").has_value());
  ZELKO_FUZZ_CHECK(spool->lastSpooled() == last + 1);
  std::vector<channel::SpoolItem> want = pending;
  want.push_back({last + 1, 42, "next"});
  ZELKO_FUZZ_CHECK(spool->pending() == want);
  for (size_t i = 0; i < want.size(); ++i) spool->commit();
  ZELKO_FUZZ_CHECK(spool->pending().empty());
  ZELKO_FUZZ_CHECK(spool->close().has_value());
  spool.reset();

  auto reopened = openIn(dir);
  ZELKO_FUZZ_CHECK(reopened->pending().empty());
  ZELKO_FUZZ_CHECK(reopened->lastSpooled() == last + 1);
  return 0;
}
