// How long the exec policy takes per command. Every command the model runs
// passes CheckExec once, so the typical case should stay in the low
// microseconds; a 64 KiB command (a file written through a here-document)
// must stay linear, including texts built to defeat the detector.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "policy/policy_engine.h"

namespace {

using zelko::policy::Engine;

constexpr size_t kLongSize = 64 * 1024;

const Engine& engine() {
  static const Engine e = [] {
    setenv("HOME", "/home/ann", 1);
    zelko::config::PolicyConfig cfg;
    cfg.ExecMode = "ask";
    cfg.DenySubstrings = zelko::config::DefaultDenySubstrings();
    return Engine(cfg, {"/home/ann/.zelko"});
  }();
  return e;
}

// About 100 bytes, passes every built-in check (so all of them run).
const std::string kTypical =
    "cd ~/src/app && git status --short | grep -v '^#' | head -n 20 && make -j2 test 2>&1 | tail";

// `unit` repeated up to kLongSize bytes.
std::string repeatTo(std::string_view unit) {
  std::string s;
  s.reserve(kLongSize + unit.size());
  while (s.size() < kLongSize) s += unit;
  s.resize(kLongSize);
  return s;
}

// A Python file written through a here-document and then run.
std::string hereDocument() {
  std::string s = "cat > /tmp/report.py <<'EOF'\n";
  const std::string body = repeatTo(
      "def total(rows):\n    return sum(r[\"amount\"] for r in rows if r.get(\"ok\"))  # $(x)\n"
      "print(f\"{total(load('data.json')):.2f}\", file=sys.stderr)\n");
  s += body.substr(0, kLongSize - s.size() - 40);
  s += "\nEOF\npython3 /tmp/report.py | tee out.txt";
  return s;
}

void runCheck(benchmark::State& state, const std::string& command) {
  const Engine& e = engine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.CheckExec(command));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(command.size()));
}

void BM_CheckExecTypical(benchmark::State& state) { runCheck(state, kTypical); }
BENCHMARK(BM_CheckExecTypical);

void BM_CheckExecTypicalNonAscii(benchmark::State& state) {
  runCheck(state, "cp ~/Bilder/Über_München.jpg ~/Документы/ && ls -la ~/Документы | wc -l");
}
BENCHMARK(BM_CheckExecTypicalNonAscii);

void BM_CheckExecHereDocument64K(benchmark::State& state) { runCheck(state, hereDocument()); }
BENCHMARK(BM_CheckExecHereDocument64K);

// Every "$(" starts a substitution whose leading command sits behind all the
// wrappers that follow it.
void BM_CheckExecNestedWrappers64K(benchmark::State& state) { runCheck(state, repeatTo("$(env ")); }
BENCHMARK(BM_CheckExecNestedWrappers64K);

// Thousands of chained downloads, each to a file that no segment runs.
void BM_CheckExecManyDownloads64K(benchmark::State& state) {
  runCheck(state, repeatTo("curl u>a; b; "));
}
BENCHMARK(BM_CheckExecManyDownloads64K);

// Thousands of pipeline stages.
void BM_CheckExecLongPipeline64K(benchmark::State& state) {
  runCheck(state, repeatTo("cat a | tee b | "));
}
BENCHMARK(BM_CheckExecLongPipeline64K);

// Every word quoted, escaped or holding an empty expansion, so each is read
// the way the shell reads it.
void BM_CheckExecQuotedWords64K(benchmark::State& state) {
  runCheck(state, repeatTo("s''h \"ba\"$@sh \\c\\u\\r\\l | "));
}
BENCHMARK(BM_CheckExecQuotedWords64K);

// Thousands of inline programs behind xargs, each looked into for what it
// fetches and evaluates.
void BM_CheckExecInlinePrograms64K(benchmark::State& state) {
  runCheck(state, repeatTo("xargs -I{} python3 -c 'exec(compile(x))' {} | "));
}
BENCHMARK(BM_CheckExecInlinePrograms64K);

}  // namespace

BENCHMARK_MAIN();
