#include "cmd/command_helpers.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/dumpable.h"
#include "base/logger.h"
#include "tools/child_guard.h"

namespace zelko::cmd {

config::Config mustLoad() {
  config::Loaded loaded = config::Load();
  if (!loaded.status) {
    std::fprintf(stderr, "config error: %s\n", loaded.status.error().what());
    std::fputs("run `zelko doctor` for details, or `zelko init` to create a starter config.\n",
               stderr);
    std::exit(1);
  }
  for (const std::string& notice : loaded.config.Deprecations) {
    std::fprintf(stderr, "config notice: %s\n", notice.c_str());
  }
  return std::move(loaded.config);
}

std::unique_ptr<SignalCanceller> guardAgentProcess(const Context& ctx) {
  ::signal(SIGPIPE, SIG_IGN);
  if (Status s = makeNonDumpable(); !s) fatalf("{}", s.error().message());
  // Forked while this is the only thread, and after the process became
  // non-dumpable, which the guard inherits.
  if (Status s = tools::startChildGuard(); !s) fatalf("{}", s.error().message());
  // Before any other thread exists: one started earlier, with the signals
  // unblocked, could take one with its default effect.
  auto signals = SignalCanceller::New(ctx);
  if (!signals) fatalf("{}", signals.error().message());
  return std::move(*signals);
}

}  // namespace zelko::cmd
