// `zelko chat`: one interactive session on the terminal. The terminal is both
// the channel and the approver, so every approval question is asked where the
// operator is typing.

#include <unistd.h>

#include <cstdio>

#include "base/context.h"
#include "base/logger.h"
#include "channel/cli.h"
#include "cmd/assembly.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"

namespace zelko::cmd {

int runChat(const Args&) {
  config::Config cfg = mustLoad();
  if (std::string hint = credHint(cfg); !hint.empty()) {
    std::fprintf(stderr, "zelko: %s\n", hint.c_str());
    return 1;
  }
  // Ctrl-C, Ctrl-\, SIGTERM and a closed terminal (SIGHUP) cancel the session
  // and the turn in progress, whose running command is killed.
  Context ctx = Context().withCancel();
  auto signals = guardAgentProcess(ctx);

  Agent agent = buildKernel(cfg);
  channel::CLI cli(*agent.kernel, STDIN_FILENO, stdout);
  Status run = cli.Run(ctx);
  signals.reset();
  if (!run && !ctx.cancelled()) fatalf("{}", run.error().message());
  return 0;
}

}  // namespace zelko::cmd
