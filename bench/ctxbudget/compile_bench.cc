// Context compilation runs once per operator message over the whole history
// rebuilt from the session log. The walk stops at the first turn that does not
// fit, so its cost must follow the turns kept, not the length of the history:
// BM_CompileHistory varies the history at a fixed budget (flat times
// expected), BM_CompileBudget varies the budget over a fixed history (times
// growing with the kept turns).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ctxbudget/compile.h"
#include "ctxbudget/fit.h"

namespace zelko::ctxbudget {
namespace {

// Turns of 100 to 400 bytes, alternating user and assistant, some with
// multi-byte text so the slower counting path is exercised too.
std::vector<Turn> makeHistory(int64_t n) {
  std::vector<Turn> turns;
  turns.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::string text = fmt::format("turn {}: ", i);
    const size_t size = 100 + static_cast<size_t>(i * 37 % 300);
    while (text.size() < size) text += (i % 5 == 0) ? "d\xc3\xa9j\xc3\xa0 vu " : "lorem ipsum ";
    turns.push_back({i % 2 == 0 ? "user" : "assistant", std::move(text)});
  }
  return turns;
}

const std::string kSystemPrompt(2000, 's');
const std::string kMemory = "- 2026-12-15 \u2014 the operator prefers short answers\n";

void runCompile(benchmark::State& state, int64_t history, int64_t budget) {
  const std::vector<Turn> turns = makeHistory(history);
  Compiled c;
  for (auto _ : state) {
    c = Compile(kSystemPrompt, kMemory, turns, budget);
    benchmark::DoNotOptimize(c);
  }
  state.counters["history"] = static_cast<double>(history);
  state.counters["kept"] = static_cast<double>(c.Turns.size());
  state.counters["kept_per_s"] = benchmark::Counter(static_cast<double>(c.Turns.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CompileHistory(benchmark::State& state) { runCompile(state, state.range(0), 8000); }
BENCHMARK(BM_CompileHistory)->Arg(200)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_CompileBudget(benchmark::State& state) { runCompile(state, 10000, state.range(0)); }
BENCHMARK(BM_CompileBudget)->Arg(2000)->Arg(8000)->Arg(32000)->Arg(128000);

// The per-call check on a list that fits: one estimate per message and the
// list handed back without copying, as the turn loop uses it.
void BM_FitMessagesThatFit(benchmark::State& state) {
  std::vector<provider::Message> messages;
  for (const Turn& t : makeHistory(state.range(0))) messages.push_back({t.Role, t.Text, {}, {}});
  for (auto _ : state) {
    Fitted fit = FitMessages(kSystemPrompt, std::move(messages), 1 << 30);
    messages = std::move(fit.Messages);
    benchmark::DoNotOptimize(messages.data());
  }
}
BENCHMARK(BM_FitMessagesThatFit)->Arg(50)->Arg(500);

}  // namespace
}  // namespace zelko::ctxbudget

BENCHMARK_MAIN();
