#pragma once

// The line `chat` and `run` log at start about exec confinement, as this
// machine's kernel should make it for one protected path: active with the
// kernel's Landlock ABI where it has one. Without Landlock the reason is the
// kernel's own, so the expected line is then the one the confinement gives.
// Header-only; a test that includes it links zelko_tools.

#include <string>

#include <fmt/format.h>

#include "tools/confinement.h"

namespace zelko::testing {

inline std::string confinementStatusLine(const std::string& protected_path) {
  const int abi = tools::landlockAbi();
  if (abi == 0) return tools::Confinement::New({protected_path}, true)->statusLine();
  return fmt::format(
      "zelko: exec confinement is active (Landlock ABI {}): commands are kept out of {}{}", abi,
      protected_path, abi >= 6 ? " and cannot signal zelko" : "");
}

}  // namespace zelko::testing
