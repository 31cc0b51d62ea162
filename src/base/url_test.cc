// urlHost decides which host a credential is sent to, so look-alike URLs must
// give the host a browser would contact; httpTarget is where the HTTP client
// connects, so it must agree with urlHost and refuse anything that could
// reach the request line or the Host header unescaped.

#include "base/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelko {
namespace {

TEST(UrlHostTest, ExtractsTheHostAsWritten) {
  struct Case {
    std::string_view url, host;
  };
  const Case kCases[] = {
      {"https://API.example.com:8443/v1", "API.example.com"},
      {"https://example.com", "example.com"},
      {"http://127.0.0.1:11434/v1/chat", "127.0.0.1"},
      {"http://[::1]:8080/x", "::1"},
      {"https://[2001:db8::1]/", "2001:db8::1"},
      {"https://user:secret@host.example/p?q=1", "host.example"},
      {"https://openrouter.ai@evil.example/", "evil.example"},
      {"https://evil.example#@openrouter.ai/", "evil.example"},
      {"https://evil.example?x=@openrouter.ai/", "evil.example"},
      {"https://openrouter.ai.evil.example/api", "openrouter.ai.evil.example"},
      {"HTTPS://Mixed.Case.Example/", "Mixed.Case.Example"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::optional<std::string> host = urlHost(c.url);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, c.host);
  }
}

TEST(UrlHostTest, GivesNothingForUrlsWithoutAHost) {
  const std::string_view kBad[] = {
      "",
      "not a url",
      "example.com/path",       // no scheme
      "//example.com/path",     // no scheme
      "http://",                // no host
      "file:///etc/passwd",     // no host
      "https://exa mple.com/",  // space in the host
      "http://[::1/",           // unclosed IPv6 literal
  };
  for (std::string_view url : kBad) {
    SCOPED_TRACE(url);
    EXPECT_EQ(urlHost(url), std::nullopt);
  }
}

TEST(UrlSchemeTest, GivesTheSchemeInLowerCaseForAnyScheme) {
  struct Case {
    std::string_view url;
    std::optional<std::string> scheme;
  };
  const Case kCases[] = {
      {"HTTPS://h.example/", "https"},
      {"Http://h.example", "http"},
      {"ftp://127.0.0.1:21", "ftp"},
      {"file:///etc/passwd", "file"},
      {"svn+ssh://h.example/r", "svn+ssh"},
      {"http://", std::nullopt},         // an http URL needs a host
      {"http://h.example/ x", std::nullopt},
      {"not a url", std::nullopt},
      {"mailto:a@b.example", std::nullopt},  // no authority
      {"1http://h.example/", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlScheme(c.url), c.scheme);
  }
}

TEST(HttpTargetTest, SplitsAnHttpUrlTheWayTheClientConnects) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    bool ipv6;
    uint16_t port;
    std::string_view authority, target;
  };
  const Case kCases[] = {
      {"http://example.com", false, "example.com", false, 80, "example.com", "/"},
      {"https://example.com", true, "example.com", false, 443, "example.com", "/"},
      {"HTTPS://Mixed.Case.Example:8443/V1/Chat", true, "Mixed.Case.Example", false, 8443,
       "Mixed.Case.Example:8443", "/V1/Chat"},
      {"hTtP://h.example:443/", false, "h.example", false, 443, "h.example:443", "/"},
      {"https://h.example:80/", true, "h.example", false, 80, "h.example:80", "/"},
      // An empty port is the default one and is not written in the Host header.
      {"http://h.example:/x", false, "h.example", false, 80, "h.example", "/x"},
      {"https://h.example:?q", true, "h.example", false, 443, "h.example", "/?q"},
      {"http://h.example:0080/x", false, "h.example", false, 80, "h.example:80", "/x"},
      {"http://h.example:1/", false, "h.example", false, 1, "h.example:1", "/"},
      {"http://h.example:65535/", false, "h.example", false, 65535, "h.example:65535", "/"},
      {"http://127.0.0.1:11434/v1/chat", false, "127.0.0.1", false, 11434, "127.0.0.1:11434",
       "/v1/chat"},
      {"http://[::1]:8080/x", false, "::1", true, 8080, "[::1]:8080", "/x"},
      {"https://[2001:DB8::1]/", true, "2001:DB8::1", true, 443, "[2001:DB8::1]", "/"},
      {"http://[::ffff:127.0.0.1]:/", false, "::ffff:127.0.0.1", true, 80, "[::ffff:127.0.0.1]",
       "/"},
      // User information is skipped, up to the last "@" of the authority.
      {"https://user:secret@host.example/p?q=1", true, "host.example", false, 443, "host.example",
       "/p?q=1"},
      {"https://a@b:c@host.example:8443/", true, "host.example", false, 8443, "host.example:8443",
       "/"},
      {"https://openrouter.ai@evil.example/", true, "evil.example", false, 443, "evil.example", "/"},
      {"http://u@[::1]/", false, "::1", true, 80, "[::1]", "/"},
      // An "@" after the authority belongs to the query or the fragment.
      {"https://evil.example?x=@openrouter.ai/", true, "evil.example", false, 443, "evil.example",
       "/?x=@openrouter.ai/"},
      {"https://evil.example#@openrouter.ai/", true, "evil.example", false, 443, "evil.example",
       "/"},
      // Path and query as written; never the fragment.
      {"https://h.example?q=1", true, "h.example", false, 443, "h.example", "/?q=1"},
      {"https://h.example?", true, "h.example", false, 443, "h.example", "/?"},
      {"https://h.example#top", true, "h.example", false, 443, "h.example", "/"},
      {"https://h.example/p?q#f?g", true, "h.example", false, 443, "h.example", "/p?q"},
      {"http://h.example//a/../b/./c", false, "h.example", false, 80, "h.example", "//a/../b/./c"},
      {"http://h.example/a%2Fb/%zz/{x}|^`\"<>[]\\?k=%20&v=a+b", false, "h.example", false, 80,
       "h.example", "/a%2Fb/%zz/{x}|^`\"<>[]\\?k=%20&v=a+b"},
      // Bytes >= 0x80 are escaped, so the request line is ASCII.
      {"http://h.example/caf\xc3\xa9?q=\xe2\x82\xac#\xff", false, "h.example", false, 80,
       "h.example", "/caf%C3%A9?q=%E2%82%AC"},
      // A host as written: sub-delimiters and escapes are neither refused nor decoded.
      {"http://a-b_c~d.e!$&'()*+,;=f/", false, "a-b_c~d.e!$&'()*+,;=f", false, 80,
       "a-b_c~d.e!$&'()*+,;=f", "/"},
      {"http://x.example%2Ecom/", false, "x.example%2Ecom", false, 80, "x.example%2Ecom", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Result<HttpTarget> got = httpTarget(c.url);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->tls, c.tls);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->ipv6, c.ipv6);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->authority, c.authority);
    EXPECT_EQ(got->target, c.target);
    // The host the configuration checks is the host contacted.
    EXPECT_EQ(urlHost(c.url), std::optional<std::string>(c.host));
  }
}

TEST(HttpTargetTest, RefusesWhatItCannotReadUnambiguously) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view url, error;  // error: the start of the message
  };
  const Case kCases[] = {
      {"", "URL rejected: not an absolute URL"},
      {"not a url", "URL rejected: a space or control character"},
      {"example.com/path", "URL rejected: not an absolute URL"},
      {"//example.com/path", "URL rejected: not an absolute URL"},
      {"127.0.0.1:8081", "URL rejected: not an absolute URL"},
      {"http:/h.example/", "URL rejected: not an absolute URL"},
      {"http:h.example", "URL rejected: not an absolute URL"},
      {"://h.example/", "URL rejected: Bad scheme"},
      {"1http://h.example/", "URL rejected: Bad scheme"},
      {"ht_tp://h.example/", "URL rejected: Bad scheme"},
      {"ftp://h.example/", "Unsupported protocol"},
      {"file:///etc/passwd", "Unsupported protocol"},
      {"https+x://h.example/", "Unsupported protocol"},
      {"http://", "No host part in the URL"},
      {"https:///path", "No host part in the URL"},
      {"https://?q", "No host part in the URL"},
      {"http://user:pw@/x", "No host part in the URL"},
      {"http://:8080/", "No host part in the URL"},
      // Nothing may split the request line or the Host header, nor hide in a
      // part that is dropped.
      {"http://h.example/a b", "URL rejected: a space or control character"},
      {"http://h.example/a\r\nHost: evil.example", "URL rejected: a space or control character"},
      {"http://h.example\r\nX: y/", "URL rejected: a space or control character"},
      {"http://h.example/\tx", "URL rejected: a space or control character"},
      {"http://h.example/\x7f", "URL rejected: a space or control character"},
      {"http://h.example/x\0y"sv, "URL rejected: a space or control character"},
      {"http://h.example/#a b", "URL rejected: a space or control character"},
      {"http://us er@h.example/", "URL rejected: a space or control character"},
      {"https://exa mple.com/", "URL rejected: a space or control character"},
      {" http://h.example/", "URL rejected: a space or control character"},
      {"http://h.example/\n", "URL rejected: a space or control character"},
      // Host names: ASCII only, escapes complete, nothing outside RFC 3986's set.
      {"http://b\xc3\xbc" "cher.example/", "URL rejected: Bad hostname (only ASCII"},
      {"http://h\x80.example/", "URL rejected: Bad hostname (only ASCII"},
      {"http://h%zz.example/", "URL rejected: Bad hostname (a \"%\""},
      {"http://h%2/", "URL rejected: Bad hostname (a \"%\""},
      {"http://h%/", "URL rejected: Bad hostname (a \"%\""},
      {"http://h<x>.example/", "URL rejected: Bad hostname"},
      {"http://h\"x/", "URL rejected: Bad hostname"},
      {"http://a\\b.example/", "URL rejected: Bad hostname"},
      {"http://h.example]/", "URL rejected: Bad hostname"},
      {"http://h{x}/", "URL rejected: Bad hostname"},
      // Browsers read "\" as "/": they would contact a.example here.
      {"https://a.example\\@b.example/", "URL rejected: Bad login part"},
      // Ports.
      {"http://h.example:0/", "URL rejected: Port number"},
      {"http://h.example:65536/", "URL rejected: Port number"},
      {"http://h.example:4294967376/", "URL rejected: Port number"},  // 2^32 + 80
      {"http://h.example:99999999999999999999999/", "URL rejected: Port number"},
      {"http://h.example:8a/", "URL rejected: Port number"},
      {"http://h.example:-1/", "URL rejected: Port number"},
      {"http://h.example:+80/", "URL rejected: Port number"},
      {"http://h.example:1:2/", "URL rejected: Port number"},
      {"http://h.example:80:/", "URL rejected: Port number"},
      {"http://::1/", "URL rejected: Port number"},
      {"http://[::1]:0/", "URL rejected: Port number"},
      {"http://[::1]:x/", "URL rejected: Port number"},
      // IPv6 literals.
      {"http://[::1/", "URL rejected: Bad IPv6 address"},
      {"http://[::1]x/", "URL rejected: Bad IPv6 address"},
      {"http://[::1]]/", "URL rejected: Bad IPv6 address"},
      {"http://[::g]/", "URL rejected: Bad IPv6 address"},
      {"http://[]/", "URL rejected: Bad IPv6 address"},
      {"http://[127.0.0.1]/", "URL rejected: Bad IPv6 address"},
      {"http://[fe80::1%25eth0]/", "URL rejected: Bad IPv6 address"},
      {"http://[v1.x]/", "URL rejected: Bad IPv6 address"},
      {"http://[[::1]]/", "URL rejected: Bad IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "URL rejected: Bad IPv6 address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.url)));
    Result<HttpTarget> got = httpTarget(c.url);
    ASSERT_FALSE(got.has_value()) << got->host;
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
    EXPECT_TRUE(got.error().is(ErrorKind::kInvalidArgument));
    // A URL that does not parse gives no host and no scheme either; one that
    // parses with another scheme may.
    if (c.error != "Unsupported protocol") {
      EXPECT_EQ(urlHost(c.url), std::nullopt);
      EXPECT_EQ(urlScheme(c.url), std::nullopt);
    }
  }
}

TEST(UrlCredentialsTest, GivesTheUserinfoPartsAsWritten) {
  struct Case {
    std::string_view url;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"https://user:s3cr%40t@host.example/v1", {"user", "s3cr%40t"}},
      {"https://sk-token@host.example/v1", {"sk-token"}},
      {"https://:only-password@host.example/", {"only-password"}},
      {"http://127.0.0.1:11434/v1", {}},
      {"https://evil.example?x=a:b@openrouter.ai/", {}},
      {"not a url", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlCredentials(c.url), c.want);
  }
}

TEST(UrlCredentialsTest, ReadsTheUserinfoOfValuesNoParserAccepts) {
  struct Case {
    std::string_view url;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"alice:pw@host/v1", {"alice", "pw"}},            // no scheme
      {"http://al ice:pa ss@h/", {"al ice", "pa ss"}},  // spaces
      {"http://a@b:c@h/", {"a@b", "c"}},                // up to the last "@"
      {"https://h/p?email=a@b.example", {}},
      {"http://[::1]:8080/", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlCredentials(c.url), c.want);
  }
}

TEST(HasLoopbackHostTest, AcceptsOnlyAddressesOfThisMachine) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8081", true},
      {"http://127.255.3.4/", true},
      {"http://localhost:8081/x", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8081", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.5:8081", false},
      {"http://0.0.0.0/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"127.0.0.1:8081", false},  // not a URL
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hasLoopbackHost(c.url), c.loopback);
  }
}

TEST(PercentEncodingTest, EscapesAllButUnreservedBytesInEachForm) {
  const std::string_view in = "a-Z_0.~ :/?#@+%\xc3\xa9";
  EXPECT_EQ(queryEscape(in), "a-Z_0.~+%3A%2F%3F%23%40%2B%25%C3%A9");
  EXPECT_EQ(pathEscape(in), "a-Z_0.~%20:%2F%3F%23%40%2B%25%C3%A9");
  EXPECT_EQ(percentEscape(in), "a-Z_0.~%20%3A%2F%3F%23%40%2B%25%C3%A9");
  EXPECT_EQ(percentEscape(in, HexCase::kLower), "a-Z_0.~%20%3a%2f%3f%23%40%2b%25%c3%a9");
  EXPECT_EQ(percentDecode(percentEscape(in)), in);
  EXPECT_EQ(percentDecode(percentEscape(in, HexCase::kLower)), in);
  // A "%" without two hexadecimal digits stays; "+" is not a space.
  EXPECT_EQ(percentDecode("100%, %4, %zz, a+b, %"), "100%, %4, %zz, a+b, %");
}

}  // namespace
}  // namespace zelko
