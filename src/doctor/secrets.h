#pragma once

// The diagnostics report is meant to be pasted into public bug reports, so no
// credential may appear in it whole: keys and tokens are shown only in their
// masked form, and every text that comes from outside the report's own
// wording (URLs, paths, error texts that quote a URL) is scrubbed of them.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace zelko::doctor {

// "****" for a secret of 8 bytes or fewer; otherwise its first 4 bytes, "…"
// and its last 4 bytes. Short secrets are hidden entirely because showing 8 of
// their bytes would show all or most of them.
std::string mask(std::string_view secret);

// Replaces every occurrence of a known secret in a text by its mask.
class SecretScrubber {
 public:
  // The API keys and the bot token of `cfg`, plus the user names and
  // passwords written into its two base URLs. Empty values are skipped.
  static SecretScrubber ForConfig(const config::Config& cfg);

  explicit SecretScrubber(std::vector<std::string> secrets);

  // `text` with each secret replaced by mask(secret). Longer secrets are
  // replaced first, so a secret that contains another is hidden whole.
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // non-empty, longest first
};

}  // namespace zelko::doctor
