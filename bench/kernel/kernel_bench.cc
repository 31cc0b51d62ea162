// The agent's own share of a turn: the time from the operator's message to
// the reply with a model that answers at once (in process, so nothing of a
// provider's time is counted), with the real event log, memory store, tool
// registry and ledger in a temporary data directory.
//
// Three figures: the median turn of fresh sessions (mostly the log's writes and
// the directory work of opening a session), and one turn of a session whose
// log is about 100 MB (the strict read of the whole log dominates), with the
// peak resident memory of that turn set against the log's size.
//
//   kernel_bench [--turns 200] [--mb 100] [--dir DIR]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "budget/ledger.h"
#include "common/session_history.h"
#include "eventlog/event_log.h"
#include "kernel/kernel.h"
#include "memory/store.h"
#include "policy/policy_engine.h"
#include "provider/provider.h"
#include "tools/registry.h"

namespace {

using namespace zelko;
using Steady = std::chrono::steady_clock;

class InstantProvider final : public provider::Provider {
 public:
  Result<provider::Response> Chat(const Context&, std::string_view,
                                  const std::vector<provider::Message>&,
                                  const std::vector<provider::ToolDef>&, int64_t) const override {
    return provider::Response{"Sure, noted.", {}, "end_turn", 120, 4};
  }
  std::string Name() const override { return "instant/bench"; }
};

// Peak resident memory since the last reset, in KiB (VmHWM).
long peakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
void resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

long currentRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int turns = 200;
  int mb = 100;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--turns")) turns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mb")) mb = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (dir.empty()) {
    char tmpl[] = "/tmp/zelko-kernel-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }

  config::Config cfg = config::Default();
  cfg.DataDir = dir + "/data";
  cfg.Agent.WorkspaceDir = dir + "/ws";
  cfg.Limits.DailyUSD = 0;
  (void)mkdirAll(cfg.Agent.WorkspaceDir);
  InstantProvider prov;
  auto store = memory::Store::New(cfg.DataDir, cfg.Agent.MemoryMaxBytes);
  auto engine = std::make_unique<policy::Engine>(policy::Engine(cfg.Policy, {cfg.DataDir}));
  auto registry = tools::Registry::New(*engine, *store, cfg.Agent,
                                       tools::Confinement::New({cfg.DataDir}, true));
  auto ledger = budget::Ledger::New(cfg);
  auto kernel = kernel::Kernel::New(cfg, prov, *registry, *store, ledger.get());
  Context ctx;

  // Fresh sessions.
  std::vector<double> times;
  for (int i = 0; i < turns; ++i) {
    const std::string session = "bench:fresh:" + std::to_string(i);
    auto start = Steady::now();
    auto reply = kernel->Handle(ctx, session, "Remember that the meeting moved to Thursday.");
    times.push_back(ms(Steady::now() - start));
    if (!reply) {
      std::fprintf(stderr, "turn failed: %s\n", reply.error().what());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("fresh session turn: median %.3f ms, p90 %.3f ms (%d turns)\n",
              times[times.size() / 2], times[times.size() * 9 / 10], turns);

  // A long session.
  const std::string session = "bench:long";
  if (!bench::growSessionLog(cfg.DataDir, session, mb)) return 1;
  const std::string path = eventlog::sessionPath(cfg.DataDir, session);
  struct stat st {};
  ::stat(path.c_str(), &st);
  const long before_kib = currentRssKib();
  resetPeakRss();
  auto start = Steady::now();
  auto reply = kernel->Handle(ctx, session, "And what about Friday?");
  const double took = ms(Steady::now() - start);
  const long peak_kib = peakRssKib();
  if (!reply) {
    std::fprintf(stderr, "turn failed: %s\n", reply.error().what());
    return 1;
  }
  std::printf("long session turn (%.1f MB log): %.1f ms; peak RSS %.1f MiB (%.1f MiB above the "
              "%.1f MiB before the turn), %.2fx the log size\n",
              static_cast<double>(st.st_size) / 1e6, took, peak_kib / 1024.0,
              (peak_kib - before_kib) / 1024.0, before_kib / 1024.0,
              (peak_kib - before_kib) * 1024.0 / static_cast<double>(st.st_size));

  // Later turns of the long session against first turns of fresh sessions,
  // interleaved so that both see the same load; the kernel keeps the long
  // session's history between its turns and reads only what each adds.
  std::vector<double> fresh_times, long_times;
  for (int i = 0; i < turns; ++i) {
    const std::string fresh = "bench:paired:" + std::to_string(i);
    auto t0 = Steady::now();
    auto r1 = kernel->Handle(ctx, fresh, "Remember that the meeting moved to Thursday.");
    fresh_times.push_back(ms(Steady::now() - t0));
    auto t1 = Steady::now();
    auto r2 = kernel->Handle(ctx, session, "And what about Friday?");
    long_times.push_back(ms(Steady::now() - t1));
    if (!r1 || !r2) {
      std::fprintf(stderr, "turn failed\n");
      return 1;
    }
  }
  std::sort(fresh_times.begin(), fresh_times.end());
  std::sort(long_times.begin(), long_times.end());
  const double fresh_median = fresh_times[fresh_times.size() / 2];
  const double long_median = long_times[long_times.size() / 2];
  std::printf("paired, %d each: fresh session turn median %.3f ms; later turn of the %.1f MB "
              "session median %.3f ms (p90 %.3f ms); ratio %.2fx\n",
              turns, fresh_median, static_cast<double>(st.st_size) / 1e6, long_median,
              long_times[long_times.size() * 9 / 10], long_median / fresh_median);
  std::filesystem::remove_all(dir);
  return 0;
}
