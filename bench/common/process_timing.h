#pragma once

// Timing of whole processes for the benchmarks: wall time, CPU time and the
// child's peak resident memory, with standard output sent to /dev/null and
// an environment of just HOME and PATH.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelko::bench {

struct Timing {
  double seconds = 0;      // wall clock
  double cpu_seconds = 0;  // user plus system time
  long max_rss_kib = 0;
};

inline double cpuOf(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs argv (looked up on PATH) with the given HOME; ends the benchmark when
// the child does not exit with status 0.
inline Timing runProcess(const std::vector<std::string>& argv, const std::string& home) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string home_var = "HOME=" + home;
  std::string path_var =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  char* env[] = {home_var.data(), path_var.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Timing t{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           cpuOf(usage), usage.ru_maxrss};
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return t;
}

// The best wall and CPU times of several runs, and the largest peak memory.
template <typename F>
Timing best(int runs, F run) {
  Timing b{1e9, 1e9, 0};
  for (int i = 0; i < runs; ++i) {
    Timing t = run();
    b.seconds = std::min(b.seconds, t.seconds);
    b.cpu_seconds = std::min(b.cpu_seconds, t.cpu_seconds);
    b.max_rss_kib = std::max(b.max_rss_kib, t.max_rss_kib);
  }
  return b;
}

}  // namespace zelko::bench
