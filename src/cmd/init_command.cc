// `zelko init` writes the starter configuration once; an existing file is
// never read or touched. `zelko version` prints the build's version.

#include <cstdio>

#include "base/files.h"
#include "base/logger.h"
#include "base/version.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace zelko::cmd {

int runInit(const Args&) {
  const std::string path = config::Path();
  if (pathExists(path)) {
    std::printf("config already exists at %s\n", path.c_str());
    return 0;
  }
  if (auto saved = config::Default().Save(); !saved) fatalf("{}", saved.error().message());
  std::printf("wrote starter config: %s (mode 0600)\n", path.c_str());
  std::puts("next steps:");
  std::puts("  1. export ZELKO_ANTHROPIC_API_KEY=sk-ant-...   (or edit the config)");
  std::puts("  2. zelko doctor");
  std::puts("  3. zelko chat");
  return 0;
}

int runVersion(const Args&) {
  std::printf("zelko %s\n", kVersion);
  return 0;
}

}  // namespace zelko::cmd
