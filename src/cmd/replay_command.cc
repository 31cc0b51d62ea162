// zelko replay <session>: the session's history as text on standard output,
// unreadable lines reported afterwards on standard error.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "eventlog/reader.h"
#include "eventlog/replay.h"

namespace zelko::cmd {
namespace {

constexpr size_t kFlushBytes = 64 * 1024;

}  // namespace

int runReplay(const Args& args) {
  if (args.empty()) {
    std::fputs("usage: zelko replay <session>   (see: zelko sessions)\n", stderr);
    return 2;
  }
  const config::Config cfg = mustLoad();
  // Streamed: memory stays bounded by the longest line however long the
  // session. A missing or unopenable file fails before anything is printed.
  std::string out;
  eventlog::ReplayFormatter formatter;
  eventlog::ScanResult scan = eventlog::ScanTolerant(cfg.DataDir, args[0], [&](eventlog::Event& e) {
    formatter.append(out, e);
    if (out.size() >= kFlushBytes) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  });
  if (scan.error) fatalf("{}", scan.error->message());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  for (const eventlog::Corruption& c : scan.corruptions) {
    fmt::print(stderr, "!! unreadable line {}{}: {}\n", c.Line,
               c.Trailing ? " (final line — likely a crash mid-write)" : "", c.Reason);
  }
  return 0;
}

}  // namespace zelko::cmd
