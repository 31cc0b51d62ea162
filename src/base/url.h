#pragma once

// URL helpers: the host a request goes to (through libcurl's URL API, so it
// is the host libcurl would contact), the user information written into a
// URL, and percent-encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// The host name of an absolute URL without port and without the brackets of an
// IPv6 literal, in the letter case written; nullopt when it does not parse or
// has no host.
std::optional<std::string> urlHost(std::string_view url);

// The scheme of an absolute URL in lower case ("https"); nullopt when it does
// not parse.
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
