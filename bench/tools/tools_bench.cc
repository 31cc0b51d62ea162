// What a tool call costs beyond the work it asks for. The exec tool runs
// `/bin/sh -c true` and is timed against posix_spawn of the same command in
// alternate iterations of one loop, so both see the same machine; the
// "ratio" counter is the exec tool's time over the bare spawn's (the goal is
// at most 1.5). The file tools are timed on an 8 KiB file and on a path of
// ten elements, each with openat2 and with the element walk used without it.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "policy/policy_engine.h"
#include "tools/exec_tool.h"
#include "tools/file_tools.h"
#include "tools/workspace.h"

extern char** environ;

namespace {

using zelko::tools::Workspace;
using Clock = std::chrono::steady_clock;

const std::string kTenElements = "a/b/c/d/e/f/g/h/i/file.txt";

// A workspace holding an 8 KiB file and a ten-element path, removed at exit.
const std::string& workspace() {
  static const std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelko-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::create_directories(tmpl + "/" +
                                        kTenElements.substr(0, kTenElements.rfind('/')));
    std::ofstream(tmpl + "/file8k.txt") << std::string(8192, 'x');
    std::ofstream(tmpl + "/" + kTenElements) << "ten";
    std::atexit([] { std::filesystem::remove_all(root); });
    return tmpl;
  }();
  return root;
}

const zelko::policy::Engine& allowEngine() {
  static const zelko::policy::Engine engine = [] {
    zelko::config::PolicyConfig cfg;
    cfg.ExecMode = "allow";
    cfg.DenySubstrings = zelko::config::DefaultDenySubstrings();
    return zelko::policy::Engine::New(cfg, {"/nonexistent/.zelko"});
  }();
  return engine;
}

double spawnShellTrue() {
  const auto start = Clock::now();
  char sh[] = "sh", dash_c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, dash_c, cmd, nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double execToolTrue(const zelko::Context& ctx) {
  const auto start = Clock::now();
  auto r = zelko::tools::runExec(ctx, "true", nullptr, allowEngine(), workspace());
  if (r.IsError) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ExecOverhead(benchmark::State& state) {
  const zelko::Context ctx;
  double spawn = 0, exec = 0;
  for (auto _ : state) {
    spawn += spawnShellTrue();
    exec += execToolTrue(ctx);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["spawn_us"] = spawn / n * 1e6;
  state.counters["exec_us"] = exec / n * 1e6;
  state.counters["ratio"] = exec / spawn;
}
BENCHMARK(BM_ExecOverhead)->Unit(benchmark::kMicrosecond)->MinTime(3);

Workspace::Opener opener(const benchmark::State& state) {
  return state.range(0) == 0 ? Workspace::Opener::kOpenat2 : Workspace::Opener::kWalk;
}

void BM_ReadFile8K(benchmark::State& state) {
  const Workspace ws(workspace(), opener(state));
  for (auto _ : state) {
    auto r = zelko::tools::readFile(ws, "file8k.txt");
    if (r.Content.size() != 8192) std::abort();
  }
  state.SetLabel(state.range(0) == 0 ? "openat2" : "walk");
}
BENCHMARK(BM_ReadFile8K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The whole check: lexical resolution plus the open that refuses links.
void BM_OpenTenElementPath(benchmark::State& state) {
  const Workspace ws(workspace(), opener(state));
  for (auto _ : state) {
    auto path = ws.resolveWorkspacePath(kTenElements);
    auto fd = ws.openForRead(*path);
    if (!fd) std::abort();
  }
  state.SetLabel(state.range(0) == 0 ? "openat2" : "walk");
}
BENCHMARK(BM_OpenTenElementPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The lexical part alone, and the lstat walk that names a refused link.
void BM_ResolveTenElementPathLexically(benchmark::State& state) {
  const Workspace ws(workspace());
  for (auto _ : state) benchmark::DoNotOptimize(ws.resolveWorkspacePath(kTenElements));
}
BENCHMARK(BM_ResolveTenElementPathLexically);

void BM_FindSymlinkTenElements(benchmark::State& state) {
  const Workspace ws(workspace());
  auto path = ws.resolveWorkspacePath(kTenElements);
  for (auto _ : state) benchmark::DoNotOptimize(ws.findSymlink(*path));
}
BENCHMARK(BM_FindSymlinkTenElements)->Unit(benchmark::kMicrosecond);

void BM_WriteFile8K(benchmark::State& state) {
  const Workspace ws(workspace(), opener(state));
  const std::string content(8192, 'y');
  for (auto _ : state) {
    auto r = zelko::tools::writeFile(ws, "out/w.txt", content);
    if (r.IsError) std::abort();
  }
  state.SetLabel(state.range(0) == 0 ? "openat2" : "walk");
}
BENCHMARK(BM_WriteFile8K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
