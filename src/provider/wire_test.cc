#include "provider/wire.h"

#include <string>

#include <gtest/gtest.h>

#include "base/redact.h"

namespace zelko::provider {
namespace {

TEST(ErrorRedactorTest, HidesTheKeyAndTheBaseUrlsCredentials) {
  struct Case {
    std::string_view key, base_url, text, want;
  };
  const Case kCases[] = {
      {"sk-12345678", "", "key sk-12345678 and sk-12345678 again",
       "key <api-key-redacted> and <api-key-redacted> again"},
      {"sk-12345678", "", "sk-12345678sk-12345678", "<api-key-redacted><api-key-redacted>"},
      {"sk-12345678", "", "nothing here", "nothing here"},
      {"", "", "an empty key changes nothing", "an empty key changes nothing"},
      {"sk-12345678", "", "", ""},
      // A key too short to be searched for leaves ordinary words alone.
      {"ollama", "http://ollama.lan:11434/v1",
       "Post \"http://ollama.lan:11434/v1/chat/completions\": Could not resolve host: ollama.lan",
       "Post \"http://ollama.lan:11434/v1/chat/completions\": Could not resolve host: ollama.lan"},
      // The request URL is the base URL plus a path: whatever follows the
      // query's credential belongs to its value.
      {"", "http://alice:pw@127.0.0.1:9/v1?key=K",
       "Post \"http://alice:pw@127.0.0.1:9/v1?key=K/chat/completions\": Couldn't connect",
       "Post \"http://****:****@127.0.0.1:9/v1?key=****\": Couldn't connect"},
      // A base URL without a scheme is still known by its whole text.
      {"", "alice:pass word@gw.lan/v1",
       "Post \"alice:pass word@gw.lan/v1/chat/completions\": URL rejected",
       "Post \"****:****@gw.lan/v1/chat/completions\": URL rejected"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorRedactor(c.key, c.base_url)(c.text), c.want);
  }
}

TEST(BodyExcerptTest, CutsAtTwoHundredCharactersNotBytes) {
  const Redactor none = errorRedactor("", "");
  std::string ascii(250, 'a');
  EXPECT_EQ(bodyExcerpt(ascii, none), ascii.substr(0, 200));
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "ж";
  EXPECT_EQ(bodyExcerpt(wide, none), wide.substr(0, 400));
  EXPECT_EQ(bodyExcerpt("short", errorRedactor("sk-12345678", "")), "short");
}

TEST(BodyExcerptTest, RedactsBeforeCuttingSoNoPieceOfTheKeyRemains) {
  const std::string key = "sk-0123456789abcdef";
  // The key starts 10 characters before the cut.
  std::string body = std::string(190, '.') + key + " trailing";
  std::string excerpt = bodyExcerpt(body, errorRedactor(key, ""));
  EXPECT_EQ(excerpt, std::string(190, '.') + "<api-key-r");
  EXPECT_EQ(excerpt.find("sk-0"), std::string::npos);
}

TEST(BodyExcerptTest, AUrlStraddlingTheCutShowsNoPieceOfItsCredentials) {
  // The user information starts before the cut and its "@" lies beyond it.
  const std::string body = std::string(180, '.') + " http://user:hunter2@gw/v1?token=abcdef";
  const std::string excerpt = bodyExcerpt(body, errorRedactor("", ""));
  EXPECT_EQ(excerpt, (std::string(180, '.') + " http://****:****@gw/v1?token=****").substr(0, 200));
}

}  // namespace
}  // namespace zelko::provider
