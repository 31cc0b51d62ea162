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

int runReplay(const Args& args) {
  if (args.empty()) {
    std::fputs("usage: zelko replay <session>   (see: zelko sessions)\n", stderr);
    return 2;
  }
  const config::Config cfg = mustLoad();
  eventlog::TolerantRead read = eventlog::ReadTolerant(cfg.DataDir, args[0]);
  if (read.error) fatalf("{}", read.error->message());
  const std::string text = eventlog::FormatReplay(read.events);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  for (const eventlog::Corruption& c : read.corruptions) {
    fmt::print(stderr, "!! unreadable line {}{}: {}\n", c.Line,
               c.Trailing ? " (final line — likely a crash mid-write)" : "", c.Reason);
  }
  return 0;
}

}  // namespace zelko::cmd
