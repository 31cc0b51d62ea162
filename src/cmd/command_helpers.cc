#include "cmd/command_helpers.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace zelko::cmd
