// libFuzzer target: arbitrary bytes as the "result" of a getUpdates reply,
// parsed as JSON and handed to the update decoder. Kept thin: the decoder is
// the unit under test, and either every element decodes or the whole list
// fails with a decoding error.

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "channel/telegram.h"
#include "testing/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tree = zelko::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree) return 0;
  auto updates = zelko::channel::decodeUpdates(*tree);
  if (!updates) {
    ZELKO_FUZZ_CHECK(updates.error().message().starts_with("json: cannot unmarshal "));
    return 0;
  }
  ZELKO_FUZZ_CHECK(updates->size() == (tree->is_null() ? 0 : tree->size()));
  return 0;
}
