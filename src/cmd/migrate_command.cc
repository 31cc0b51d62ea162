// `zelko migrate <dir>`: imports another agent's installation, prints what
// was mapped, what needs attention and which secrets to set, validates the
// result and writes it. Every refusal comes before anything is written; an
// existing configuration is only replaced with --force, and then atomically,
// so a failed write leaves the old file whole. Memory the operator already
// has is never overwritten by the import.


#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "memory/store.h"
#include "migrate/import.h"

namespace zelko::cmd {
namespace {

constexpr std::string_view kUsage =
    "usage: zelko migrate <dir> [--from auto|openclaw|hermes] [--dry-run] [--force]";

struct Options {
  std::string dir;
  migrate::Source from = migrate::Source::kAuto;
  bool dry_run = false;
  bool force = false;
};

void printErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }
void printOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The options, or the exit status of a usage error (its message printed).
std::variant<Options, int> parseArgs(const Args& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--from" || a == "-from") {
      if (i + 1 == args.size()) {
        printErr("migrate: --from needs a value (auto|openclaw|hermes)\n");
        return 2;
      }
      auto source = migrate::parseSource(args[++i]);
      if (!source) {
        printErr(fmt::format("migrate: --from must be auto|openclaw|hermes, got {}\n", args[i]));
        return 2;
      }
      o.from = *source;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a.starts_with("-")) {
      printErr(fmt::format("migrate: unknown flag {}\n", a));
      return 2;
    } else {
      o.dir = a;
    }
  }
  if (o.dir.empty()) {
    printErr(fmt::format("{}\n", kUsage));
    return 2;
  }
  return o;
}

void printList(std::string_view title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string out = fmt::format("\n{}:\n", title);
  // Lines carry text from the foreign installation (file names, the
  // directory as typed): its control characters are shown as escapes, so
  // they cannot reach the terminal or break an entry over two lines.
  for (const std::string& line : lines) {
    out += fmt::format("  • {}\n", escapeControlsInLine(line));
  }
  printOut(out);
}

// Seeds the "default" namespace unless that would lose notes the operator
// already has. --force is about the configuration only.
void seedMemory(const config::Config& cfg, const std::string& text) {
  auto store = memory::Store::New(cfg.DataDir, cfg.Agent.MemoryMaxBytes);
  const std::string path = store->Path("default");
  auto seeded = store->SeedIfEmpty("default", text);
  if (!seeded) {
    printErr(fmt::format("migrate: seeding memory: {}\n", seeded.error().message()));
    return;
  }
  switch (*seeded) {
    case memory::Store::Seeding::kLegacyWaiting:
      printOut(fmt::format("memory left as it is — {} is still to be moved into {}; the imported "
                           "memory was not seeded\n",
                           store->legacyPath(), path));
      return;
    case memory::Store::Seeding::kHoldsNotes:
      printOut(fmt::format(
          "memory left as it is — {} already holds notes; the imported memory was not seeded\n",
          path));
      return;
    case memory::Store::Seeding::kSeeded:
      printOut(fmt::format("seeded memory → {}\n", path));
      return;
  }
}

}  // namespace

int runMigrate(const Args& args) {
  auto parsed = parseArgs(args);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& o = std::get<Options>(parsed);

  // The existing configuration and the environment play no part: the result
  // is the defaults plus what was mapped.
  auto imported = migrate::Import(o.dir, o.from, config::Default());
  if (!imported) {
    printErr(fmt::format("migrate: {}\n", escapeControlsInLine(imported.error().message())));
    return 1;
  }
  const config::Config& cfg = imported->config;
  const migrate::Report& report = imported->report;

  printOut(fmt::format("zelko migrate — source {} ({})\n", escapeControlsInLine(o.dir),
                       migrate::sourceName(report.source)));
  printList("mapped", report.mapped);
  printList("skipped (needs your attention)", report.skipped);
  printList("secrets (set these as environment variables)", report.secrets);
  std::fflush(stdout);
  for (const std::string& key : report.cleaned) {
    printErr(fmt::format(
        "migrate: control characters (such as ESC or BEL) were dropped from {} as imported\n",
        key));
  }

  if (auto valid = cfg.Validate(); !valid) {
    printErr(fmt::format("\nmigrate: imported config is invalid: {}\n",
                         escapeControlsInLine(valid.error().message())));
    printErr("nothing was written; fix the source or import fewer fields.\n");
    return 1;
  }
  if (o.dry_run) {
    printOut("\n--dry-run: nothing written. Re-run without --dry-run to apply.\n");
    return 0;
  }

  const std::string path = config::Path();
  // lstat: a dangling link at the path is something there too.
  const bool exists = pathExists(path);
  if (exists && !o.force) {
    printErr(fmt::format(
        "\nmigrate: {} already exists — re-run with --force to overwrite (a backup is NOT made).\n",
        path));
    return 1;
  }
  if (auto w = exists ? cfg.Replace() : cfg.Save(); !w) {
    printErr(fmt::format("\nmigrate: writing config: {}\n", w.error().message()));
    return 1;
  }
  printOut(fmt::format("\nwrote {}\n", path));
  std::fflush(stdout);

  if (!imported->memory.empty()) seedMemory(cfg, imported->memory);
  printOut("\nnext: set any secrets listed above, then run `zelko doctor`.\n");
  return 0;
}

}  // namespace zelko::cmd
