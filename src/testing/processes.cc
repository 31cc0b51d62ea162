#include "testing/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace zelko::testing {
namespace {

// The content of /proc/PID/NAME; empty when the process is gone meanwhile.
std::string readProcFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? "" : content;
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
