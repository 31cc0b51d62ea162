// libFuzzer target: arbitrary bytes as a shell command. CheckExec must
// return one of the three decisions without crashing, the built-in checks
// must answer the same in every mode, the normalised texts must keep their
// shapes, and the linear substitution check must agree with its direct
// (quadratic) reading on short inputs.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "config/config.h"
#include "policy/policy_engine.h"
#include "policy/rce_detector.h"

namespace {

using zelko::policy::Decision;
using zelko::policy::Engine;

Engine engineFor(const char* mode) {
  zelko::config::PolicyConfig cfg;
  cfg.ExecMode = mode;
  cfg.DenySubstrings = zelko::config::DefaultDenySubstrings();
  return Engine::New(cfg, {"/home/ann/.zelko"});
}

struct Engines {
  Engine ask, allow, deny;
};

const Engines& engines() {
  static const Engines e = [] {
    setenv("HOME", "/home/ann", 1);
    return Engines{engineFor("ask"), engineFor("allow"), engineFor("deny")};
  }();
  return e;
}

bool naiveSubstitutionCheck(std::string_view text) {
  for (std::string_view marker : {"$(", "`", "<("}) {
    for (size_t pos = text.find(marker); pos != std::string_view::npos;
         pos = text.find(marker, pos + marker.size())) {
      std::string_view binary = zelko::policy::leadingBinary(text.substr(pos + marker.size()));
      if (zelko::policy::isDownloader(binary)) return true;
    }
  }
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  const Engines& e = engines();

  const Decision ask = e.ask.CheckExec(command);
  check(ask.decision == "deny" || ask.decision == "ask");
  check(ask.message.empty() == (ask.decision != "deny"));
  const Decision allow = e.allow.CheckExec(command);
  const Decision deny = e.deny.CheckExec(command);
  if (ask.decision == "deny") {
    // A built-in check fired: the mode must not matter.
    check(allow == ask && deny == ask);
  } else {
    check(ask.reason == "exec_mode=ask");
    check(allow == Decision{"allow", "exec_mode=allow", ""});
    check(deny.decision == "deny" && deny.reason == "exec_mode=deny");
  }

  // The detector's text differs from the lower-cased one only where an
  // option letter kept its upper case.
  const std::string lower = zelko::toLowerUnicode(command);
  const std::string detector = zelko::policy::keepOptionCase(command, lower);
  check(detector.size() == lower.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    const char d = detector[i];
    check(d == lower[i] || (d >= 'A' && d <= 'Z' && d + ('a' - 'A') == lower[i]));
  }
  const std::string spaced = zelko::policy::foldSpace(lower);
  check(zelko::policy::foldSpace(spaced) == spaced);
  const std::string paths = zelko::policy::normalizePathSpelling(lower);
  check(paths.find("//") == std::string::npos && paths.find("/./") == std::string::npos);

  // The detector on the raw bytes, invalid UTF-8 and upper case included.
  (void)zelko::policy::fetchesAndExecutes(command);
  check(zelko::policy::fields(command) == zelko::splitFields(command));
  if (size <= 512) {
    check(zelko::policy::substitutionStartsWithDownloader(command) ==
          naiveSubstitutionCheck(command));
  }
  return 0;
}
