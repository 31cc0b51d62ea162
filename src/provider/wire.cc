#include "provider/wire.h"

#include <cstdint>

#include "base/saturating.h"
#include "base/utf8.h"

namespace zelko::provider {

std::string& ObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  appendJsonString(out_, key);
  out_ += ':';
  return out_;
}

ObjectWriter& ObjectWriter::string(std::string_view key, std::string_view value) {
  appendJsonString(this->key(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view key, int64_t value) {
  this->key(key) += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) {
  this->key(key) += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::json(std::string_view key, const Json& value) {
  appendJson(this->key(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json_text) {
  this->key(key) += json_text;
  return *this;
}

Status decodeList(
    const Json& value, const std::string& name,
    const std::function<Status(const Json& element, const std::string& name)>& element) {
  if (value.is_null()) return {};
  if (!value.is_array()) return fail(unmarshalTypeError(value, name, "array"));
  for (const Json& e : value) ZELKO_RETURN_IF_ERROR(element(e, name));
  return {};
}

std::function<Status(const Json& value, const std::string& name)> tokenCount(int64_t* out) {
  return [out](const Json& value, const std::string& name) -> Status {
    if (value.is_null()) return {};
    if (value.is_number_unsigned()) {
      const uint64_t n = value.get<uint64_t>();
      *out = n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
    } else if (value.is_number_integer()) {
      *out = value.get<int64_t>();
    } else if (value.is_number_float()) {
      *out = saturatingFromDouble(value.get<double>());
    } else {
      return fail(unmarshalTypeError(value, name, "int64"));
    }
    return {};
  };
}

Redactor errorRedactor(std::string_view api_key, std::string_view base_url) {
  Redactor redact = Redactor::ForErrors();
  redact.hideSecret(api_key, kRedactedKey).hideURL(base_url);
  return redact;
}

std::string bodyExcerpt(std::string_view body, const Redactor& redact) {
  // Redact before cutting, so that a secret straddling the cut cannot leave a
  // piece of itself behind: any known value that starts within the first 200
  // characters ends within this head, and so does a URL's user information
  // unless its authority alone is longer than the margin.
  constexpr size_t kMargin = 4096;
  std::string head = redact(firstRunes(body, kExcerptChars + kMargin + redact.longestValue()));
  return std::string(firstRunes(head, kExcerptChars));
}

Error statusError(std::string_view word, int status, std::string_view detail,
                  const Redactor& redact) {
  return Error(redact(fmt::format("{}: HTTP {}: {}", word, status, detail)));
}

}  // namespace zelko::provider
