// Two zelko processes on one data directory at once, through the built
// binary: two chats on one session keep its chain whole, and the spend of
// processes recording at the same time adds up in ledger.json.

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/agent_home.h"
#include "testing/provider_replies.h"
#include "testing/scripted_server.h"

namespace zelko {
namespace {

using testing::RunResult;
using testing::ScriptedServer;

constexpr int kMessages = 25;

class TwoProcessesTest : public testing::AgentHome {
 protected:
  // Runs two chats at once on the same HOME (so on one data directory and
  // the one session cli:local), each with kMessages messages.
  std::vector<RunResult> twoChats() const {
    std::vector<RunResult> results(2);
    std::vector<std::thread> chats;
    for (int p = 0; p < 2; ++p) {
      chats.emplace_back([this, p, &results] {
        testing::RunOptions options = testing::withEnv(env());
        for (int i = 0; i < kMessages; ++i) {
          options.stdin_data +=
              "process " + std::to_string(p) + " says " + std::to_string(i) + "\n";
        }
        results[p] = testing::runZelko({"chat"}, options);
      });
    }
    for (std::thread& t : chats) t.join();
    return results;
  }
};

TEST_F(TwoProcessesTest, TwoChatsOnOneSessionKeepItsChainWhole) {
  ScriptedServer provider{testing::anthropicText("ok")};
  writeAnthropicConfig(provider.url());
  for (const RunResult& r : twoChats()) ASSERT_EQ(r.exit_code, 0) << r.err;

  // Every turn of both wrote its five records, numbered without a gap or a
  // repeat and chained in file order.
  std::vector<Json> written = records("cli:local.jsonl");
  ASSERT_EQ(written.size(), 2u * kMessages * 5);
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(written[i].at("seq"), i + 1) << written[i];
  }
  RunResult verified = verify();
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST_F(TwoProcessesTest, SpendOfTwoProcessesAtOnceAddsUp) {
  // Each call reports 12 input and 7 output tokens.
  ScriptedServer provider{testing::anthropicText("ok", 12, 7)};
  writeAnthropicConfig(provider.url());
  for (const RunResult& r : twoChats()) ASSERT_EQ(r.exit_code, 0) << r.err;

  ASSERT_EQ(provider.count(), 2u * kMessages);
  Json ledger = Json::parse(readFile(dataDir() + "/ledger.json").value_or("null"));
  EXPECT_EQ(ledger.at("tokens"), 2 * kMessages * 19) << ledger;
  struct stat st {};
  ASSERT_EQ(::stat((dataDir() + "/ledger.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zelko
