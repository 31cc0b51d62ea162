#pragma once

// URL helpers: where a request goes, the user information written into a
// URL, and percent-encoding. urlHost, urlScheme and httpTarget read a URL
// through one parser, so the host the configuration checks is exactly the
// host the HTTP client contacts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelko {

// An absolute http or https URL split the way the HTTP client needs it.
struct HttpTarget {
  bool tls = false;       // scheme "https" (any letter case); "http" otherwise
  std::string host;       // as written, brackets of an IPv6 literal removed
  bool ipv6 = false;      // the host was a bracketed IPv6 literal
  uint16_t port = 0;      // as written, else 80 or 443 by scheme
  std::string authority;  // for the Host header: host as written (brackets kept) plus
                          // ":port" (in decimal, no leading zeros) only when a port was written
  std::string target;     // path and query as written, "/" when the path is empty ("?q"
                          // gives "/?q"); never the fragment. Bytes >= 0x80 are
                          // percent-encoded, so it is printable ASCII throughout.
};

// Where a request for `url` goes; an error (kind kInvalidArgument, text
// "URL rejected: <reason>", "Unsupported protocol" or "No host part in the
// URL") when the URL does not parse, has no host, or its scheme is not http or
// https. The URL must be absolute ("SCHEME://HOST..."). It is refused when it
// holds a space or control character anywhere (nothing can reach the request
// line or the Host header that would split it), a host with anything but
// unreserved characters, sub-delimiters and "%XX" escapes (bytes >= 0x80 too:
// no international names), an IPv6 literal inet_pton does not read (zone ids
// included), or a port that is not a number from 1 to 65535 (an empty port
// means the default one).
Result<HttpTarget> httpTarget(std::string_view url);

// The host name of an absolute URL of any scheme without port and without the
// brackets of an IPv6 literal, in the letter case written; nullopt when it does
// not parse (by the rules of httpTarget) or has no host.
std::optional<std::string> urlHost(std::string_view url);

// The scheme of an absolute URL in lower case ("https"); nullopt when it does
// not parse (by the rules of httpTarget; any scheme is read).
std::optional<std::string> urlScheme(std::string_view url);

// Where a URL value carries user information: the text between the start of
// the authority (after "SCHEME://", after a leading "//", or at the start of a
// value written without a scheme) and the last "@" before the path, query or
// fragment. Purely textual, so it also finds the credentials of a value that
// no parser accepts (a space in a password). nullopt when there is no "@".
struct TextSpan {
  size_t pos = 0;
  size_t size = 0;
};
std::optional<TextSpan> userinfoSpan(std::string_view url);

// The user name and password of a URL's userinfo (userinfoSpan), each as
// written in the URL (still percent-encoded) and only when non-empty.
std::vector<std::string> urlCredentials(std::string_view url);

// Whether a URL's host is a loopback address: "localhost" (any letter case),
// an IPv4 address in 127.0.0.0/8, or ::1 (also written out in full or as the
// IPv4-mapped form of a 127.x address). False when the URL has no host.
bool hasLoopbackHost(std::string_view url);

// Percent-encoding of every byte outside RFC 3986's unreserved characters
// (A-Z a-z 0-9 - _ . ~), in upper- or lower-case hexadecimal:
//   queryEscape  - as in a form body or query string, a space written "+";
//   pathEscape   - as in a path segment, ":" kept as it is;
//   percentEscape - everything else escaped, space as "%20".
enum class HexCase { kUpper, kLower };
std::string queryEscape(std::string_view s, HexCase hex = HexCase::kUpper);
std::string pathEscape(std::string_view s, HexCase hex = HexCase::kUpper);
std::string percentEscape(std::string_view s, HexCase hex = HexCase::kUpper);

// `s` with each "%XX" (two hexadecimal digits, either case) replaced by its
// byte; a "%" not followed by two digits stays as it is. "+" is not a space
// here.
std::string percentDecode(std::string_view s);

}  // namespace zelko
