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

}  // namespace
}  // namespace zelko
