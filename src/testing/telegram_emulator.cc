/*
 * Starts node on driver.js with pipes on its standard input and output, and talks to it one line
 * of JSON at a time: `command` writes a line and `readLine` waits for the answering line. The
 * constructor blocks until the first line reports ready and carries the url. `send` and `replies`
 * build commands and parse the answers. `buffered_` keeps bytes read past a newline for the next
 * call, so answers split across reads, or several in one read, come out one per call. The
 * destructor closes the child's input first, then drains its output while waiting for it to exit.
 */
#include "testing/telegram_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.h"

extern char** environ;

namespace zelko::testing {
namespace {

std::string emulatorDir() { return std::string(ZELKO_SOURCE_DIR) + "/src/testing/telegram_emulator"; }

// Directories also carry an execute bit, so the regular-file check keeps a directory named node
// from counting.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool TelegramEmulator::nodeAvailable() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing empty entry be tried: for "a::b" the entries are "a", "" and "b", and
  // an empty one is checked as "/node". The loop ends when start passes the end by one.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (isExecutable(dirs.substr(start, end - start) + "/node")) return true;
    start = end + 1;
  }
  return false;
}

std::string TelegramEmulator::notInstalledReason() {
  const std::string package = emulatorDir() + "/node_modules/telegram-test-api/package.json";
  // An empty string means the package file is readable.
  if (::access(package.c_str(), R_OK) == 0) return "";
  return "the emulator package is not installed (" + package +
         " is missing); run scripts/install-deps --test";
}

TelegramEmulator::TelegramEmulator(const std::string& token) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string driver = emulatorDir() + "/driver.js";
  const std::string port = std::to_string(unusedLoopbackPort());
  std::vector<std::string> args = {"node", driver, port, token};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No spawn attributes are given and environ is passed, so node inherits this process's
  // environment, signal mask and dispositions.
  int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start node");
  }
  // Node loads express and friends first; on a busy machine that takes a while.
  auto ready = nlohmann::json::parse(readLine(std::chrono::seconds(120)), nullptr, false);
  if (ready.is_discarded() || !ready.value("ready", false)) {
    throw std::runtime_error("the emulator did not start");
  }
  url_ = ready.value("url", "");
}

TelegramEmulator::~TelegramEmulator() {
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // While the child runs, each round waits up to 100 ms on its output; after 10 seconds it is
    // killed and reaped.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      // Reading to the end of its output is how we learn that it exited.
      readLine(std::chrono::milliseconds(100));
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

std::string TelegramEmulator::readLine(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Lines left over from an earlier read are returned before any new read.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is truncated to whole milliseconds, so under 1 ms left counts as expired.
    if (left.count() <= 0) return "";
    pollfd p{from_child_, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check rather than returning.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    // End of output or a read error returns "", leaving any partial line in buffered_.
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string TelegramEmulator::command(const std::string& json, std::chrono::milliseconds within) {
  const std::string line = json + "\n";
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("the emulator is gone");
  }
  return readLine(within);
}

void TelegramEmulator::send(int64_t chat_id, const std::string& text, int64_t user_id,
                            const std::string& chat_type) {
  nlohmann::json cmd = {{"cmd", "send"},
                        {"chat", chat_id},
                        {"user", user_id != 0 ? user_id : chat_id},
                        {"type", chat_type},
                        {"text", text}};
  auto answer = nlohmann::json::parse(command(cmd.dump(), std::chrono::seconds(30)), nullptr, false);
  if (answer.is_discarded() || !answer.value("ok", false)) {
    throw std::runtime_error("the emulator did not take the message");
  }
}

std::vector<TelegramEmulator::Message> TelegramEmulator::replies(int64_t chat_id, size_t count,
                                                                 std::chrono::milliseconds within) {
  nlohmann::json cmd = {
      {"cmd", "replies"}, {"chat", chat_id}, {"count", count}, {"timeout_ms", within.count()}};
  // The driver waits up to timeout_ms itself; the extra 30 seconds here let its answer arrive
  // before this side gives up.
  auto answer = nlohmann::json::parse(command(cmd.dump(), within + std::chrono::seconds(30)),
                                      nullptr, false);
  std::vector<Message> out;
  if (answer.is_discarded() || !answer.contains("messages")) return out;
  for (const auto& m : answer["messages"]) {
    out.push_back(Message{std::stoll(m.value("chat_id", "0")), m.value("text", "")});
  }
  return out;
}

}  // namespace zelko::testing
