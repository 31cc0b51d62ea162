#pragma once

// Helpers shared by the two provider clients: request bodies written key by key
// (the protocols fix the key order and which empty keys are left out), lenient
// decoding of lists in replies, one exchange of request and reply, and keeping
// the API key and the credentials of the base URL out of every error text
// (error texts end up in the chat, in logs, in the session's event log and in
// the history sent to the model).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/redact.h"
#include "provider/retry.h"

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

// The RecordDecoder field for a token count of a reply's usage, decoded onto
// `out`. Any JSON number is taken, so that a count the provider wrote in
// exponent form (9e18) or as a negative number is seen for what it is rather
// than failing the whole reply: fractions are cut toward zero and values past
// int64 stop at its ends. Null leaves `out` as it is; anything else is a type
// error. Whether a count is possible is the caller's judgement.
std::function<Status(const Json& value, const std::string& name)> tokenCount(int64_t* out);

// What stands in for the API key in error texts.
inline constexpr std::string_view kRedactedKey = "<api-key-redacted>";

// The redaction of every error text of a provider: the API key (hidden as
// kRedactedKey, when long enough to be searched for), the credentials written
// into the base URL, and those of any URL an error quotes (the request URL
// holds the base URL, and transport errors quote it).
Redactor errorRedactor(std::string_view api_key, std::string_view base_url);

// The first 200 characters of a reply body, as error texts show it, redacted.
inline constexpr size_t kExcerptChars = 200;
std::string bodyExcerpt(std::string_view body, const Redactor& redact);

// A provider's reply: the final status and the decoded body.
template <typename Decoded>
struct ApiReply {
  int status = 0;
  Decoded body;
};

// One exchange with a provider's API, the part both clients share: the
// request from `build` sent with doWithRetry (body cap kMaxResponseBytes),
// then the body decoded with `decode` (a function of the body text returning
// Result<Decoded>). Every error passes `redact`: a failed exchange gives
// doWithRetry's error redacted, and a body that does not decode, whatever the
// status, gives "WORD: bad response (STATUS): EXCERPT".
template <typename Decoded, typename Decode>
Result<ApiReply<Decoded>> exchange(std::string_view word, const Context& ctx, HttpClient& client,
                                   const RequestBuilder& build, const RetryPolicy& retry,
                                   const Redactor& redact, Decode decode) {
  Result<RawResponse> raw = doWithRetry(ctx, client, build, kMaxResponseBytes, retry);
  if (!raw) return fail(redact.redactError(raw.error()));
  Result<Decoded> decoded = decode(raw->body);
  if (!decoded) {
    return failf("{}: bad response ({}): {}", word, raw->status, bodyExcerpt(raw->body, redact));
  }
  return ApiReply<Decoded>{raw->status, std::move(*decoded)};
}

// "WORD: HTTP STATUS: DETAIL", redacted (the server may echo the key or the
// request URL).
Error statusError(std::string_view word, int status, std::string_view detail,
                  const Redactor& redact);

}  // namespace zelko::provider
