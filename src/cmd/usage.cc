#include "cmd/usage.h"

namespace zelko::cmd {
namespace {

// A small owl keeping watch: four lines, printed before the usage.
constexpr const char kMascot[] =
    "   ,___,\n"
    "   (o,o)   zelko\n"
    "   /)_)    keeps watch\n"
    "    \"\"";

constexpr const char kUsage[] =
    "\n"
    "zelko — a small, safe, replayable self-hosted agent\n"
    "\n"
    "usage: zelko <command>\n"
    "\n"
    "  init      write starter config to ~/.zelko/config.json (chmod 600)\n"
    "  doctor    diagnose config, credentials, connectivity, memory pressure\n"
    "  chat      interactive CLI session\n"
    "  run       start channel daemons (Telegram) — use under systemd\n"
    "  replay    print linear event history: zelko replay <session>\n"
    "  sessions  list known sessions\n"
    "  budget    show today's spend and the configured caps\n"
    "  migrate   import an OpenClaw/Hermes install: zelko migrate <dir> [--from "
    "auto|openclaw|hermes] [--dry-run] [--force]\n"
    "  verify    check the event-log hash chain for tampering: zelko verify [session]\n"
    "  version   print version\n"
    "  help      show this help";

}  // namespace

std::string usageText() {
  std::string text(kMascot);
  text.push_back('\n');
  text.append(kUsage);
  text.push_back('\n');
  return text;
}

void printUsage(std::FILE* out) {
  std::string text = usageText();
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace zelko::cmd
