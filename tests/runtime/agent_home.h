#pragma once

// A temporary HOME with a configuration for the built binary, shared by the
// tests of how `chat` and `run` behave as processes: stops, signals, the
// commands they start, and two of them on one data directory. The provider
// is a loopback fake; the bot's Bot API is a loopback fake too.

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/fake_bot_api.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko::testing {

inline constexpr char kTestApiKey[] = "sk-ant-test-RUNTIME-0123456789";
inline constexpr char kTestBotToken[] = "123456789:AAH-runtime_TEST_token";

class AgentHome : public ::testing::Test {
 protected:
  AgentHome() : api_(kTestBotToken) {}

  // Writes the configuration: `settings` are merged over a base with the
  // exec policy "allow", no meter, no caps, and the bot enabled for chat 7.
  void writeConfig(const Json& settings) const {
    Json cfg = {{"data_dir", dataDir()},
                {"agent", {{"workspace_dir", home_.file("ws")}, {"system_prompt", "Test."}}},
                {"limits", {{"show_meter", false}, {"daily_usd", 0}}},
                {"policy", {{"exec_mode", "allow"}}},
                {"telegram", {{"enabled", true}, {"allowed_chat_ids", Json::array({7})}}}};
    cfg.merge_patch(settings);
    home_.write(".zelko/config.json", cfg.dump(), 0600);
  }
  // The configuration with the Anthropic provider at `url`.
  void writeAnthropicConfig(const std::string& url, const Json& settings = Json::object()) const {
    Json merged = {{"anthropic", {{"base_url", url}}}};
    merged.merge_patch(settings);
    writeConfig(merged);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"ZELKO_ANTHROPIC_API_KEY", kTestApiKey},
            {"ZELKO_TELEGRAM_BOT_TOKEN", kTestBotToken},
            {"ZELKO_TELEGRAM_API_BASE", api_.url()}};
  }

  // The command line that runs `zelko args...`, as the unprivileged user
  // 65534 when `unprivileged` (the HOME is handed over to that user first).
  std::vector<std::string> zelkoArgv(const std::vector<std::string>& args,
                                     bool unprivileged = false) const {
    std::vector<std::string> argv;
    if (unprivileged) {
      for (const std::string& path :
           {std::string(), std::string("/.zelko"), std::string("/.zelko/config.json")}) {
        EXPECT_EQ(::chown((home_.path() + path).c_str(), 65534, 65534), 0) << path;
      }
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(zelkoBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string dataDir() const { return home_.file(".zelko"); }

  // The records of a session file, each line parsed.
  std::vector<Json> records(const std::string& session_file) const {
    std::vector<Json> out;
    auto text = readFile(dataDir() + "/sessions/" + session_file);
    EXPECT_TRUE(text.has_value()) << session_file;
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "a torn last line in " << session_file;
      if (nl == std::string::npos) break;
      out.push_back(Json::parse(text->substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  // The records of `kind` in a session file.
  std::vector<Json> recordsOf(const std::string& session_file, const std::string& kind) const {
    std::vector<Json> out;
    for (Json& r : records(session_file)) {
      if (r.at("kind") == kind) out.push_back(std::move(r));
    }
    return out;
  }

  RunResult verify() const { return runZelko({"verify"}, withEnv(env())); }

  TempDir home_;
  FakeBotApi api_;
};

// The last line of a log on standard error, without its date-time prefix.
inline std::string lastLogLine(const std::string& err) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  return line.size() >= 20 ? line.substr(20) : line;
}

}  // namespace zelko::testing
