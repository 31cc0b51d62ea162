#pragma once

// Keeping credentials out of the texts people read: error lines, log lines,
// reports, chat messages. Two ways, each where it is sound:
//
// - By structure. The user information of a URL and the values of its
//   credential-like query and fragment parameters ("?key=", "&access_token=")
//   are masked wherever a URL stands, whatever their length: they are found
//   by where they are written, not by what they are.
// - By value. A known secret (an API key, a bot token, a password) is
//   replaced wherever it occurs, its percent-encoded forms included, but only
//   when it is at least kMinScrubBytes long. A shorter one ("ollama", a user
//   name "ul") would mangle ordinary words around it ("Co****ld not
//   resolve"), and such a value is no real credential on its own: where it
//   stands in a URL, the structural masking hides it anyway.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zelko {

// What stands in for a masked part of a URL.
inline constexpr std::string_view kMasked = "****";
// Secrets shorter than this are never searched for as substrings.
inline constexpr size_t kMinScrubBytes = 8;

// A secret as a report may show it: "****" when it has 8 bytes or fewer
// (showing 8 of its bytes would show all or most of it), otherwise its first
// 4 bytes, "…" and its last 4 bytes.
std::string maskSecret(std::string_view secret);

// Whether a query or fragment parameter carries a credential. The name is
// percent-decoded and compared without regard to ASCII letter case, "-" and
// "_" alike: "key", "token", "secret", "password", "sig", "auth", "code" and
// their kin exactly; names ending in "key", "token", "secret", "password",
// "passwd", "signature", "credential(s)", "_sig", "_auth", "_pwd"; names
// starting with "auth_", "secret" or "passw".
bool isCredentialParam(std::string_view name);

// A URL value as it may be shown: the user information replaced by "****"
// (or "****:****" when it holds a password), and the value of every
// credential-like parameter of its query and fragment by "****". Everything
// else stays exactly as written. Works on the text, so it also masks a value
// written without a scheme ("alice:pw@host/v1") or that no parser accepts.
std::string maskURL(std::string_view url);

// Free text with the URLs in it masked as maskURL does: the user information
// of each "SCHEME://" URL (up to white space, a quote or an angle bracket),
// and the value of each credential-like parameter that follows a "?", "&" or
// "#" (up to the next "&" or "#", white space, a quote or an angle bracket).
std::string maskURLsIn(std::string_view text);

// A set of rules applied together to texts. Not thread-safe to change; const
// use from several threads is safe.
class Redactor {
 public:
  // Masks URLs in every text (maskURLsIn), besides the secrets and URLs added:
  // for error texts and reports, where a URL is never content.
  static Redactor ForErrors();
  // Only the secrets added: for texts whose URLs are someone's content (a
  // chat message), which must pass unchanged but for the secrets.
  static Redactor SecretsOnly();

  // Replaces every occurrence of `secret`, and of its percent-encoded forms
  // (query, path and full escaping, either hexadecimal case), by
  // `replacement`. Ignored when `secret` is shorter than kMinScrubBytes.
  Redactor& hideSecret(std::string_view secret, std::string_view replacement);

  // Hides the credentials of a configured URL value wherever it is quoted,
  // even where a text scan would not find them (a value without a scheme, a
  // space in a password): every occurrence of the value is replaced by
  // maskURL(value), and its user name, password and credential parameter
  // values (as written and percent-decoded) are hidden as secrets by "****".
  Redactor& hideURL(std::string_view url);

  // `text` with every rule applied: the configured URLs first, then the
  // secrets (each pass longest first, in one sweep, so a replacement is never
  // searched again by its own pass), then URLs by their place.
  std::string operator()(std::string_view text) const;

  // `err` itself when redaction changes neither its text nor the text of any
  // cause; otherwise a new error with the redacted text, the same kind and
  // errno, and no cause, so nothing can reach a secret by unwrapping.
  Error redactError(const Error& err) const;

  // The longest text that a known-value rule looks for (0 when none): an
  // excerpt cut after redaction must redact this much beyond its end.
  size_t longestValue() const;

 private:
  // (text to find, replacement), longest first, no duplicates of a text.
  using Values = std::vector<std::pair<std::string, std::string>>;

  explicit Redactor(bool mask_urls) : mask_urls_(mask_urls) {}
  static void addValue(Values& values, std::string value, std::string replacement);
  static std::string replaceValues(const Values& values, std::string_view text);

  bool mask_urls_;
  // Two passes: a URL's masked form may still hold a secret that is not a
  // credential by its place (an API key under an ordinary parameter name).
  Values urls_;
  Values secrets_;
};

}  // namespace zelko
