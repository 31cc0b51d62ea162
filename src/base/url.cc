#include "base/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <strings.h>

#include <cctype>
#include <memory>

namespace zelko {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The parsed URL, or nullptr. No default scheme: a bare "host/path" is not a
// URL here.
UrlHandle parseUrl(std::string_view url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return handle;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) handle.reset();
  return handle;
}

// One part of a parsed URL as stored (not decoded); nullopt when absent.
std::optional<std::string> urlPart(CURLU* handle, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(handle, what, &part, 0) != CURLUE_OK || part == nullptr) return std::nullopt;
  std::string result(part);
  curl_free(part);
  return result;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where the authority of a URL value starts.
size_t authorityStart(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0) {
    bool scheme = true;
    for (char c : url.substr(0, sep)) scheme = scheme && isSchemeChar(c);
    if (scheme) return sep + 3;
  }
  if (url.starts_with("//")) return 2;
  return 0;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

template <typename Keep>
std::string percentEncode(std::string_view s, Keep keep, bool space_as_plus, HexCase hex) {
  const char* digits = hex == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> urlHost(std::string_view url) {
  UrlHandle handle = parseUrl(url);
  if (!handle) return std::nullopt;
  std::optional<std::string> result = urlPart(handle.get(), CURLUPART_HOST);
  if (!result) return std::nullopt;
  if (result->size() >= 2 && result->front() == '[' && result->back() == ']') {
    *result = result->substr(1, result->size() - 2);
  }
  if (result->empty()) return std::nullopt;
  return result;
}

std::optional<std::string> urlScheme(std::string_view url) {
  UrlHandle handle = parseUrl(url);
  if (!handle) return std::nullopt;
  std::optional<std::string> scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  if (scheme) {
    for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

std::optional<TextSpan> userinfoSpan(std::string_view url) {
  const size_t start = authorityStart(url);
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return TextSpan{start, at};
}

std::vector<std::string> urlCredentials(std::string_view url) {
  std::vector<std::string> parts;
  const std::optional<TextSpan> span = userinfoSpan(url);
  if (!span) return parts;
  const std::string_view userinfo = url.substr(span->pos, span->size);
  const size_t colon = userinfo.find(':');
  for (std::string_view part :
       {userinfo.substr(0, colon),
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1)}) {
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

bool hasLoopbackHost(std::string_view url) {
  const std::optional<std::string> host = urlHost(url);
  if (!host) return false;
  if (host->size() == 9 && ::strncasecmp(host->c_str(), "localhost", 9) == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host->c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host->c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string queryEscape(std::string_view s, HexCase hex) {
  return percentEncode(s, unreserved, true, hex);
}

std::string pathEscape(std::string_view s, HexCase hex) {
  return percentEncode(
      s, [](unsigned char c) { return unreserved(c) || c == ':'; }, false, hex);
}

std::string percentEscape(std::string_view s, HexCase hex) {
  return percentEncode(s, unreserved, false, hex);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace zelko
