// Structural masking reads URLs the way RFC 3986 writes them, on the text
// itself: the authority runs from "//" to the first "/", "?" or "#", its
// user information up to its last "@"; a parameter is "NAME=VALUE" after "?",
// "&" or "#". In free text a URL also ends at white space, a quote or an
// angle bracket, which is how error texts and logs delimit one.

#include "base/redact.h"

#include <algorithm>
#include <array>

#include "base/url.h"

namespace zelko {
namespace {

// Bytes that end a URL inside free text.
bool endsURL(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool startsParam(char c) { return c == '?' || c == '&' || c == '#'; }

std::string_view maskedUserinfo(std::string_view userinfo) {
  if (userinfo.empty()) return {};
  return userinfo.find(':') == std::string_view::npos ? "****" : "****:****";
}

// A credential found in a text: a URL's user information or a parameter's
// value.
struct Credential {
  size_t pos = 0;
  size_t size = 0;
  bool userinfo = false;
};

// The credentials of free text, in text order, not overlapping.
std::vector<Credential> findCredentials(std::string_view text) {
  std::vector<Credential> found;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text.compare(i, 3, "://") == 0) {
      i += 3;
      size_t end = i;
      while (end < n && !endsURL(text[end]) && text[end] != '/' && text[end] != '?' &&
             text[end] != '#') {
        ++end;
      }
      const size_t at = text.substr(i, end - i).rfind('@');
      if (at != std::string_view::npos && at > 0) {
        found.push_back({i, at, true});
        i += at + 1;
      }
      continue;
    }
    if (startsParam(text[i])) {
      size_t eq = i + 1;
      while (eq < n && !endsURL(text[eq]) && text[eq] != '=' && !startsParam(text[eq])) ++eq;
      if (eq < n && text[eq] == '=' && eq > i + 1 &&
          isCredentialParam(text.substr(i + 1, eq - i - 1))) {
        size_t end = eq + 1;
        while (end < n && !endsURL(text[end]) && text[end] != '&' && text[end] != '#') ++end;
        if (end > eq + 1) {
          found.push_back({eq + 1, end - eq - 1, false});
          i = end;
          continue;
        }
      }
    }
    ++i;
  }
  return found;
}

std::string normalizeParamName(std::string_view name) {
  std::string out = percentDecode(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace

std::string maskSecret(std::string_view secret) {
  if (secret.size() <= 8) return std::string(kMasked);
  std::string out(secret.substr(0, 4));
  out += "…";
  out += secret.substr(secret.size() - 4);
  return out;
}

bool isCredentialParam(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      "key",       "apikey",     "token",        "secret",     "password",   "passwd",
      "pwd",       "pass",       "sig",          "signature",  "auth",       "code",
      "jwt",       "session",    "sid",          "passphrase", "credential", "credentials",
      "sessionid", "session_id", "authorization"};
  static constexpr std::string_view kSuffixes[] = {
      "key",        "token",       "secret", "password", "passwd", "signature",
      "credential", "credentials", "_sig",   "_auth",    "_pwd"};
  static constexpr std::string_view kPrefixes[] = {"auth_", "secret", "passw"};
  const std::string n = normalizeParamName(name);
  auto is = [&n](std::string_view w) { return n == w; };
  auto ends = [&n](std::string_view w) { return n.ends_with(w); };
  auto starts = [&n](std::string_view w) { return n.starts_with(w); };
  return std::any_of(std::begin(kExact), std::end(kExact), is) ||
         std::any_of(std::begin(kSuffixes), std::end(kSuffixes), ends) ||
         std::any_of(std::begin(kPrefixes), std::end(kPrefixes), starts);
}

std::string maskURLsIn(std::string_view text) {
  const std::vector<Credential> found = findCredentials(text);
  if (found.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const Credential& c : found) {
    out.append(text, from, c.pos - from);
    out += c.userinfo ? maskedUserinfo(text.substr(c.pos, c.size)) : kMasked;
    from = c.pos + c.size;
  }
  out.append(text, from);
  return out;
}

std::string maskURL(std::string_view url) {
  // The value as a whole says where its authority is, even without a scheme
  // or with characters that would end a URL inside free text.
  std::string shown(url);
  if (const std::optional<TextSpan> span = userinfoSpan(url); span && span->size > 0) {
    shown.replace(span->pos, span->size, maskedUserinfo(url.substr(span->pos, span->size)));
  }
  return maskURLsIn(shown);
}

Redactor Redactor::ForErrors() { return Redactor(true); }
Redactor Redactor::SecretsOnly() { return Redactor(false); }

void Redactor::addValue(Values& values, std::string value, std::string replacement) {
  if (value.empty()) return;
  for (const auto& [known, _] : values) {
    if (known == value) return;
  }
  // Longest first: at a position where two values start, the longer one is
  // the one that is there whole.
  auto at = std::find_if(values.begin(), values.end(),
                         [&value](const auto& v) { return v.first.size() < value.size(); });
  values.insert(at, {std::move(value), std::move(replacement)});
}

size_t Redactor::longestValue() const {
  size_t longest = 0;
  for (const Values* values : {&urls_, &secrets_}) {
    if (!values->empty()) longest = std::max(longest, values->front().first.size());
  }
  return longest;
}

Redactor& Redactor::hideSecret(std::string_view secret, std::string_view replacement) {
  if (secret.size() < kMinScrubBytes) return *this;
  const std::string r(replacement);
  addValue(secrets_, std::string(secret), r);
  for (HexCase hex : {HexCase::kUpper, HexCase::kLower}) {
    addValue(secrets_, queryEscape(secret, hex), r);
    addValue(secrets_, pathEscape(secret, hex), r);
    addValue(secrets_, percentEscape(secret, hex), r);
  }
  return *this;
}

Redactor& Redactor::hideURL(std::string_view url) {
  const std::string masked = maskURL(url);
  if (masked == url) return *this;  // nothing in it to hide
  if (url.size() >= kMinScrubBytes) addValue(urls_, std::string(url), masked);
  std::vector<std::string> parts = urlCredentials(url);
  for (const Credential& c : findCredentials(url)) {
    if (!c.userinfo) parts.emplace_back(url.substr(c.pos, c.size));
  }
  for (const std::string& part : parts) {
    hideSecret(part, kMasked);
    hideSecret(percentDecode(part), kMasked);
  }
  return *this;
}

std::string Redactor::replaceValues(const Values& values, std::string_view text) {
  if (values.empty()) return std::string(text);
  std::array<bool, 256> first{};
  for (const auto& [value, _] : values) first[static_cast<unsigned char>(value[0])] = true;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::pair<std::string, std::string>* hit = nullptr;
    if (first[static_cast<unsigned char>(text[i])]) {
      for (const auto& v : values) {
        if (text.compare(i, v.first.size(), v.first) == 0) {
          hit = &v;
          break;
        }
      }
    }
    if (hit != nullptr) {
      out += hit->second;
      i += hit->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out = replaceValues(secrets_, replaceValues(urls_, text));
  return mask_urls_ ? maskURLsIn(out) : out;
}

Error Redactor::redactError(const Error& err) const {
  bool changes = false;
  for (const Error* e = &err; e != nullptr && !changes; e = e->cause()) {
    changes = (*this)(e->message()) != e->message();
  }
  if (!changes) return err;
  return Error((*this)(err.message()), err.kind(), err.errnum());
}

}  // namespace zelko
