// libFuzzer target: arbitrary bytes as one line of a session log. A line that
// decodes must decode the same way when only the chain fields are wanted; a
// line the verifier's quick scan accepts must decode, with the same seq and
// prev; and a line that decodes must re-encode to one line of valid UTF-8 that decodes to the same record
// and encodes to the very same bytes again: what the writer hashes is a fixed
// point of reading and writing.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "eventlog/chain_fields.h"
#include "eventlog/event.h"
#include "testing/fuzzing.h"

namespace {

using zelko::eventlog::Event;
using zelko::eventlog::EventDecoder;

// The writer leaves out a meta that holds nothing, so an empty object read
// from a line comes back as no meta at all: the same record. Otherwise the
// values compare as JSON, where a negative zero (written as 0) equals 0.
bool sameMeta(const Event& a, const Event& b) {
  const auto& x = a.Meta.json();
  const auto& y = b.Meta.json();
  const auto empty = [](const auto& j) { return j.is_null() || (j.is_object() && j.empty()); };
  if (empty(x) || empty(y)) return empty(x) && empty(y);
  return x == y;
}

bool sameRecord(const Event& a, const Event& b) {
  return a.Time == b.Time && a.Seq == b.Seq && a.Session == b.Session && a.Kind == b.Kind &&
         a.Text == b.Text && sameMeta(a, b) && a.Prev == b.Prev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static EventDecoder decoder;
  Event all;
  const zelko::Status decoded = decoder.decode(line, all);
  Event chain;
  const zelko::Status chain_decoded = decoder.decode(line, chain, EventDecoder::Fields::kChain);
  ZELKO_FUZZ_CHECK(decoded.has_value() == chain_decoded.has_value());
  zelko::eventlog::ChainFields scanned;
  if (zelko::eventlog::scanChainFields(line, scanned)) {
    ZELKO_FUZZ_CHECK(decoded.has_value());
    ZELKO_FUZZ_CHECK(scanned.seq == all.Seq && scanned.prev == all.Prev);
  }
  if (!decoded) {
    ZELKO_FUZZ_CHECK(!decoded.error().message().empty());
    return 0;
  }
  ZELKO_FUZZ_CHECK(chain.Seq == all.Seq && chain.Prev == all.Prev);

  // A meta object that came from a line has a JSON form, so writing it
  // cannot fail.
  std::string written;
  ZELKO_FUZZ_CHECK(zelko::eventlog::appendEventLine(written, all).has_value());
  ZELKO_FUZZ_CHECK(zelko::isValidUtf8(written));
  ZELKO_FUZZ_CHECK(written.find('\n') == std::string::npos);
  ZELKO_FUZZ_CHECK(written.find('\r') == std::string::npos);

  Event reread;
  ZELKO_FUZZ_CHECK(decoder.decode(written, reread).has_value());
  ZELKO_FUZZ_CHECK(sameRecord(all, reread));
  std::string rewritten;
  ZELKO_FUZZ_CHECK(zelko::eventlog::appendEventLine(rewritten, reread).has_value());
  ZELKO_FUZZ_CHECK(rewritten == written);
  return 0;
}
