// libFuzzer target: arbitrary bytes as JSON text. Whatever parses must encode
// to the form our files use (valid UTF-8, no raw control characters, "<", ">"
// and "&" escaped), that form must parse back to an equal tree and encode to
// the very same bytes (records are hashed as written, so decode-then-encode
// must be a fixed point), the indented form must read back the same, and a
// record decoder must take any tree without crashing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "testing/fuzzing.h"

namespace {

using zelko::Json;

// Holds no byte that a file line may not hold raw.
bool looksLikeFileJson(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
  }
  return zelko::isValidUtf8(text) && text.find("\u2028") == std::string_view::npos &&
         text.find("\u2029") == std::string_view::npos;
}

void decodeAsRecord(const Json& tree) {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
  int nested_calls = 0;
  zelko::RecordDecoder decoder("fuzz");
  decoder.field("s", &s).field("i", &i).field("d", &d).field("b", &b).field("ints", &ints);
  decoder.field("strings", &strings)
      .field("nested", [&](const Json& v, const std::string& name) -> zelko::Status {
        ++nested_calls;
        ZELKO_FUZZ_CHECK(name == "fuzz.nested");
        zelko::RecordDecoder inner(name);
        inner.field("s", &s);
        return v.is_object() ? inner.decode(v) : zelko::Status{};
      });
  zelko::Status status = decoder.decode(tree);
  if (!tree.is_object() && !tree.is_null()) ZELKO_FUZZ_CHECK(!status);
  if (!status) {
    ZELKO_FUZZ_CHECK(status.error().message().starts_with("json: cannot unmarshal "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zelko::Result<Json> tree = zelko::parseJson(text);
  if (!tree) {
    ZELKO_FUZZ_CHECK(!tree.error().message().empty());
    return 0;
  }
  const std::string compact = zelko::encodeJson(*tree);
  ZELKO_FUZZ_CHECK(looksLikeFileJson(compact));

  zelko::Result<Json> again = zelko::parseJson(compact);
  ZELKO_FUZZ_CHECK(again.has_value());
  ZELKO_FUZZ_CHECK(*again == *tree);
  ZELKO_FUZZ_CHECK(zelko::encodeJson(*again) == compact);

  const std::string indented = zelko::encodeJson(*tree, 2);
  zelko::Result<Json> from_indented = zelko::parseJson(indented);
  ZELKO_FUZZ_CHECK(from_indented.has_value());
  ZELKO_FUZZ_CHECK(zelko::encodeJson(*from_indented) == compact);

  decodeAsRecord(*tree);
  return 0;
}
