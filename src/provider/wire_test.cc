#include "provider/wire.h"

#include <string>

#include <gtest/gtest.h>

#include "base/context.h"

namespace zelko::provider {
namespace {

TEST(RedactSecretTest, ReplacesEveryOccurrence) {
  struct Case {
    std::string_view text, secret, want;
  };
  const Case kCases[] = {
      {"key sk-1 and sk-1 again", "sk-1", "key <api-key-redacted> and <api-key-redacted> again"},
      {"sk-1sk-1", "sk-1", "<api-key-redacted><api-key-redacted>"},
      {"nothing here", "sk-1", "nothing here"},
      {"an empty secret changes nothing", "", "an empty secret changes nothing"},
      {"", "sk-1", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactSecret(c.text, c.secret), c.want);
  }
}

TEST(RedactErrorTest, KeepsCleanErrorsAndRebuildsLeakingOnesWithoutTheirCause) {
  Error clean = Error::wrap(canceledError(), "POST {}", "\"http://host/v1\"");
  Error kept = redactError(clean, "sk-secret");
  EXPECT_EQ(kept.message(), clean.message());
  ASSERT_NE(kept.cause(), nullptr);

  Error leaking = Error::wrap(canceledError(), "POST {}", "\"http://host/sk-secret\"");
  Error redacted = redactError(leaking, "sk-secret");
  EXPECT_EQ(redacted.message(), "POST \"http://host/<api-key-redacted>\": context canceled");
  EXPECT_EQ(redacted.cause(), nullptr);
  EXPECT_TRUE(redacted.is(ErrorKind::kCanceled));

  // A secret hidden only in a wrapped cause is caught too.
  Error hidden = Error::wrapWithText(Error("token sk-secret rejected"), "request failed");
  Error cleaned = redactError(hidden, "sk-secret");
  EXPECT_EQ(cleaned.message(), "request failed");
  EXPECT_EQ(cleaned.cause(), nullptr);
}

TEST(BodyExcerptTest, CutsAtTwoHundredCharactersNotBytes) {
  std::string ascii(250, 'a');
  EXPECT_EQ(bodyExcerpt(ascii, ""), ascii.substr(0, 200));
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "ж";
  EXPECT_EQ(bodyExcerpt(wide, ""), wide.substr(0, 400));
  EXPECT_EQ(bodyExcerpt("short", "sk-1"), "short");
}

TEST(BodyExcerptTest, RedactsBeforeCuttingSoNoPieceOfTheKeyRemains) {
  const std::string key = "sk-0123456789abcdef";
  // The key starts 10 characters before the cut.
  std::string body = std::string(190, '.') + key + " trailing";
  std::string excerpt = bodyExcerpt(body, key);
  EXPECT_EQ(excerpt, std::string(190, '.') + "<api-key-r");
  EXPECT_EQ(excerpt.find("sk-0"), std::string::npos);
}

}  // namespace
}  // namespace zelko::provider
