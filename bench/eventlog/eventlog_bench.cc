// Measures the event log on a long session: a generated log of about 100 MB
// (some 340,000 records of about 300 bytes, written by the real writer) is
// verified, read strictly and replayed, and each time is printed as a ratio
// to `sha256sum` over the same file, timed in the same run. Each figure is
// the best of several runs, the reference's too, so that a busy machine
// disturbs both alike. Peak memory of the commands is shown as well, and
// replay also runs on a log of the same size in which no line decodes (its
// report of unreadable lines must not grow with the file in memory).
//
//   eventlog_bench [--mb 100] [--runs 5] [--dir DIR] [--only verify] [--baseline ZELKO]
//
// --baseline names another zelko binary (an earlier build) whose verify runs
// in the same pairs, so that a change is measured against the same load.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "common/process_timing.h"
#include "common/work_dir.h"
#include "eventlog/chain_verifier.h"
#include "eventlog/event_log.h"
#include "eventlog/reader.h"
#include "eventlog/replay.h"

namespace {

using namespace zelko;
using Clock = std::chrono::steady_clock;
using bench::best;
using bench::cpuOf;
using bench::runProcess;
using bench::Timing;

constexpr const char* kSession = "bench:long";

Timing timeInProcess(const std::function<void()>& body) {
  struct rusage before {
  }, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  body();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  return {wall, cpuOf(after) - cpuOf(before), 0};
}

// A turn's worth of records with the kernel's kinds and meta, about 300 bytes
// a line on average.
void generate(const std::string& data_dir, size_t target_bytes) {
  auto log = eventlog::Log::New(data_dir, kSession);
  if (!log) {
    std::fprintf(stderr, "open: %s\n", log.error().what());
    std::exit(1);
  }
  std::mt19937 rng(42);
  auto words = [&rng](size_t n) {
    static const char* kWords[] = {"the",    "log",  "agent",  "reads", "a",
                                   "file",   "and",  "writes", "<tag>", "memory",
                                   "budget", "tool", "exec",   "café",  "output"};
    std::string s;
    while (s.size() < n) {
      if (!s.empty()) s.push_back(' ');
      s += kWords[rng() % std::size(kWords)];
    }
    return s;
  };
  const std::string path = eventlog::sessionPath(data_dir, kSession);
  for (int64_t turn = 0;; ++turn) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= target_bytes) break;
    for (int i = 0; i < 64; ++i) {
      (void)(*log)->Append("user_message", words(90 + rng() % 90));
      (void)(*log)->Append("context_assembled", "",
                           {{"budget", 8000}, {"dropped_turns", 0}, {"tokens", 1200 + turn % 500}});
      (void)(*log)->Append("provider_request", "",
                           {{"budget", 8000},
                            {"messages", 12},
                            {"provider", "anthropic"},
                            {"tokens", 2400},
                            {"turn", 0}});
      (void)(*log)->Append("provider_response", words(40 + rng() % 50),
                           {{"input_tokens", 2400},
                            {"output_tokens", 85},
                            {"stop_reason", "tool_use"},
                            {"tool_uses", 1}});
      (void)(*log)->Append("tool_call", "ls -la /tmp", {{"id", "toolu_01"}, {"tool", "exec"}});
      (void)(*log)->Append("policy_decision", "exec",
                           {{"decision", "allow"}, {"id", "toolu_01"}, {"reason", nullptr}});
      (void)(*log)->Append(
          "tool_result", words(110 + rng() % 120),
          {{"exit_code", 0}, {"id", "toolu_01"}, {"status", "ok"}, {"tool", "exec"}});
      (void)(*log)->Append("assistant_message", words(80 + rng() % 120));
    }
  }
  (void)(*log)->Close();
}

// A session file of `target_bytes` in which no line is a record: the worst
// case for the report of unreadable lines, one per two bytes.
void generateBroken(const std::string& path, size_t target_bytes) {
  std::string block;
  for (int i = 0; i < 32768; ++i) block += "x\n";
  size_t written = 0;
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().what());
    std::exit(1);
  }
  while (written < target_bytes) {
    if (!writeAll(fd->get(), block)) std::exit(1);
    written += block.size();
  }
}

struct Figure {
  const char* name;
  Timing best;
  Timing reference;
  const char* reference_name = "sha256sum";
};

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 100;
  int runs = 5;
  std::string home;
  std::string only;      // "verify": the verify figures alone
  std::string baseline;  // another zelko binary to time in the same pairs
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") home = argv[i + 1];
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--baseline") baseline = argv[i + 1];
  }
  // A generated log is 100 MB: remove it afterwards unless --dir asked to keep it.
  const bench::WorkDir work(home, "zelko-eventlog-bench");
  home = work.path();
  const std::string data_dir = home + "/.zelko";
  const std::string path = eventlog::sessionPath(data_dir, kSession);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < mb * 1000 * 1000) {
    ::unlink(path.c_str());
    auto t = timeInProcess([&] { generate(data_dir, mb * 1000 * 1000); });
    std::printf("generated %s in %.2f s\n", path.c_str(), t.seconds);
  }
  ::stat(path.c_str(), &st);
  // Counted by the streaming verifier, so that this process stays small: a
  // spawned child's peak memory includes what the parent held when spawning.
  const eventlog::ChainVerdict verdict = eventlog::VerifyChain(data_dir, kSession);
  if (verdict.error || !verdict.break_detail.empty()) {
    std::fprintf(stderr, "the generated log does not verify\n");
    return 1;
  }
  const size_t records = static_cast<size_t>(verdict.records);
  std::printf("log: %.1f MB, %zu records, %.0f bytes per record\n", st.st_size / 1e6, records,
              static_cast<double>(st.st_size) / static_cast<double>(records));

  const std::string zelko = ZELKO_BINARY;
  // Warm the page cache so that every run reads from memory.
  runProcess({"sha256sum", path}, home);

  std::vector<Figure> figures;
  auto measureAgainst = [&](const std::string& ref_path, const char* name,
                            const std::function<Timing()>& run) {
    Timing ref = best(runs, [&] { return runProcess({"sha256sum", ref_path}, home); });
    Timing got = best(runs, run);
    figures.push_back({name, got, ref});
  };
  // verify does what a SHA-256 tool does plus two fields per line, so it is
  // also set against OpenSSL's own, the fastest hashing of the file here.
  // Each run of one is paired with a run of the other, so that a load
  // that comes and goes weighs on both.
  {
    std::vector<Timing> got, ref, base;
    for (int i = 0; i < runs; ++i) {
      ref.push_back(runProcess({"openssl", "dgst", "-sha256", path}, home));
      got.push_back(runProcess({zelko, "verify", kSession}, home));
      if (!baseline.empty()) base.push_back(runProcess({baseline, "verify", kSession}, home));
    }
    // Medians of wall and of CPU time taken separately: CPU time is the
    // steadier figure on a busy machine.
    auto median = [](std::vector<Timing> t) {
      auto middle = t.begin() + static_cast<long>(t.size() / 2);
      std::nth_element(t.begin(), middle, t.end(),
                       [](const Timing& a, const Timing& b) { return a.seconds < b.seconds; });
      Timing m = *middle;
      std::nth_element(t.begin(), middle, t.end(), [](const Timing& a, const Timing& b) {
        return a.cpu_seconds < b.cpu_seconds;
      });
      m.cpu_seconds = middle->cpu_seconds;
      return m;
    };
    auto by_wall = [](const Timing& a, const Timing& b) { return a.seconds < b.seconds; };
    figures.push_back(
        {"zelko verify vs openssl dgst (median)", median(got), median(ref), "openssl"});
    if (!base.empty()) {
      figures.push_back(
          {"baseline verify vs openssl (median)", median(base), median(ref), "openssl"});
    }
    std::sort(got.begin(), got.end(), by_wall);
    std::sort(ref.begin(), ref.end(), by_wall);
    figures.push_back({"zelko verify vs openssl dgst (best)", got.front(), ref.front(), "openssl"});
  }
  auto measure = [&](const char* name, const std::function<Timing()>& run) {
    measureAgainst(path, name, run);
  };
  measure("zelko verify (process)", [&] { return runProcess({zelko, "verify", kSession}, home); });
  if (only != "verify") {
    measure("zelko replay > /dev/null (process)", [&] {
      return runProcess({zelko, "replay", kSession}, home);
    });
    const std::string broken_path = eventlog::sessionPath(data_dir, "bench:broken");
    if (::stat(broken_path.c_str(), &st) != 0 ||
        static_cast<size_t>(st.st_size) < mb * 1000 * 1000) {
      generateBroken(broken_path, mb * 1000 * 1000);
    }
    runProcess({"sha256sum", broken_path}, home);
    measureAgainst(broken_path, "zelko replay, no line readable", [&] {
      return runProcess({zelko, "replay", "bench:broken"}, home);
    });
    measure("VerifyChain (in process)", [&] {
      return timeInProcess([&] {
        if (!eventlog::VerifyChain(data_dir, kSession).break_detail.empty()) std::abort();
      });
    });
    // The kernel reads the whole log on every message and drops it at the end
    // of the turn, so the figure includes freeing the records.
    measure("Read, strict, incl. free (in process)", [&] {
      return timeInProcess([&] {
        auto events = eventlog::Read(data_dir, kSession);
        if (!events || events->size() != records) std::abort();
      });
    });
  }

  std::printf("\n%-38s %-9s %8s %8s %8s %8s %8s %8s %9s\n", "measure", "ref", "wall s", "ref s",
              "ratio", "cpu s", "ref cpu", "ratio", "peak MiB");
  for (const Figure& f : figures) {
    std::printf("%-38s %-9s %8.3f %8.3f %8.2f %8.3f %8.3f %8.2f", f.name, f.reference_name,
                f.best.seconds, f.reference.seconds, f.best.seconds / f.reference.seconds,
                f.best.cpu_seconds, f.reference.cpu_seconds,
                f.best.cpu_seconds / f.reference.cpu_seconds);
    if (f.best.max_rss_kib) std::printf(" %9.1f", static_cast<double>(f.best.max_rss_kib) / 1024);
    std::printf("\n");
  }
  std::printf(
      "(ref: sha256sum or openssl dgst -sha256 of the same file; best of %d runs each "
      "unless marked; sha256sum peak %.1f MiB)\n",
      runs, static_cast<double>(figures.front().reference.max_rss_kib) / 1024);
  return 0;
}
