// libFuzzer target: arbitrary bytes through the functions that make outside
// text safe to show or to use as a name: the terminal escape, the quoted
// form, an approval's detail, the model's cut output, and the session and
// memory-namespace file names. Displayed text must hold no character that
// changes how a screen shows it (newline and tab aside where allowed) and be
// valid UTF-8; names must hold only their safe ASCII characters, one per
// character of the input.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "channel/sanitize.h"
#include "eventlog/event.h"
#include "memory/store.h"
#include "testing/fuzzing.h"
#include "tools/truncate_utf8.h"

namespace {

// Whether `s` is valid UTF-8 without a character of isControlOrOverride,
// other than newline and tab when `allow_newline_tab`.
bool safeToShow(std::string_view s, bool allow_newline_tab) {
  if (!zelko::isValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    const zelko::DecodedRune r = zelko::decodeRune(s, i);
    const bool allowed = allow_newline_tab && (r.rune == '\n' || r.rune == '\t');
    if (zelko::isControlOrOverride(r.rune) && !allowed) return false;
    i += r.size;
  }
  return true;
}

bool onlyNameBytes(std::string_view s, std::string_view extra) {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void checkNames(std::string_view text) {
  const std::string session = zelko::eventlog::sanitizeSession(text);
  ZELKO_FUZZ_CHECK(onlyNameBytes(session, "-_:"));
  ZELKO_FUZZ_CHECK(session.size() == (text.empty() ? 7 : zelko::runeCount(text)));
  const std::string ns = zelko::memory::sanitizeNamespace(text);
  ZELKO_FUZZ_CHECK(onlyNameBytes(ns, "-_"));
  ZELKO_FUZZ_CHECK(ns.size() == (text.empty() ? 7 : zelko::runeCount(text)));
}

void checkCuts(std::string_view text, size_t limit) {
  constexpr std::string_view kMarker = "\n…[cut]";
  const std::string cut = zelko::tools::truncateUTF8(text, limit, kMarker);
  if (text.size() <= limit) {
    ZELKO_FUZZ_CHECK(cut == text);
  } else {
    ZELKO_FUZZ_CHECK(cut.ends_with(kMarker));
    const std::string_view kept = std::string_view(cut).substr(0, cut.size() - kMarker.size());
    ZELKO_FUZZ_CHECK(kept.size() <= limit && text.starts_with(kept));
  }
  const std::string for_model = zelko::tools::cutForModel(text, limit, kMarker);
  ZELKO_FUZZ_CHECK(zelko::isValidUtf8(for_model));
  if (text.size() <= limit) ZELKO_FUZZ_CHECK(for_model == zelko::toValidUtf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string escaped = zelko::escapeControls(text);
  ZELKO_FUZZ_CHECK(safeToShow(escaped, true));
  if (safeToShow(text, true)) ZELKO_FUZZ_CHECK(escaped == text);

  const std::string quoted = zelko::quote(text);
  ZELKO_FUZZ_CHECK(safeToShow(quoted, false));
  ZELKO_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');

  const std::string detail = zelko::channel::sanitizeDetail(text);
  ZELKO_FUZZ_CHECK(safeToShow(detail, false));
  ZELKO_FUZZ_CHECK(detail.size() <= 1500 + std::string_view(" [\u2026truncated]").size());
  if (text.size() <= 1500 && safeToShow(text, false)) ZELKO_FUZZ_CHECK(detail == text);

  checkNames(text);
  // The first two bytes, when there are any, pick the cut's limit.
  const size_t limit = size >= 2 ? (size_t{data[0]} << 8 | data[1]) % 2048 : size;
  checkCuts(text, limit);
  return 0;
}
