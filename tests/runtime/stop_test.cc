// How `chat` and `run` stop: every termination signal (Ctrl-C, SIGTERM, a
// closed terminal, Ctrl-\) ends them cleanly with status 0, however many
// arrive; a command running at the stop is killed with everything it started
// and recorded as cancelled; and a command never outlives zelko, even when
// zelko itself is killed outright.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/agent_home.h"
#include "testing/processes.h"
#include "testing/provider_replies.h"
#include "testing/pty_session.h"
#include "testing/scripted_server.h"

namespace zelko {
namespace {

using testing::ChildProcess;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RunResult;
using testing::ScriptedServer;

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::string_view kCancelledMarker =
    "\n[the turn was cancelled: the command's process group was killed]";

// A sleep of a length no other test uses (the test process's id is in it),
// so that its processes can be found, and must be gone, by command line.
class UniqueSleep {
 public:
  UniqueSleep() {
    static std::atomic<int> n{0};
    seconds_ = fmt::format("4{}{:03}", ::getpid(), n++);
  }
  ~UniqueSleep() { testing::killAll(argv()); }  // whatever a failed test left
  std::vector<std::string> argv() const { return {"sleep", seconds_}; }
  std::string command() const { return "sleep " + seconds_; }
  bool running() const { return !testing::processesRunning(argv()).empty(); }

 private:
  std::string seconds_;
};

// Sends the termination signals in turn to a process as fast as it can, from
// a thread of its own, until the process has ended. Signals go through a
// pidfd, so none can reach another process that takes the id later.
class SignalStorm {
 public:
  explicit SignalStorm(pid_t pid)
      : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))),
        thread_([this] { storm(); }) {}
  ~SignalStorm() {
    thread_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  size_t sent() const { return sent_; }

 private:
  void storm() {
    for (size_t i = 0;; ++i) {
      const int sig = kTerminationSignals[i % std::size(kTerminationSignals)];
      if (::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0U) != 0) return;
      ++sent_;
      pollfd exited{pidfd_, POLLIN, 0};
      if (::poll(&exited, 1, 0) != 0) return;
    }
  }

  int pidfd_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

enum class Channel { kChat, kRun };

std::string channelName(Channel c) { return c == Channel::kChat ? "chat" : "run"; }

// A running `chat` (on a pseudo-terminal, where it reads its messages) or
// `run` (with pipes).
class RunningAgent {
 public:
  RunningAgent(std::unique_ptr<testing::PtySession> pty, std::unique_ptr<ChildProcess> process)
      : pty_(std::move(pty)), process_(std::move(process)) {}
  pid_t pid() const { return pty_ ? pty_->pid() : process_->pid(); }
  // Waits for the end; a chat's terminal output is in `out`.
  RunResult finish() {
    if (process_) return process_->finish();
    RunResult r;
    r.exit_code = pty_->wait();
    r.timed_out = r.exit_code < 0;
    r.out = pty_->output();
    return r;
  }

 private:
  std::unique_ptr<testing::PtySession> pty_;
  std::unique_ptr<ChildProcess> process_;
};

class StopTest : public testing::AgentHome {
 protected:
  // Starts `chat` and types one message, or starts `run` with one message
  // from chat 7 waiting at the Bot API.
  std::unique_ptr<RunningAgent> startWithMessage(Channel channel, bool unprivileged = false) {
    const std::vector<std::string> argv = zelkoArgv({channelName(channel)}, unprivileged);
    if (channel == Channel::kChat) {
      auto environment = env();
      environment["TERM"] = "dumb";
      auto pty = std::make_unique<testing::PtySession>(argv, environment);
      EXPECT_TRUE(pty->waitFor("> "));
      pty->type("go\n");
      return std::make_unique<RunningAgent>(std::move(pty), nullptr);
    }
    api_.addMessage(1, 7, "go", 5);
    return std::make_unique<RunningAgent>(
        nullptr, std::make_unique<ChildProcess>(argv, testing::withEnv(env())));
  }

  static std::string sessionFile(Channel channel) {
    return channel == Channel::kChat ? "cli:local.jsonl" : "telegram:7.jsonl";
  }
};

// ---- the terminal's own signals ----

TEST_F(StopTest, ChatEndsCleanlyAtEveryTerminationSignal) {
  writeAnthropicConfig("http://127.0.0.1:9");
  for (int sig : kTerminationSignals) {
    SCOPED_TRACE(strsignal(sig));
    auto environment = env();
    environment["TERM"] = "dumb";
    testing::PtySession pty({testing::zelkoBinary(), "chat"}, environment);
    ASSERT_TRUE(pty.waitFor("> "));
    pty.signal(sig);
    EXPECT_EQ(pty.wait(), 0) << pty.output();
  }
}

// ---- a stop while a command runs ----

struct StopCase {
  Channel channel;
  int sig;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << channelName(c.channel) << " " << sigabbrev_np(c.sig);
}

class StopDuringACommandTest : public StopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringACommandTest, KillsEverythingItStartedAndRecordsItAsCancelled) {
  const StopCase& c = GetParam();
  UniqueSleep sleep;
  ScriptedServer provider{testing::anthropicExec("t1", sleep.command() + "; echo after"),
                          testing::anthropicText("never asked")};
  writeAnthropicConfig(provider.url());
  auto zelko = startWithMessage(c.channel);
  if (!testing::waitUntil([&] { return sleep.running(); })) {
    ::kill(zelko->pid(), SIGKILL);
    RunResult r = zelko->finish();
    FAIL() << "the command never ran: " << r.out << r.err;
  }

  ASSERT_EQ(::kill(zelko->pid(), c.sig), 0);
  RunResult r = zelko->finish();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (c.channel == Channel::kRun) {
    EXPECT_EQ(testing::lastLogLine(r.err), "zelko stopped.") << r.err;
  }
  EXPECT_TRUE(testing::waitUntil([&] { return !sleep.running(); }));

  std::vector<Json> results = recordsOf(sessionFile(c.channel), "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].at("text").get<std::string>(), EndsWith(kCancelledMarker));
  EXPECT_EQ(results[0].at("meta").at("cancelled"), true);
  EXPECT_EQ(results[0].at("meta").at("timed_out"), false);
  EXPECT_EQ(verify().exit_code, 0);
}

std::vector<StopCase> stopCases() {
  std::vector<StopCase> cases;
  for (Channel channel : {Channel::kChat, Channel::kRun}) {
    for (int sig : kTerminationSignals) cases.push_back({channel, sig});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringACommandTest, ::testing::ValuesIn(stopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return channelName(info.param.channel) + "_" +
                                  sigabbrev_np(info.param.sig);
                         });

// ---- zelko killed outright ----

struct KillCase {
  Channel channel;
  bool unprivileged;
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << channelName(c.channel) << (c.unprivileged ? " as uid 65534" : "");
}

class KilledWhileACommandRunsTest : public StopTest,
                                    public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledWhileACommandRunsTest, LeavesNothingOfTheCommandRunning) {
  const KillCase& c = GetParam();
  if (c.unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to become uid 65534";
  struct Command {
    std::string name;
    std::string text;  // {} is the sleep
  };
  const Command kCommands[] = {
      {"a command after the one running", "{}; echo after"},
      {"a background process waited for", "{} & wait"},
  };
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.name);
    UniqueSleep sleep;
    ScriptedServer provider{
        testing::anthropicExec("t1", fmt::format(fmt::runtime(command.text), sleep.command())),
        testing::anthropicText("never asked")};
    writeAnthropicConfig(provider.url());
    auto zelko = startWithMessage(c.channel, c.unprivileged);
    ASSERT_TRUE(testing::waitUntil([&] { return sleep.running(); }));
    ASSERT_EQ(::kill(zelko->pid(), SIGKILL), 0);
    RunResult r = zelko->finish();
    EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    EXPECT_TRUE(testing::waitUntil([&] { return !sleep.running(); }))
        << "still running after zelko was killed";
    if (c.channel == Channel::kRun) break;  // the message now waits in the spool
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, KilledWhileACommandRunsTest,
                         ::testing::Values(KillCase{Channel::kChat, false},
                                           KillCase{Channel::kChat, true},
                                           KillCase{Channel::kRun, false},
                                           KillCase{Channel::kRun, true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return channelName(info.param.channel) +
                                  (info.param.unprivileged ? "_unprivileged" : "_as_is");
                         });

// ---- storms of signals ----

TEST_F(StopTest, ChatSurvivesAStormOfSignalsAndEndsWithStatusZero) {
  writeAnthropicConfig("http://127.0.0.1:9");
  auto environment = env();
  environment["TERM"] = "dumb";
  for (int run = 0; run < 15; ++run) {
    SCOPED_TRACE(run);
    testing::PtySession pty({testing::zelkoBinary(), "chat"}, environment);
    ASSERT_TRUE(pty.waitFor("> "));
    int status;
    {
      SignalStorm storm(pty.pid());
      status = pty.wait();
    }
    EXPECT_EQ(status, 0) << pty.output();
  }
}

TEST_F(StopTest, RunSurvivesAStormOfSignalsAndEndsWithStatusZero) {
  writeAnthropicConfig("http://127.0.0.1:9");
  api_.setMaxHold(std::chrono::milliseconds(50));  // a stopped daemon's poll ends soon
  for (int run = 0; run < 15; ++run) {
    SCOPED_TRACE(run);
    const size_t polls = api_.requests("getUpdates").size();
    ChildProcess daemon(zelkoArgv({"run"}), testing::withEnv(env()));
    ASSERT_TRUE(api_.waitForPolls(polls + 1));
    RunResult r;
    {
      SignalStorm storm(daemon.pid());
      r = daemon.finish();
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testing::lastLogLine(r.err), "zelko stopped.") << r.err;
  }
}

// ---- a file-size limit ----

TEST_F(StopTest, AFileSizeLimitFailsTheTurnInsteadOfKillingZelko) {
  ScriptedServer provider{testing::anthropicText(std::string(4000, 'a'))};
  writeAnthropicConfig(provider.url());
  // Room for the first records of the turn, not for the model's long answer.
  testing::RunOptions options = testing::withEnv(env());
  options.stdin_data = "hi\n";
  RunResult r = testing::runProgram(
      {"/usr/bin/prlimit", "--fsize=2048", "--", testing::zelkoBinary(), "chat"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("event log write failed ("));
  // Only whole lines: the part of the line the limit cut off was removed.
  std::vector<Json> written = records("cli:local.jsonl");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back().at("kind"), "provider_request");
  EXPECT_EQ(verify().exit_code, 0);
}

}  // namespace
}  // namespace zelko
