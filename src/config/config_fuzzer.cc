// libFuzzer target: arbitrary bytes as config.json, through the whole load
// (size and mode checks, parse, schema step, record decoding, validation).
// A file that loads must load again, to the same record, after the record is
// written back the way Save writes it: loading and saving agree.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "testing/fuzzing.h"

namespace {

namespace config = zelko::config;

// The environment overrides would make the loaded record differ from the
// file; the configuration and home directory point into the scratch space.
const std::string& configPath() {
  static const std::string path = [] {
    for (const char* name :
         {"ZELKO_ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY", "ZELKO_OPENAI_COMPAT_API_KEY",
          "OPENROUTER_API_KEY", "ZELKO_TELEGRAM_BOT_TOKEN", "ZELKO_PROVIDER"}) {
      unsetenv(name);
    }
    const std::string& dir = zelko::testing::fuzzScratchDir();
    setenv("HOME", dir.c_str(), 1);
    std::string file = dir + "/config.json";
    setenv("ZELKO_CONFIG", file.c_str(), 1);
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = configPath();
  zelko::testing::writeFuzzFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  config::Loaded first = config::Load();
  if (!first.status) {
    ZELKO_FUZZ_CHECK(!first.status.error().message().empty());
    return 0;
  }
  ZELKO_FUZZ_CHECK(first.config.Validate().has_value());

  zelko::testing::writeFuzzFile(path, first.config.Encode());
  config::Loaded second = config::Load();
  ZELKO_FUZZ_CHECK(second.status.has_value());
  second.config.Deprecations = first.config.Deprecations;
  ZELKO_FUZZ_CHECK(second.config == first.config);
  return 0;
}
