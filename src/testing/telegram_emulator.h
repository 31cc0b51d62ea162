#pragma once

// Test-only: the npm package telegram-test-api, an independent Telegram Bot
// API emulator, run by node on a loopback port through driver.js beside this
// file. The test plays the operator through it: a message sent here reaches
// the bot's getUpdates, and the bot's sendMessage calls come back as replies.
// This checks our wire format against code we did not write.
//
// Installed by scripts/install-deps (npm ci in src/testing/telegram_emulator).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zelko::testing {

class TelegramEmulator {
 public:
  struct Message {
    int64_t chat_id = 0;
    std::string text;
  };

  // Whether a `node` program is on PATH. Tests skip only when it is not.
  static bool nodeAvailable();
  // Why the emulator cannot run although node is there (its package is not
  // installed), or "" when it can.
  static std::string notInstalledReason();

  // Starts the emulator for `token` and waits until it serves. Throws
  // std::runtime_error when it does not start.
  explicit TelegramEmulator(const std::string& token);
  // Ends its input, which stops it, and reaps it (killing it if it lingers).
  ~TelegramEmulator();
  TelegramEmulator(const TelegramEmulator&) = delete;
  TelegramEmulator& operator=(const TelegramEmulator&) = delete;

  // The origin in front of "/bot".
  const std::string& url() const { return url_; }

  // A message from user `user_id` in chat `chat_id` to the bot.
  void send(int64_t chat_id, const std::string& text, int64_t user_id = 0,
            const std::string& chat_type = "private");
  // The bot's messages to `chat_id` that arrive until `count` have come or
  // `within` has passed (each message is returned once).
  std::vector<Message> replies(int64_t chat_id, size_t count,
                               std::chrono::milliseconds within = std::chrono::seconds(20));

 private:
  std::string command(const std::string& json, std::chrono::milliseconds within);
  std::string readLine(std::chrono::milliseconds within);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::string url_;
};

}  // namespace zelko::testing
