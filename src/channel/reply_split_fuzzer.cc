// libFuzzer target: arbitrary bytes as a reply to be sent to a Telegram chat,
// cut into pieces. Every piece holds something (an empty piece would be sent
// as an empty message, and the cut would make no progress), fits the piece
// limit, is valid UTF-8, and only the last piece may stop short of the limit
// by more than one partial character; together the pieces are the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "channel/telegram.h"
#include "testing/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pieces = zelko::channel::replyPieces(text);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    ZELKO_FUZZ_CHECK(!piece.empty());
    ZELKO_FUZZ_CHECK(piece.size() <= zelko::channel::kMaxPieceBytes);
    ZELKO_FUZZ_CHECK(zelko::isValidUtf8(piece));
    if (i + 1 < pieces.size()) ZELKO_FUZZ_CHECK(piece.size() > zelko::channel::kMaxPieceBytes - 4);
    joined += piece;
  }
  ZELKO_FUZZ_CHECK(joined == zelko::toValidUtf8(text));
  return 0;
}
