// `zelko chat`: one interactive session on the terminal. The terminal is both
// the channel and the approver, so every approval question is asked where the
// operator is typing.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <optional>

#include "base/context.h"
#include "base/logger.h"
#include "base/files.h"
#include "base/redact.h"
#include "channel/cli.h"
#include "channel/cli_activity.h"
#include "cmd/assembly.h"
#include "cmd/command_helpers.h"
#include "cmd/commands.h"

namespace zelko::cmd {
namespace {

// What the tool lines must not show: the configured keys, and the
// credentials of the configured provider URLs.
Redactor secretsRedactor(const config::Config& cfg) {
  Redactor redact = Redactor::ForErrors();
  redact.hideSecret(cfg.Anthropic.APIKey, kMasked).hideSecret(cfg.OpenAI.APIKey, kMasked);
  redact.hideURL(cfg.Anthropic.BaseURL).hideURL(cfg.OpenAI.BaseURL);
  return redact;
}

// A terminal that can be drawn on: not a pipe or file, and not one that
// says it takes no escape sequences (TERM unset or "dumb", as in an editor's
// shell buffer).
bool capableTerminal(int fd) {
  if (::isatty(fd) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

int runChat(const Args&) {
  config::Config cfg = mustLoad();
  if (reportMissingCredential(cfg)) return 1;
  // Ctrl-C, Ctrl-\, SIGTERM and a closed terminal (SIGHUP) cancel the session
  // and the turn in progress, whose running command is killed.
  Context ctx = Context().withCancel();
  auto signals = guardAgentProcess(ctx);

  Agent agent = buildKernel(cfg);
  // The indicator and the tool lines are for a person at a terminal that
  // takes escape sequences; a script reading standard error gets exactly
  // the lines it got before.
  std::optional<channel::TerminalActivity> activity;
  if (capableTerminal(STDERR_FILENO)) activity.emplace(STDERR_FILENO, secretsRedactor(cfg));
  channel::CLI cli(*agent.kernel, STDIN_FILENO, stdout, activity ? &*activity : nullptr);
  // Editing keys and the recall of earlier messages, for a person typing.
  if (capableTerminal(STDIN_FILENO) && ::isatty(STDOUT_FILENO) != 0) {
    cli.useLineEditor(channel::LineEditor::New(
        stdin, stdout, channel::ChatHistory(joinPath(cfg.DataDir, channel::kChatHistoryFile))));
  }
  Status run = cli.Run(ctx);
  signals.reset();
  if (!run && !ctx.cancelled()) fatalf("{}", run.error().message());
  return 0;
}

}  // namespace zelko::cmd
