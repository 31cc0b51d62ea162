// Figures of the Telegram channel, measured against a loopback Bot API with
// an agent that answers at once, so what is left is the channel's own cost:
//
//   throughput  N messages waiting at Telegram are spooled, handled and
//               answered; messages per second and the share of the time
//               spent flushing files to disk (fsync and fdatasync are
//               wrapped at link time and timed).
//   footprint   the channel alone in a fresh process: time from spawning it
//               to its first getUpdates, and its peak resident memory after
//               idle long polling.
//
//   telegram_bench [--messages 1000] [--idle-seconds 60] [--dir DIR]
//
// With --serve it only runs the fakes for measuring the whole `zelko run`
// (bench/telegram/zelko_run.sh): a Bot API with N messages queued and an
// OpenAI-compatible endpoint that answers every call at once. It prints one
// JSON line with their URLs, then one line when the first getUpdates arrives
// and one when N replies have been accepted, and runs until its input ends.
// With --history DATA_DIR MB it only grows the log of the fakes' chat in that
// data directory to MB megabytes, so that a run can start on a long history.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "channel/telegram.h"
#include "common/session_history.h"
#include "testing/fake_bot_api.h"
#include "testing/fake_turn_handler.h"
#include "testing/loopback_server.h"

extern char** environ;

// Time spent flushing files, summed over all threads (see the link options).
static std::atomic<int64_t> g_sync_ns{0};
static std::atomic<int64_t> g_sync_calls{0};

extern "C" int __real_fsync(int fd);
extern "C" int __real_fdatasync(int fd);

template <int (*Real)(int)>
static int timedFlush(int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  int rc = Real(fd);
  g_sync_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count();
  ++g_sync_calls;
  return rc;
}

extern "C" int __wrap_fsync(int fd) { return timedFlush<__real_fsync>(fd); }
extern "C" int __wrap_fdatasync(int fd) { return timedFlush<__real_fdatasync>(fd); }

namespace {

using namespace zelko;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "555000:bench-Token";
constexpr int64_t kChat = 7;

struct Args {
  int messages = 1000;
  int idle_seconds = 60;
  std::string dir;
  bool serve = false;
  std::string child_url, child_dir;  // --child URL DIR
};

config::TelegramConfig benchConfig() {
  config::TelegramConfig cfg;
  cfg.Enabled = true;
  cfg.BotToken = kToken;
  cfg.AllowedChatIDs = {kChat};
  return cfg;
}

std::string freshDir(const std::string& parent, const std::string& name) {
  std::string dir = parent + "/" + name;
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
  return dir;
}

long peakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void throughput(const Args& args) {
  testing::FakeBotApi api(kToken);
  for (int i = 1; i <= args.messages; ++i) api.addMessage(i, kChat, "message " + std::to_string(i));
  testing::FakeTurnHandler agent([](const Context&, std::string_view, std::string_view text,
                                    policy::Approver*) -> Result<std::string> {
    return "ok " + std::string(text);
  });
  channel::TelegramOptions options;
  options.api_base = api.url();
  const std::string dir = freshDir(args.dir, "throughput");
  auto bot = channel::Telegram::New(benchConfig(), agent, dir, options);
  Context ctx;
  g_sync_ns = 0;
  g_sync_calls = 0;
  const auto t0 = Clock::now();
  auto run = std::async(std::launch::async, [&] { return bot->Run(ctx); });
  if (!api.waitForSent(static_cast<size_t>(args.messages), std::chrono::seconds(600))) {
    std::cerr << "throughput: timed out\n";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double sync_seconds = static_cast<double>(g_sync_ns.load()) / 1e9;
  ctx.cancel();
  (void)run.get();
  std::printf("throughput: %d messages in %.3f s = %.0f messages/s; %lld flushes, %.3f s in "
              "fsync/fdatasync (%.0f%% of the time)\n",
              args.messages, seconds, args.messages / seconds,
              static_cast<long long>(g_sync_calls.load()), sync_seconds,
              100.0 * sync_seconds / seconds);
}

// The child of the footprint run: the channel alone, until SIGTERM.
int runChild(const Args& args) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  testing::FakeTurnHandler agent;
  channel::TelegramOptions options;
  options.api_base = args.child_url;
  auto bot = channel::Telegram::New(benchConfig(), agent, args.child_dir, options);
  Context ctx;
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.cancel();
  });
  (void)bot->Run(ctx);
  signals.join();
  return 0;
}

void footprint(const Args& args, const char* self) {
  testing::FakeBotApi api(kToken);
  const std::string dir = freshDir(args.dir, "footprint");
  std::vector<std::string> argv_s = {self, "--child", api.url(), dir};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto spawned = std::chrono::system_clock::now();
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    return;
  }
  if (!api.waitForPolls(1, std::chrono::seconds(30))) std::cerr << "footprint: no poll\n";
  const auto first = api.requests("getUpdates").front().at;
  std::this_thread::sleep_for(std::chrono::seconds(args.idle_seconds));
  const long rss = peakRssKib(pid);
  const size_t polls = api.requests("getUpdates").size();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("footprint: first getUpdates %.1f ms after spawn; peak RSS %ld KiB (%.1f MiB) after "
              "%d s idle, %zu polls\n",
              std::chrono::duration<double, std::milli>(first - spawned).count(), rss,
              static_cast<double>(rss) / 1024.0, args.idle_seconds, polls);
}

int serve(const Args& args) {
  testing::FakeBotApi api(kToken);
  for (int i = 1; i <= args.messages; ++i) api.addMessage(i, kChat, "message " + std::to_string(i));
  testing::LoopbackServer openai;
  openai.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":1}})",
        "application/json");
  });
  openai.start();
  std::printf("{\"bot_api\":\"%s\",\"openai\":\"%s/v1\",\"token\":\"%s\",\"chat\":%lld}\n",
              api.url().c_str(), openai.url().c_str(), kToken, static_cast<long long>(kChat));
  std::fflush(stdout);
  auto since_epoch = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  std::thread watcher([&] {
    if (api.waitForPolls(1, std::chrono::seconds(3600))) {
      std::printf("first_poll_ns %lld\n",
                  static_cast<long long>(since_epoch(api.requests("getUpdates").front().at)));
      std::fflush(stdout);
    }
    if (args.messages > 0 && api.waitForSent(static_cast<size_t>(args.messages), std::chrono::seconds(3600))) {
      std::printf("all_replied_ns %lld\n",
                  static_cast<long long>(since_epoch(std::chrono::system_clock::now())));
      std::fflush(stdout);
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);  // the watcher may still wait; the fakes go with the process
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  const char* tmp = std::getenv("TMPDIR");
  args.dir = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc) args.messages = std::atoi(argv[++i]);
    else if (a == "--idle-seconds" && i + 1 < argc) args.idle_seconds = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) args.dir = argv[++i];
    else if (a == "--serve") args.serve = true;
    else if (a == "--history" && i + 2 < argc) {
      const std::string data_dir = argv[++i];
      const int64_t mb = std::atoll(argv[++i]);
      return zelko::bench::growSessionLog(data_dir, "telegram:" + std::to_string(kChat), mb) ? 0 : 1;
    }
    else if (a == "--child" && i + 2 < argc) {
      args.child_url = argv[++i];
      args.child_dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: telegram_bench [--messages N] [--idle-seconds S] [--dir DIR] [--serve]\n"
                   "       telegram_bench --history DATA_DIR MB\n");
      return 2;
    }
  }
  if (!args.child_url.empty()) return runChild(args);
  if (args.serve) return serve(args);
  throughput(args);
  footprint(args, "/proc/self/exe");
  return 0;
}
