// libFuzzer target: arbitrary bytes as a shell command. CheckExec must
// return one of the three decisions without crashing, the built-in checks
// must answer the same in every mode, the normalised texts must keep their
// shapes, and the linear substitution check must agree with its direct
// (quadratic) reading on short inputs. The unit tests also drive this entry
// with generated commands (check_exec_fuzzer_test.cc), so its checks run on
// every build, not only under libFuzzer.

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
  return Engine(cfg, {"/home/ann/.zelko"});
}

struct Engines {
  Engine ask, allow, deny;
};

const Engines& engines() {
  static const Engines e = [] {
    // The engines read HOME when built; put back what was there, for the
    // unit tests that share this process.
    const char* old = getenv("HOME");
    const std::string saved = old != nullptr ? old : "";
    setenv("HOME", "/home/ann", 1);
    Engines built{engineFor("ask"), engineFor("allow"), engineFor("deny")};
    if (old != nullptr) {
      setenv("HOME", saved.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    return built;
  }();
  return e;
}

bool naiveSubstitutionCheck(std::string_view text) {
  for (std::string_view marker : {"$(", "`", "<("}) {
    for (size_t pos = text.find(marker); pos != std::string_view::npos;
         pos = text.find(marker, pos + marker.size())) {
      const std::string binary = zelko::policy::leadingBinary(text.substr(pos + marker.size()));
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
  // Reading a word as the shell does only ever removes bytes.
  check(zelko::policy::shellWord(command).size() <= command.size());
  check(zelko::policy::fields(command) == zelko::splitFields(command));
  if (size <= 512) {
    check(zelko::policy::substitutionStartsWithDownloader(command) ==
          naiveSubstitutionCheck(command));
  }
  return 0;
}
