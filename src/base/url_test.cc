// urlHost decides which host a credential is sent to, so look-alike URLs must
// give the host a browser would contact.

#include "base/url.h"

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
