// One parser reads every absolute URL (urlHost, urlScheme, httpTarget), so a
// host checked by the configuration is the host a request goes to. It refuses
// what it cannot read unambiguously instead of repairing it. The user
// information and the escapes are handled textually beside it.

#include "base/url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <string>

#include <fmt/format.h>

#include "base/text.h"

namespace zelko {
namespace {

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


// An absolute URL split into the parts a request needs: views into the text
// as written, except the scheme, which is lower-cased.
struct UrlParts {
  std::string scheme;
  std::string_view host;          // brackets of an IPv6 literal removed
  std::string_view host_written;  // brackets kept
  bool ipv6 = false;
  std::optional<uint16_t> port;   // only when digits were written after ":"
  std::string_view path_and_query;
};

Error rejected(std::string_view reason) {
  return Error(fmt::format("URL rejected: {}", reason), ErrorKind::kInvalidArgument);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// A registered name or IPv4 address: unreserved characters, sub-delimiters and
// "%XX" escapes, kept as written (no decoding, no IDN).
Status checkRegName(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80) {
      return fail(rejected(
          "Bad hostname (only ASCII host names are read: write an international name in its "
          "xn-- form)"));
    }
    if (c == '%') {
      if (i + 2 >= host.size() || hexDigitValue(host[i + 1]) < 0 || hexDigitValue(host[i + 2]) < 0) {
        return fail(rejected("Bad hostname (a \"%\" not followed by two hexadecimal digits)"));
      }
      i += 2;
      continue;
    }
    if (!unreserved(c) && !isSubDelim(static_cast<char>(c))) return fail(rejected("Bad hostname"));
  }
  return {};
}

// The digits after the ":" of an authority; nullopt for none (the scheme's
// default port).
Result<std::optional<uint16_t>> parsePort(std::string_view digits) {
  if (digits.empty()) return std::optional<uint16_t>();
  const Error bad = rejected("Port number was not a decimal number between 1 and 65535");
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(bad);
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked per digit, so a long run of digits cannot wrap around.
    if (value > 65535) return fail(bad);
  }
  if (value == 0) return fail(bad);
  return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

// Reads `scheme "://" [userinfo "@"] host [":" port] path-abempty ["?" query]
// ["#" fragment]`. Anything the parts may not hold is refused rather than
// repaired, so that whoever checks a host and whoever connects read the same
// one. An empty host is refused for http and https only (a "file:///" URL has
// none).
Result<UrlParts> parseUrl(std::string_view url) {
  // A line break, tab or space would split the request line or the Host
  // header it ends up on; none is valid in a URL, so refuse rather than encode.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail(rejected("a space or control character in the URL"));
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") {
    return fail(rejected("not an absolute URL (SCHEME://HOST/...)"));
  }
  UrlParts parts;
  for (char c : url.substr(0, colon)) {
    if (!isSchemeChar(c)) return fail(rejected("Bad scheme"));
    parts.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (parts.scheme.empty() || !isAlpha(parts.scheme.front())) return fail(rejected("Bad scheme"));

  const size_t authority_start = colon + 3;
  size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The user information runs to the last "@", the same span userinfoSpan
  // redacts. A backslash in it is refused: browsers read "\" as "/" there,
  // so "https://a.example\@b.example/" would name another host for them.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find('\\') != std::string_view::npos) {
      return fail(rejected("Bad login part (a backslash before the \"@\")"));
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view after_host;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(rejected("Bad IPv6 address"));
    parts.host_written = authority.substr(0, close + 1);
    parts.host = authority.substr(1, close - 1);
    parts.ipv6 = true;
    in6_addr address{};
    if (::inet_pton(AF_INET6, std::string(parts.host).c_str(), &address) != 1) {
      return fail(rejected("Bad IPv6 address"));
    }
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') {
      return fail(rejected("Bad IPv6 address (text after the \"]\")"));
    }
  } else {
    const size_t port_colon = authority.find(':');
    parts.host = parts.host_written = authority.substr(0, port_colon);
    ZELKO_RETURN_IF_ERROR(checkRegName(parts.host));
    if (port_colon != std::string_view::npos) after_host = authority.substr(port_colon);
  }
  if (!after_host.empty()) {
    ZELKO_ASSIGN_OR_RETURN(parts.port, parsePort(after_host.substr(1)));
  }
  if (parts.host.empty() && (parts.scheme == "http" || parts.scheme == "https")) {
    return fail(Error("No host part in the URL", ErrorKind::kInvalidArgument));
  }
  const size_t fragment = url.find('#', authority_end);
  parts.path_and_query = url.substr(
      authority_end, (fragment == std::string_view::npos ? url.size() : fragment) - authority_end);
  return parts;
}

}  // namespace

Result<HttpTarget> httpTarget(std::string_view url) {
  ZELKO_ASSIGN_OR_RETURN(UrlParts parts, parseUrl(url));
  HttpTarget result;
  if (parts.scheme == "https") {
    result.tls = true;
  } else if (parts.scheme != "http") {
    return fail(Error("Unsupported protocol", ErrorKind::kInvalidArgument));
  }
  result.host = parts.host;
  result.ipv6 = parts.ipv6;
  result.port = parts.port.value_or(result.tls ? 443 : 80);
  result.authority = parts.host_written;
  if (parts.port) result.authority += fmt::format(":{}", *parts.port);
  if (!parts.path_and_query.starts_with('/')) result.target = "/";
  // Everything else printable goes on the request line as written: encoding
  // it again would change what the server reads (a "%2F" is not a "/").
  result.target += percentEncode(
      parts.path_and_query, [](unsigned char c) { return c < 0x80; }, false, HexCase::kUpper);
  return result;
}

std::optional<std::string> urlHost(std::string_view url) {
  Result<UrlParts> parts = parseUrl(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  return std::string(parts->host);
}

std::optional<std::string> urlScheme(std::string_view url) {
  Result<UrlParts> parts = parseUrl(url);
  if (!parts) return std::nullopt;
  return std::move(parts->scheme);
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
      const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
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
