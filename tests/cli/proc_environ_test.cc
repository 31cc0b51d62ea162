// Credentials exported to zelko must not stay where /proc shows a process's
// start-up environment: /proc/PID/environ, or the same bytes through
// /proc/PID/mem. Root may read those of any process; the checks read them
// from outside a running zelko, as root and as the same unprivileged user.
// `chat` is the long-running case (and is not dumpable, so only root gets
// to look); `doctor` is dumpable, so its own user can read it too, and it
// waits on a loopback port that never answers while the test looks.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/pty_session.h"
#include "testing/run_binary.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace zelko {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every credential variable, with a value found nowhere else.
const std::map<std::string, std::string> kSecrets = {
    {"ZELKO_ANTHROPIC_API_KEY", "sk-ant-api03-environ-probe-1a1a1a1a"},
    {"ANTHROPIC_API_KEY", "sk-ant-api03-environ-probe-2b2b2b2b"},
    {"ZELKO_OPENAI_COMPAT_API_KEY", "sk-proj-environ-probe-3c3c3c3c"},
    {"OPENROUTER_API_KEY", "sk-or-v1-environ-probe-4d4d4d4d"},
    {"ZELKO_TELEGRAM_BOT_TOKEN", "123456:environ-probe-token-5e5e5e5e"},
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bytes of the start-up environment block through /proc/PID/mem: from
// env_start to env_end, fields 50 and 51 of /proc/PID/stat.
std::string environBlockFromMem(pid_t pid) {
  const std::string stat = readAll(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> rest;
  for (std::string f; fields >> f;) rest.push_back(f);
  // rest[0] is field 3 (the state).
  if (rest.size() < 49) {
    ADD_FAILURE() << "short /proc/" << pid << "/stat: " << stat;
    return "";
  }
  const uint64_t start = std::stoull(rest[47]);
  const uint64_t end = std::stoull(rest[48]);
  UniqueFd mem(::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem || end <= start) {
    ADD_FAILURE() << "cannot read the environment of " << pid << " through its memory";
    return "";
  }
  std::string block(end - start, '\0');
  const ssize_t n = ::pread(mem.get(), block.data(), block.size(), static_cast<off_t>(start));
  EXPECT_EQ(n, static_cast<ssize_t>(block.size()));
  return block;
}

void expectNoSecret(const std::string& text, std::string_view what) {
  for (const auto& [name, secret] : kSecrets) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << name << " in " << what;
  }
}

class ProcEnvironTest : public ::testing::Test {
 protected:
  // A configuration for the Anthropic provider at `base_url`; every
  // credential comes from the environment.
  void writeConfig(const std::string& base_url) {
    home_.write(".zelko/config.json",
                Json{{"anthropic", {{"base_url", base_url}}},
                     {"agent", {{"workspace_dir", home_.file("ws")}}}}
                    .dump(),
                0600);
  }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = kSecrets;
    e["HOME"] = home_.path();
    return e;
  }

  testing::TempDir home_;
};

TEST_F(ProcEnvironTest, ARunningChatShowsRootNoCredential) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may look into a chat, which is not dumpable";
  }
  writeConfig("http://127.0.0.1:1");
  struct Case {
    std::string user;
    bool as_nobody;
  };
  std::vector<Case> cases = {{"root", false}};
  if (testing::canRunAsNobody()) cases.push_back({"uid 65534", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> argv = {testing::zelkoBinary(), "chat"};
    if (c.as_nobody) {
      testing::chownTree(home_.path(), testing::kNobody);
      argv = testing::asNobody(argv);
    }
    testing::PtySession chat(argv, env());
    ASSERT_TRUE(chat.waitFor("> ")) << chat.output();
    const std::string environ = readAll(fmt::format("/proc/{}/environ", chat.pid()));
    EXPECT_THAT(environ, HasSubstr("HOME=" + home_.path()));  // the read itself works
    expectNoSecret(environ, "/proc/PID/environ");
    expectNoSecret(environBlockFromMem(chat.pid()), "the environment block in /proc/PID/mem");
    expectNoSecret(readAll(fmt::format("/proc/{}/cmdline", chat.pid())), "/proc/PID/cmdline");
    chat.endInput();
    EXPECT_EQ(chat.wait(), 0) << chat.output();
  }
}

// The values are gone from every command's start-up environment, not only
// from the agent's; getenv still finds them, or doctor would not see a key.
TEST_F(ProcEnvironTest, ADoctorWaitingOnTheNetworkShowsItsOwnUserNoCredential) {
  int port = 0;
  UniqueFd listener(testing::listenOnLoopback(4, port));
  writeConfig(fmt::format("http://127.0.0.1:{}", port));
  std::vector<std::string> argv = {testing::zelkoBinary(), "doctor"};
  std::vector<std::string> reader = {"cat"};
  if (testing::canRunAsNobody()) {
    testing::chownTree(home_.path(), testing::kNobody);
    argv = testing::asNobody(argv);
    reader = testing::asNobody(reader);
  } else if (::geteuid() == 0) {
    std::cout << "setpriv is missing: doctor and its reader both run as root\n";
  }
  testing::ChildProcess doctor(argv, testing::withEnv(env()));
  // The probe's connection waiting in the backlog: by then main has long
  // run, and doctor waits for an answer that never comes.
  pollfd pending{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 30'000), 1) << "doctor never connected";

  reader.push_back(fmt::format("/proc/{}/environ", doctor.pid()));
  const testing::RunResult read = testing::runProgram(reader, {});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_THAT(read.out, HasSubstr("HOME=" + home_.path()));
  expectNoSecret(read.out, "/proc/PID/environ");

  // Hanging up on the probe lets doctor finish its report at once.
  ::close(::accept(listener.get(), nullptr, nullptr));
  const testing::RunResult r = doctor.finish();
  // The report saw the key through getenv (masked, as always).
  EXPECT_THAT(r.out, HasSubstr("anthropic key present (sk-a…1a1a)")) << r.out << r.err;
}

}  // namespace
}  // namespace zelko
