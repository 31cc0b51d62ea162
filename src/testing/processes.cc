#include "testing/processes.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace zelko::testing {
namespace {

std::string readProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state letter of /proc/PID/stat, after the command name in parentheses.
char processState(pid_t pid) {
  const std::string stat = readProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

std::vector<pid_t> processesRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& arg : argv) {
    want += arg;
    want.push_back('\0');
  }
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (readProcFile(static_cast<pid_t>(pid), "cmdline") != want) continue;
    if (processState(static_cast<pid_t>(pid)) == 'Z') continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void killAll(const std::vector<std::string>& argv) {
  for (pid_t pid : processesRunning(argv)) ::kill(pid, SIGKILL);
}

}  // namespace zelko::testing
