// zelko sessions: the names of the sessions that have logs, one per line.

#include <cstdio>

#include "base/logger.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"
#include "cmd/output.h"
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
  // The names are file names, and anyone who can write the directory
  // chooses them: on a terminal their control characters are escaped.
  for (const std::string& name : *names) printLogText(name + "\n");
  return 0;
}

}  // namespace zelko::cmd
