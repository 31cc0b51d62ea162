#include "doctor/secrets.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelko::doctor {
namespace {

TEST(MaskTest, HidesShortSecretsWhollyAndShowsFourBytesAtEachEndOfLongOnes) {
  struct Case {
    std::string_view secret, want;
  };
  const Case kCases[] = {
      {"", "****"},
      {"a", "****"},
      {"12345678", "****"},  // 8 bytes: still hidden whole
      {"123456789", "1234…6789"},
      {"sk-ant-api03-abcdefghijklmnop", "sk-a…mnop"},
      {"123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11", "1234…ew11"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(mask(c.secret), c.want);
  }
}

TEST(SecretScrubberTest, ReplacesEveryOccurrenceOfEachSecretByItsMask) {
  const SecretScrubber scrub({"sk-live-0123456789", "", "short"});
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"nothing secret here", "nothing secret here"},
      {"Get \"https://h/v1?key=sk-live-0123456789\": refused",
       "Get \"https://h/v1?key=sk-l…6789\": refused"},
      {"sk-live-0123456789sk-live-0123456789", "sk-l…6789sk-l…6789"},
      {"a short one", "a **** one"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub(c.text), c.want);
  }
}

TEST(SecretScrubberTest, HidesASecretThatContainsAnotherWhole) {
  // Replacing the shorter one first would leave the longer one's tail behind.
  const SecretScrubber scrub({"abcdefghij", "abcdefghij-and-more-0000"});
  EXPECT_EQ(scrub("x abcdefghij-and-more-0000 y"), "x abcd…0000 y");
}

TEST(SecretScrubberTest, ASecretMadeOfAsterisksDoesNotLoop) {
  const SecretScrubber scrub({"**"});
  EXPECT_EQ(scrub("a**b"), "a****b");
}

TEST(SecretScrubberTest, ForConfigCoversKeysTokenAndUrlCredentials) {
  config::Config cfg;
  cfg.Anthropic.APIKey = "sk-ant-api03-AAAAAAAAAAAA";
  cfg.OpenAI.APIKey = "sk-or-v1-BBBBBBBBBBBB";
  cfg.Telegram.BotToken = "123456:CCCCCCCCCCCCCCCC";
  cfg.Anthropic.BaseURL = "https://proxyuser:proxy-pass-DDDD@gw.example/";
  cfg.OpenAI.BaseURL = "https://EEEEEEEEEEEE@llm.example/v1";
  const SecretScrubber scrub = SecretScrubber::ForConfig(cfg);
  const std::string text =
      "sk-ant-api03-AAAAAAAAAAAA sk-or-v1-BBBBBBBBBBBB 123456:CCCCCCCCCCCCCCCC "
      "https://proxyuser:proxy-pass-DDDD@gw.example/ https://EEEEEEEEEEEE@llm.example/v1";
  EXPECT_EQ(scrub(text),
            "sk-a…AAAA sk-o…BBBB 1234…CCCC https://prox…user:prox…DDDD@gw.example/ "
            "https://EEEE…EEEE@llm.example/v1");
}

}  // namespace
}  // namespace zelko::doctor
