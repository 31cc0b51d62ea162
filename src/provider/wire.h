#pragma once

// Helpers shared by the two provider clients: request bodies written key by key
// (the protocols fix the key order and which empty keys are left out), lenient
// decoding of lists in replies, and keeping the API key out of every error text
// (error texts end up in logs and in the session's event log).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zelko::provider {

// Appends one JSON object to `out`, key by key in the order of the calls.
// close() writes the closing brace; a writer must be closed exactly once.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& number(std::string_view key, int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& json(std::string_view key, const Json& value);
  // `json_text` must already be valid JSON; it is inserted verbatim.
  ObjectWriter& raw(std::string_view key, std::string_view json_text);
  // Writes the key and leaves `out` positioned for a value the caller appends.
  std::string& key(std::string_view key);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Decodes a JSON list element by element with `element`. Null decodes as an
// empty list; any other non-list is a type error naming `name`.
Status decodeList(
    const Json& value, const std::string& name,
    const std::function<Status(const Json& element, const std::string& name)>& element);

// "<api-key-redacted>" in place of every occurrence of `secret`; an empty
// secret changes nothing.
inline constexpr std::string_view kRedactedKey = "<api-key-redacted>";
std::string redactSecret(std::string_view text, std::string_view secret);

// `err` itself when neither its text nor the text of any wrapped cause holds
// `secret`; otherwise a new error with the redacted text and the same kind that
// does not wrap the original, so the key cannot be reached by unwrapping.
Error redactError(Error err, std::string_view secret);

// The first 200 characters of a reply body, as error texts show it, with
// `secret` redacted.
inline constexpr size_t kExcerptChars = 200;
std::string bodyExcerpt(std::string_view body, std::string_view secret);

}  // namespace zelko::provider
