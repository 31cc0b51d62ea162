// What a tool call costs beyond the work it asks for. The exec tool runs
// `/bin/sh -c true`, unconfined and confined by the kernel, and is timed
// against posix_spawn of the same command in turns within one loop, so all
// see the same machine; "ratio" and "confined_ratio" are the exec tool's time
// over the bare spawn's (the goal is at most 1.5). Confinement is also timed
// in its parts: preparing the ruleset, the parent's check before each child,
// and the child's own restriction. The file tools are timed on an 8 KiB file
// and on a path of ten elements, each with openat2 and with the element walk
// used without it.

#include <spawn.h>
#include <sys/mman.h>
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
#include "tools/confinement.h"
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

// A home as an operator has it, with the data directory in it: 60 entries
// beside .zelko, each of which needs a rule.
struct ConfinedLayout {
  std::string home, data, ws;
};

const ConfinedLayout& confinedLayout() {
  static const ConfinedLayout layout = [] {
    const std::string home = workspace() + "/home";
    for (int i = 0; i < 30; ++i) {
      std::filesystem::create_directories(home + "/dir" + std::to_string(i));
      std::ofstream(home + "/.rc" + std::to_string(i)) << "rc";
    }
    std::filesystem::create_directories(home + "/.zelko");
    std::filesystem::create_directories(home + "/.zelko-workspace");
    return ConfinedLayout{home, home + "/.zelko", home + "/.zelko-workspace"};
  }();
  return layout;
}

const zelko::tools::Confinement& confinement() {
  static const std::unique_ptr<zelko::tools::Confinement> c = [] {
    auto made = zelko::tools::Confinement::New({confinedLayout().data}, true);
    if (!made->active()) {
      std::fprintf(stderr, "no confinement: %s\n", made->reason().c_str());
      std::abort();
    }
    return made;
  }();
  return *c;
}

double execToolTrue(const zelko::Context& ctx, const zelko::tools::Confinement* confinement) {
  const auto start = Clock::now();
  auto r =
      zelko::tools::runExec(ctx, "true", nullptr, allowEngine(), confinedLayout().ws, confinement);
  if (r.IsError) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ExecOverhead(benchmark::State& state) {
  if (zelko::tools::landlockAbi() == 0) {
    state.SkipWithError("this kernel offers no Landlock");
    return;
  }
  const zelko::Context ctx;
  const zelko::tools::Confinement* confined = &confinement();
  double spawn = 0, exec = 0, exec_confined = 0;
  for (auto _ : state) {
    spawn += spawnShellTrue();
    exec += execToolTrue(ctx, nullptr);
    exec_confined += execToolTrue(ctx, confined);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["spawn_us"] = spawn / n * 1e6;
  state.counters["exec_us"] = exec / n * 1e6;
  state.counters["confined_us"] = exec_confined / n * 1e6;
  state.counters["ratio"] = exec / spawn;
  state.counters["confined_ratio"] = exec_confined / spawn;
}
BENCHMARK(BM_ExecOverhead)->Unit(benchmark::kMicrosecond)->MinTime(3);

// Preparing the ruleset, as a registry does once: one rule per entry of the
// data directory's ancestors.
void BM_ConfinementPrepare(benchmark::State& state) {
  if (zelko::tools::landlockAbi() == 0) {
    state.SkipWithError("this kernel offers no Landlock");
    return;
  }
  size_t rules = 0;
  for (auto _ : state) {
    auto c = zelko::tools::Confinement::New({confinedLayout().data}, true);
    if (!c->active()) std::abort();
    rules = c->ruleCount();
  }
  state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_ConfinementPrepare)->Unit(benchmark::kMicrosecond);

// The parent's part before each child: the ancestors' stat against the
// ruleset's, nothing rebuilt.
void BM_ConfinementLease(benchmark::State& state) {
  if (zelko::tools::landlockAbi() == 0) {
    state.SkipWithError("this kernel offers no Landlock");
    return;
  }
  const zelko::tools::Confinement& c = confinement();
  for (auto _ : state) benchmark::DoNotOptimize(c.forChild());
}
BENCHMARK(BM_ConfinementLease)->Unit(benchmark::kMicrosecond);

// The child's part: dropping CAP_SYS_PTRACE and the two system calls of
// confineChild, timed inside a forked child (its clock, written to a page
// shared with us), so the fork itself, which is far slower and noisier,
// stays out of the figure.
void BM_ConfinementInChild(benchmark::State& state) {
  if (zelko::tools::landlockAbi() == 0) {
    state.SkipWithError("this kernel offers no Landlock");
    return;
  }
  auto lease = confinement().forChild();
  if (!lease) std::abort();
  const zelko::tools::ChildConfinement child = lease->child();
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  auto* took_ns = static_cast<volatile int64_t*>(page);
  double total = 0;
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto start = Clock::now();
      if (zelko::tools::dropTracingCapability() != 0 || zelko::tools::confineChild(child) != 0) {
        ::_exit(1);
      }
      *took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    total += static_cast<double>(*took_ns);
  }
  ::munmap(page, 4096);
  state.counters["confine_us"] = total / static_cast<double>(state.iterations()) / 1e3;
}
BENCHMARK(BM_ConfinementInChild)->Unit(benchmark::kMicrosecond)->MinTime(2);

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
