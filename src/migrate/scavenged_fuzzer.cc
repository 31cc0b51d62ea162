// libFuzzer target: arbitrary bytes as a settings file of another agent's
// installation, read as JSON, .env or YAML-like text (the first byte picks the
// reader and whether only the wanted keys are kept), then mapped onto a
// configuration. Settings are stored under normalised keys and never as
// objects, the filters of kept keys hold, and the mapping never copies a
// credential into the configuration.

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "migrate/import.h"
#include "migrate/scavenged.h"
#include "testing/fuzzing.h"

namespace {

namespace migrate = zelko::migrate;

bool normalisedKey(std::string_view key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  migrate::Scavenged found = (data[0] & 4) != 0 ? migrate::wantedOnly() : migrate::Scavenged{};
  switch (data[0] & 3) {
    case 0:
      found.readJSON(text);
      break;
    case 1:
      found.readEnv(text);
      break;
    default:
      found.readYAMLish(text);
      break;
  }
  for (const auto& [key, value] : found.kv) {
    ZELKO_FUZZ_CHECK(normalisedKey(key));
    ZELKO_FUZZ_CHECK(!value.is_object());
    if (found.wanted) ZELKO_FUZZ_CHECK(found.wanted->contains(key));
  }
  for (const auto& [name, value] : found.env) {
    if (found.wanted_env) ZELKO_FUZZ_CHECK(found.wanted_env->contains(name));
  }

  zelko::config::Config cfg;
  migrate::Report report;
  migrate::mapProvider(cfg, found, report);
  migrate::mapTelegram(cfg, found, report);
  ZELKO_FUZZ_CHECK(cfg.Anthropic.APIKey.empty());
  ZELKO_FUZZ_CHECK(cfg.OpenAI.APIKey.empty());
  ZELKO_FUZZ_CHECK(cfg.Telegram.BotToken.empty());
  return 0;
}
