// The bot against telegram-test-api, a Bot API emulator from the npm registry
// that we did not write: messages from its client must reach the agent and
// the bot's replies (and approval prompts) must arrive in the right chat.

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "channel/telegram.h"
#include "testing/capture_stderr.h"
#include "testing/fake_turn_handler.h"
#include "testing/processes.h"
#include "testing/telegram_emulator.h"
#include "testing/temp_dir.h"

namespace zelko::channel {
namespace {

using testing::TelegramEmulator;

// The text part of this token is searched for in the log at the end of the second test.
constexpr char kToken[] = "4242:emulated-Token_x";

TEST(EmulatorTest, MessagesReachTheAgentAndRepliesAndApprovalsComeBack) {
  // Without node the test is skipped, not failed. With node present, notInstalledReason must be
  // empty, so a missing emulator install is a failure.
  if (!TelegramEmulator::nodeAvailable()) {
    GTEST_SKIP() << "node is not on PATH; the Bot API emulator test needs it";
  }
  ASSERT_EQ(TelegramEmulator::notInstalledReason(), "");
  TelegramEmulator emulator(kToken);

  testing::FakeTurnHandler agent([](const Context&, std::string_view session, std::string_view text,
                                    policy::Approver* approver) -> Result<std::string> {
    if (text == "run ls") {
      return approver->Approve("exec", "ls -la").approved() ? "ran ls" : "denied";
    }
    return std::string(session) + " said: " + std::string(text);
  });
  config::TelegramConfig cfg;
  cfg.Enabled = true;
  cfg.BotToken = kToken;
  // Only chats 7 and 8 may talk to the bot.
  cfg.AllowedChatIDs = {7, 8};
  TelegramOptions options;
  options.api_base = emulator.url();
  testing::TempDir dir;
  auto bot = Telegram::New(cfg, agent, dir.path(), options);
  Context ctx;
  // Run goes on its own thread so the test can drive the emulator. Cancelling ctx ends it, and Run
  // then reports an error of kind kCanceled.
  auto run = std::async(std::launch::async, [&] { return bot->Run(ctx); });

  emulator.send(7, "hello there");
  auto replies = emulator.replies(7, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].chat_id, 7);
  // The session handed to the agent is "telegram:" followed by the chat id.
  EXPECT_EQ(replies[0].text, "telegram:7 said: hello there");

  // A long multi-byte reply arrives in pieces that join up to the whole.
  std::string long_text;
  // 1500 repeats of "ü€" make 7500 bytes, or 3000 characters.
  for (int i = 0; i < 1500; ++i) long_text += "ü€";
  emulator.send(8, long_text);
  // With the reply's prefix, this text comes back as exactly two messages, which must join byte
  // for byte into the whole reply.
  replies = emulator.replies(8, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text + replies[1].text, "telegram:8 said: " + long_text);

  emulator.send(7, "run ls");
  replies = emulator.replies(7, 1);
  ASSERT_EQ(replies.size(), 1u);
  std::smatch m;
  // The approval prompt names a code of 8 hex digits. It is captured so the reply can echo it back
  // exactly.
  ASSERT_TRUE(std::regex_search(replies[0].text, m, std::regex("Reply exactly:  yes ([0-9a-f]{8})")))
      << replies[0].text;
  emulator.send(7, "yes " + std::string(m[1]));
  replies = emulator.replies(7, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "ran ls");

  ctx.cancel();
  EXPECT_TRUE(run.get().error().is(ErrorKind::kCanceled));
}

// The emulator refuses the typing indicator. The turn must still complete, and its reply must
// still arrive.
TEST(EmulatorTest, TheEmulatorsRefusalOfTypingLeavesTheTurnAndItsReplyAlone) {
  if (!TelegramEmulator::nodeAvailable()) {
    GTEST_SKIP() << "node is not on PATH; the Bot API emulator test needs it";
  }
  ASSERT_EQ(TelegramEmulator::notInstalledReason(), "");
  TelegramEmulator emulator(kToken);
  testing::CaptureStderr log;
  // The turn lasts until the emulator has refused "typing" and the refusal
  // has been logged.
  testing::FakeTurnHandler agent([&](const Context&, std::string_view, std::string_view,
                                     policy::Approver*) -> Result<std::string> {
    // The turn is held until the refusal has been logged, so the refusal surely happens while the
    // turn is running.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return log.text().find("typing indicator for chat 7") != std::string::npos; }));
    return "still answered";
  });
  config::TelegramConfig cfg;
  cfg.Enabled = true;
  cfg.BotToken = kToken;
  cfg.AllowedChatIDs = {7};
  TelegramOptions options;
  options.api_base = emulator.url();
  // A 1 ms interval means the indicator would be due many times during the turn.
  options.typing_interval = std::chrono::milliseconds(1);
  testing::TempDir dir;
  auto bot = Telegram::New(cfg, agent, dir.path(), options);
  Context ctx;
  auto run = std::async(std::launch::async, [&] { return bot->Run(ctx); });

  emulator.send(7, "hello");
  auto replies = emulator.replies(7, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "still answered");
  ctx.cancel();
  EXPECT_TRUE(run.get().error().is(ErrorKind::kCanceled));
  const std::string text = log.text();
  // Finding the text first and last at the same place means the refusal was logged only once,
  // despite the short interval.
  EXPECT_EQ(text.find("typing indicator"), text.rfind("typing indicator")) << text;
  // The token's text must never appear in the log.
  EXPECT_EQ(text.find("emulated-Token"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelko::channel
