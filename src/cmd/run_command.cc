// `zelko run`: the Telegram bot daemon, meant to run under a service manager.
// The kernel has no default approver: the channel hands a per-chat approver
// with every message, so a command is only ever approved from the chat that
// asked for it. SIGINT, SIGTERM, SIGHUP and SIGQUIT stop it cleanly; any
// other end of the channel is a fatal error.

#include <cstdio>

#include "base/context.h"
#include "base/logger.h"
#include "base/version.h"
#include "channel/telegram.h"
#include "cmd/assembly.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"

namespace zelko::cmd {

int runRun(const Args&) {
  config::Config cfg = mustLoad();
  if (!cfg.Telegram.Enabled) {
    std::fprintf(stderr, "no channels enabled: set telegram.enabled=true in %s\n",
                 config::Path().c_str());
    return 1;
  }
  // The bot token travels in every request URL: a refused origin override
  // stops the bot before anything is sent.
  if (auto base = channel::telegramAPIBase(); !base) {
    std::fprintf(stderr, "zelko: %s\n", base.error().message().c_str());
    return 1;
  }
  if (std::string hint = credHint(cfg); !hint.empty()) {
    std::fprintf(stderr, "zelko: %s\n", hint.c_str());
    return 1;
  }
  // The termination signals stop the bot: the poller ends, the worker
  // finishes or gives back the message in hand, and the spool is closed.
  Context ctx = Context().withCancel();
  auto signals = guardAgentProcess(ctx);

  Agent agent = buildKernel(nullptr, cfg);
  auto bot = channel::NewTelegram(cfg.Telegram, *agent.kernel, cfg.DataDir);

  logf("zelko {} starting (provider={})", kVersion, cfg.Provider);
  Status run = bot->Run(ctx);
  if (!run && !ctx.cancelled()) fatalf("{}", run.error().message());
  logf("zelko stopped.");
  bot.reset();
  signals.reset();
  return 0;
}

}  // namespace zelko::cmd
