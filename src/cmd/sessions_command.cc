// zelko sessions: the names of the sessions that have logs, one per line.

#include <cstdio>

#include <fmt/format.h>

#include "base/logger.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "eventlog/reader.h"

namespace zelko::cmd {

int runSessions(const Args&) {
  const config::Config cfg = mustLoad();
  auto names = eventlog::Sessions(cfg.DataDir);
  if (!names) fatalf("{}", names.error().message());
  if (names->empty()) {
    std::fputs("no sessions yet\n", stdout);
    return 0;
  }
  for (const std::string& name : *names) fmt::print(stdout, "{}\n", name);
  return 0;
}

}  // namespace zelko::cmd
