// Masking must hide every credential a URL can carry, wherever the URL is
// quoted, and must leave every other byte alone: a report that mangles the
// words around a short secret is as wrong as one that shows a long one.

#include "base/redact.h"

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/context.h"

namespace zelko {
namespace {

struct Case {
  std::string_view in, want;
};

TEST(MaskSecretTest, HidesShortSecretsWhollyAndShowsFourBytesAtEachEndOfLongOnes) {
  const Case kCases[] = {
      {"", "****"},
      {"a", "****"},
      {"12345678", "****"},  // 8 bytes: still hidden whole
      {"123456789", "1234…6789"},
      {"sk-ant-api03-abcdefghijklmnop", "sk-a…mnop"},
      {"123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11", "1234…ew11"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskSecret(c.in), c.want);
  }
}

TEST(IsCredentialParamTest, KnowsCredentialNamesInAnySpelling) {
  const std::string_view kCredentials[] = {
      "key",        "token",         "secret",     "password",  "passwd",    "pwd",
      "sig",        "auth",          "code",       "jwt",       "sessionid", "session_id",
      "passphrase", "authorization", "auth_token", "secret_key"};
  const std::string_view kSpellings[] = {"KEY",
                                         "api_key",
                                         "apiKey",
                                         "Api-Key",
                                         "x-api-key",
                                         "%6Bey",
                                         "ke%79",
                                         "access_token",
                                         "Access-Token",
                                         "refresh_token",
                                         "client_secret",
                                         "subscription-key",
                                         "X-Amz-Signature",
                                         "X-Amz-Credential"};

  for (std::span<const std::string_view> names : {std::span<const std::string_view>(kCredentials),
                                                  std::span<const std::string_view>(kSpellings)}) {
    for (std::string_view name : names) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(isCredentialParam(name));
    }
  }
  const std::string_view kOrdinary[] = {"model",  "stream",     "keyword", "q",
                                        "format", "limit",      "user",    "id",
                                        "",       "tokens_max", "author",  "max_tokens"};
  for (std::string_view name : kOrdinary) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isCredentialParam(name));
  }
}

TEST(MaskURLTest, MasksUserinfoAndCredentialParametersByTheirPlace) {
  const Case kCases[] = {
      {"http://alice:PASS@host/v1?key=K", "http://****:****@host/v1?key=****"},
      {"https://sk-token@host.example/v1", "https://****@host.example/v1"},
      {"https://:only-password@host.example/", "https://****:****@host.example/"},
      {"http://a@b:c@host/", "http://****:****@host/"},  // the last "@" ends the userinfo
      {"http://al%69ce:p%40ss@h/", "http://****:****@h/"},
      // Without a scheme, the value starts with its authority.
      {"alice:pw@host:8080/v1", "****:****@host:8080/v1"},
      {"//u:p@h/x", "//****:****@h/x"},
      // IPv6 literals: their colons are not a password.
      {"http://[::1]:11434/v1", "http://[::1]:11434/v1"},
      {"http://u:p@[2001:db8::1]:8443/v1?token=abc",
       "http://****:****@[2001:db8::1]:8443/v1?token=****"},
      // Query parameters in any case and spelling; the others stay.
      {"https://h/v1?API_KEY=x&model=m&Access-Token=y",
       "https://h/v1?API_KEY=****&model=m&Access-Token=****"},
      {"https://h/v1?%6Bey=abc&stream=true", "https://h/v1?%6Bey=****&stream=true"},
      {"https://h/v1?key=&x=1", "https://h/v1?key=&x=1"},  // nothing to hide
      {"https://s3.example/o?X-Amz-Credential=AK%2F1&X-Amz-Signature=f00&v=2",
       "https://s3.example/o?X-Amz-Credential=****&X-Amz-Signature=****&v=2"},
      // Fragments end a query value and can carry credentials of their own.
      {"https://h/v1?key=abc#frag", "https://h/v1?key=****#frag"},
      {"https://h/cb#access_token=abc&state=x", "https://h/cb#access_token=****&state=x"},
      // An "@" after the authority is not userinfo.
      {"https://h/p?email=a@b.example", "https://h/p?email=a@b.example"},
      {"https://h/@user", "https://h/@user"},
      {"https://evil.example?x=a:b@openrouter.ai/", "https://evil.example?x=a:b@openrouter.ai/"},
      // A value no parser accepts is still masked.
      {"http://al ice:pa ss@h/v1", "http://****:****@h/v1"},
      // Nothing to hide: every byte stays.
      {"http://ollama.lan:11434/v1", "http://ollama.lan:11434/v1"},
      {"https://api.anthropic.com", "https://api.anthropic.com"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskURL(c.in), c.want);
  }
}

TEST(MaskURLsInTest, MasksTheUrlsQuotedInFreeText) {
  const Case kCases[] = {
      {"Post \"http://alice:PASS@127.0.0.1:1/v1?key=K/chat/completions\": Failed to connect to "
       "127.0.0.1 port 1",
       "Post \"http://****:****@127.0.0.1:1/v1?key=****\": Failed to connect to 127.0.0.1 port 1"},
      {"see <https://u:p@h/x> and https://h/?token=t.",
       "see <https://****:****@h/x> and https://h/?token=****"},
      {"two: http://a:b@x/ http://c@y/?sig=z&k=v",
       "two: http://****:****@x/ http://****@y/?sig=****&k=v"},
      // A server echoing the request's path and query.
      {"Cannot POST /v1?key=K/chat/completions", "Cannot POST /v1?key=****"},
      // Not URLs: an e-mail address, a time, words.
      {"mail bob@example.com at 12:30", "mail bob@example.com at 12:30"},
      {"Could not resolve host: ollama", "Could not resolve host: ollama"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskURLsIn(c.in), c.want);
  }
}

TEST(RedactorTest, ScrubsOnlySecretsOfAtLeastEightBytes) {
  Redactor redact = Redactor::ForErrors();
  redact.hideSecret("ollama", "<key>").hideSecret("ul", "<user>").hideSecret("hunter22", "<pw>");
  const Case kCases[] = {
      // Short secrets leave the words they occur in alone.
      {"http://ollama.lan:11434/v1: Could not resolve host",
       "http://ollama.lan:11434/v1: Could not resolve host"},
      // A long one is hidden wherever it occurs, inside another word too.
      {"pw hunter22, again xhunter22y", "pw <pw>, again x<pw>y"},
      {"hunter22hunter22", "<pw><pw>"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact(c.in), c.want);
  }
}

TEST(RedactorTest, FindsTheSecretsPercentEncodedForms) {
  const std::string secret = "p@ss word!:x/y";
  Redactor redact = Redactor::SecretsOnly();
  redact.hideSecret(secret, "<s>");
  const Case kCases[] = {
      {"p@ss word!:x/y", "<s>"},
      {"q=p%40ss+word%21%3Ax%2Fy", "q=<s>"},  // query form
      {"/p%40ss%20word%21:x%2Fy/", "/<s>/"},  // path form
      {"p%40ss%20word%21%3Ax%2Fy", "<s>"},    // everything escaped
      {"p%40ss%20word%21%3ax%2fy", "<s>"},    // lower-case hex
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact(c.in), c.want);
  }
}

TEST(RedactorTest, HidesASecretThatContainsAnotherWhole) {
  // Replacing the shorter one first would leave the longer one's tail behind.
  Redactor redact = Redactor::SecretsOnly();
  redact.hideSecret("abcdefghij", "<short>").hideSecret("abcdefghij-and-more-0000", "<long>");
  EXPECT_EQ(redact("x abcdefghij-and-more-0000 y abcdefghij"), "x <long> y <short>");
}

TEST(RedactorTest, NeverSearchesAReplacementAgain) {
  Redactor redact = Redactor::SecretsOnly();
  redact.hideSecret("********", "****").hideSecret("<masked>", "<masked><masked>");
  EXPECT_EQ(redact("a************b <masked>"), "a********b <masked><masked>");
}

TEST(RedactorTest, SecretsOnlyLeavesUrlsAsTheyAre) {
  Redactor redact = Redactor::SecretsOnly();
  redact.hideSecret("123456:bot-token-xyz", "<bot-token-redacted>");
  EXPECT_EQ(redact("fetch https://u:p@h/?key=abc for 123456:bot-token-xyz"),
            "fetch https://u:p@h/?key=abc for <bot-token-redacted>");
}

TEST(RedactorTest, HideURLCoversAConfiguredValueWhereverItIsQuoted) {
  Redactor redact = Redactor::ForErrors();
  redact.hideURL("alice:pass word@gw.lan/v1?key=K")
      .hideURL("https://proxyuser:proxy-pass-DDDD@gw.example/?token=tok-long-EEEE")
      .hideURL("https://u:p@h.example/v1?k=sk-live-0123456789")
      .hideSecret("sk-live-0123456789", "<key>");
  const Case kCases[] = {
      // No scheme and a space: a text scan could not find it; the value can.
      {"Post \"alice:pass word@gw.lan/v1?key=K/chat/completions\": bad URL",
       "Post \"****:****@gw.lan/v1?key=****\": bad URL"},
      // Its parts, when long enough, wherever they are echoed.
      {"proxy said: user proxyuser, password proxy-pass-DDDD",
       "proxy said: user ****, password ****"},
      {"no: tok-long-EEEE", "no: ****"},
      // Short parts are not searched for.
      {"Key K and alice", "Key K and alice"},
      // A secret under an ordinary parameter name is still hidden by value.
      {"https://u:p@h.example/v1?k=sk-live-0123456789", "https://****:****@h.example/v1?k=<key>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact(c.in), c.want);
  }
}

TEST(RedactorTest, RedactErrorKeepsCleanErrorsAndRebuildsLeakingOnesWithoutTheirCause) {
  Redactor redact = Redactor::ForErrors();
  redact.hideSecret("sk-secret-1", "<api-key-redacted>");

  Error clean = Error::wrap(canceledError(), "POST {}", "\"http://host/v1\"");
  Error kept = redact.redactError(clean);
  EXPECT_EQ(kept.message(), clean.message());
  ASSERT_NE(kept.cause(), nullptr);

  Error leaking = Error::wrap(canceledError(), "POST {}", "\"http://host/sk-secret-1\"");
  Error redacted = redact.redactError(leaking);
  EXPECT_EQ(redacted.message(), "POST \"http://host/<api-key-redacted>\": context canceled");
  EXPECT_EQ(redacted.cause(), nullptr);
  EXPECT_TRUE(redacted.is(ErrorKind::kCanceled));

  // A URL credential is caught by its place, and one hidden only in a
  // wrapped cause is caught too.
  Error url = Error::wrap(canceledError(), "POST {}", "\"http://u:p@host/v1\"");
  EXPECT_EQ(redact.redactError(url).message(),
            "POST \"http://****:****@host/v1\": context canceled");
  Error hidden = Error::wrapWithText(Error("token sk-secret-1 rejected"), "request failed");
  Error cleaned = redact.redactError(hidden);
  EXPECT_EQ(cleaned.message(), "request failed");
  EXPECT_EQ(cleaned.cause(), nullptr);
}

}  // namespace
}  // namespace zelko
