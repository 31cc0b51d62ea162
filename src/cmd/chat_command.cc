// `zelko chat`: one interactive session on the terminal. The terminal is both
// the channel and the approver, so every approval question is asked where the
// operator is typing.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/context.h"
#include "base/dumpable.h"
#include "base/logger.h"
#include "base/signals.h"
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
  // A closed terminal or pipe must end the loop through its read, not kill
  // the process in the middle of writing a turn's records.
  ::signal(SIGPIPE, SIG_IGN);
  // The commands the model runs are children of this process: keep our
  // environment (the API keys) out of their reach through /proc.
  if (Status s = makeNonDumpable(); !s) fatalf("{}", s.error().message());

  // Ctrl-C and SIGTERM become cancellation before anything starts a thread
  // that could take the signal with its default effect.
  Context ctx = Context().withCancel();
  auto signals = SignalCanceller::New(ctx);
  if (!signals) fatalf("{}", signals.error().message());

  channel::CLI cli(STDIN_FILENO, stdout);
  Agent agent = buildKernel(&cli, cfg);
  cli.Attach(*agent.kernel);
  Status run = cli.Run(ctx);
  signals->reset();
  if (!run && !ctx.cancelled()) fatalf("{}", run.error().message());
  return 0;
}

}  // namespace zelko::cmd
