// Measures `zelko migrate --dry-run` over large installation trees, to show
// that its cost follows the walk's bounds and not the size of the tree. Each
// tree holds --files small files (100,000 by default):
//   mixed   most files in never-entered trees (node_modules, .git, build,
//           dist, .venv), the rest in entered directories with more
//           recognised files than the walk reads;
//   plain   every file in entered directories, none recognised: the walk
//           must list them all, and reads none;
//   flat    every file in one entered directory, none recognised: the
//           largest listing the walk holds at once;
//   deep    every file below the deepest level entered.
// Figures are the best wall and CPU time of --runs runs and the largest peak
// resident memory, beside `find` over the same tree (which lists everything)
// and the peak memory of `zelko version` (the process's own floor).
//
//   migrate_bench [--files 100000] [--runs 5] [--dir DIR]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_timing.h"
#include "common/work_dir.h"

namespace {

using zelko::bench::best;
using zelko::bench::runProcess;
using zelko::bench::Timing;

// prefix + i + suffix (built by appending: g++ 12 warns falsely about
// `"literal" + std::to_string(i)`).
std::string numbered(std::string_view prefix, size_t i, std::string_view suffix) {
  std::string s(prefix);
  s += std::to_string(i);
  s += suffix;
  return s;
}

void mkdirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    std::fprintf(stderr, "mkdir %s: %s\n", path.c_str(), ec.message().c_str());
    std::exit(1);
  }
}

void writeSmall(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// `count` files spread over directories of `per_dir` files under `dir`,
// named by `name(i)`.
void spread(const std::string& dir, size_t count, size_t per_dir,
            const std::function<std::string(size_t)>& name) {
  for (size_t i = 0; i < count; ++i) {
    const std::string sub = dir + numbered("/d", i / per_dir, "");
    if (i % per_dir == 0) mkdirs(sub);
    writeSmall(sub + "/" + name(i), numbered("{\"model\": \"x\", \"n\": ", i, "}\n"));
  }
}

void makeMixed(const std::string& root, size_t files) {
  const size_t skipped_each = files / 10;  // five skipped trees: half the files
  for (const char* skipped : {"node_modules", ".git", "build", "dist", ".venv"}) {
    spread(root + "/" + skipped, skipped_each, 200, [](size_t i) {
      return i % 2 ? numbered("p", i, ".json") : numbered("m", i, ".js");
    });
  }
  // Entered: one recognised file in 40, so the 800-file bound is reached
  // long before the last directory (for 100,000 files: 1,250 recognised).
  spread(root + "/workspace", files - 5 * skipped_each, 500, [](size_t i) {
    if (i % 80 == 40) return numbered("memory-", i, ".md");
    if (i % 80 == 0) return numbered("s", i, ".json");
    return numbered("note", i, ".txt");
  });
  writeSmall(root + "/openclaw.json", "{\"agents\": {\"defaults\": {\"model\": \"claude-x\"}}}");
}

void makePlain(const std::string& root, size_t files) {
  spread(root + "/src", files, 500, [](size_t i) { return numbered("f", i, ".txt"); });
}

void makeFlat(const std::string& root, size_t files) {
  mkdirs(root);
  for (size_t i = 0; i < files; ++i) {
    writeSmall(root + numbered("/file-with-a-longer-name-", i, ".txt"), "x");
  }
}

void makeDeep(const std::string& root, size_t files) {
  std::string deep = root;
  for (size_t level = 1; level <= 8; ++level) deep += numbered("/level", level, "");
  spread(deep, files, 1000, [](size_t i) { return numbered("c", i, ".json"); });
}

struct Tree {
  const char* name;
  void (*make)(const std::string&, size_t);
};

}  // namespace

int main(int argc, char** argv) {
  size_t files = 100000;
  int runs = 5;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") files = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
  }
  const zelko::bench::WorkDir work(dir, "zelko-migrate-bench");
  dir = work.path();
  const std::string home = dir + "/home";
  mkdirs(home);
  const std::string zelko = ZELKO_BINARY;
  const Timing floor = best(runs, [&] { return runProcess({zelko, "version"}, home); });

  const Tree kTrees[] = {{"mixed", makeMixed}, {"plain", makePlain}, {"flat", makeFlat},
                         {"deep", makeDeep}};
  std::printf("%-6s %8s %9s %8s %9s %8s\n", "tree", "files", "wall s", "cpu s", "peak MiB",
              "find s");
  for (const Tree& tree : kTrees) {
    const std::string root = dir + "/" + tree.name;
    if (!std::filesystem::exists(root)) tree.make(root, files);
    // Warm the directory cache so every run, the reference's too, reads memory.
    runProcess({"find", root, "-name", "nothing-matches"}, home);
    const Timing ref = best(runs, [&] { return runProcess({"find", root, "-name", "x"}, home); });
    const Timing got =
        best(runs, [&] { return runProcess({zelko, "migrate", root, "--dry-run"}, home); });
    std::printf("%-6s %8zu %9.3f %8.3f %9.1f %8.3f\n", tree.name, files, got.seconds,
                got.cpu_seconds, static_cast<double>(got.max_rss_kib) / 1024, ref.seconds);
  }
  std::printf("(best of %d runs; `zelko version` peaks at %.1f MiB)\n", runs,
              static_cast<double>(floor.max_rss_kib) / 1024);
  return 0;
}
