/*
 * Hides credentials in report text. ForConfig gathers the keys, the bot token and the base-URL
 * credentials. The constructor drops empty values and orders the rest longest first. Then
 * operator() replaces every occurrence of each secret by its mask.
 */
#include "doctor/secrets.h"

#include <algorithm>

#include "base/url.h"

namespace zelko::doctor {

std::string mask(std::string_view secret) {
  // For example, "abcdefghij" gives "abcd…ghij"; the ellipsis is three UTF-8 bytes.
  if (secret.size() <= 8) return "****";
  std::string out(secret.substr(0, 4));
  out += "…";
  out += secret.substr(secret.size() - 4);
  return out;
}

SecretScrubber SecretScrubber::ForConfig(const config::Config& cfg) {
  std::vector<std::string> secrets = {cfg.Anthropic.APIKey, cfg.OpenAI.APIKey,
                                      cfg.Telegram.BotToken};
  for (const std::string* url : {&cfg.Anthropic.BaseURL, &cfg.OpenAI.BaseURL}) {
    for (std::string& part : urlCredentials(*url)) secrets.push_back(std::move(part));
  }
  return SecretScrubber(std::move(secrets));
}

SecretScrubber::SecretScrubber(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  // Empty secrets must go: an empty string is found at every position, so the replacement loop
  // would never end.
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  // stable_sort keeps secrets of equal length in the order they were gathered.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretScrubber::operator()(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    const std::string masked = mask(secret);
    // The search resumes after the inserted mask, so a mask that happens to
    // contain the secret (a secret of asterisks) is never replaced again.
    for (size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + masked.size())) {
      out.replace(at, secret.size(), masked);
    }
  }
  return out;
}

}  // namespace zelko::doctor
