// Measures `zelko doctor` as an operator runs it: a whole process with a
// configuration in a temporary HOME whose endpoint is a loopback server that
// answers every request at once with 200. Prints the best and the median wall
// time and CPU time of N runs, beside `zelko version` (the cost of starting
// the process at all) timed the same way in the same run, so a busy machine
// shows in both. Then one run against a port that accepts connections but
// never answers, whose wall time is bounded by the probe's time limit. The
// report's own work, without starting a process, is timed too: doctor::Run
// called in this process (the first call pays the HTTP client's one-time set-up).
//
//   doctor_bench [--runs 30]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "doctor/doctor.h"
#include "testing/silent_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;  // user plus system time of the child
};

// A loopback port whose thread answers every connection at once with a fixed
// 200 response.
class Endpoint {
 public:
  Endpoint() : fd_(zelko::testing::listenOnLoopback(64, port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Endpoint() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    static const char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\nok";
    while (!stop_) {
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      (void)!write(conn, kReply, sizeof kReply - 1);
      close(conn);
    }
  }

  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Timing run(const std::vector<std::string>& argv, const std::string& home, int* exit_status) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string home_var = "HOME=" + home;
  char path_var[] = "PATH=/usr/bin:/bin";
  char* env[] = {home_var.data(), path_var, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return {wall, cpu};
}

void writeConfig(const std::string& home, const std::string& url) {
  std::filesystem::create_directories(home + "/.zelko");
  const std::string path = home + "/.zelko/config.json";
  std::ofstream(path) << R"({"anthropic":{"api_key":"sk-ant-bench-0000000000000000","base_url":")"
                      << url << "\"}}";
  chmod(path.c_str(), 0600);
}

// Best and median of `runs` runs of `argv`; every run must exit with `want`.
void measure(const char* label, const std::vector<std::string>& argv, const std::string& home,
             int runs, int want) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    int status = 0;
    const Timing t = run(argv, home, &status);
    if (status != want) {
      std::fprintf(stderr, "%s: exit status %d, want %d\n", label, status, want);
      std::exit(1);
    }
    wall.push_back(t.wall_ms);
    cpu.push_back(t.cpu_ms);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-38s wall best %6.1f ms  median %6.1f ms   cpu best %5.1f ms  median %5.1f ms\n",
              label, wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2]);
}

// doctor::Run in this process with HOME at `home`; its first call and the best
// and median of the rest.
void measureInProcess(const std::string& home, int runs) {
  setenv("HOME", home.c_str(), 1);
  unsetenv("ZELKO_CONFIG");
  std::vector<double> wall;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    const zelko::doctor::Report report = zelko::doctor::Run();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!report.healthy) {
      std::fprintf(stderr, "report failed:\n%s", report.text.c_str());
      std::exit(1);
    }
  }
  const double first = wall.front();
  wall.erase(wall.begin());
  std::sort(wall.begin(), wall.end());
  std::printf("%-38s wall first %5.1f ms  best %5.1f ms  median %5.1f ms\n",
              "doctor::Run in process", first, wall.front(), wall[wall.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/zelko-doctor-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = tmpl;
  {
    Endpoint reachable;
    writeConfig(home, reachable.url());
    std::printf("zelko doctor, %d runs each (endpoint %s)\n", runs, reachable.url().c_str());
    measure("zelko version (process start)", {ZELKO_BINARY, "version"}, home, runs, 0);
    measure("zelko doctor, reachable endpoint", {ZELKO_BINARY, "doctor"}, home, runs, 0);
    measureInProcess(home, runs);
  }
  {
    zelko::testing::SilentListener silent;
    writeConfig(home, silent.url());
    measure("zelko doctor, endpoint never answers", {ZELKO_BINARY, "doctor"}, home, 1, 0);
  }
  std::filesystem::remove_all(home);
  return 0;
}
