#pragma once

// Turns what the walk scavenged into a configuration and a report. The
// mapping is conservative: it fills the provider, model, base URL, system
// prompt and Telegram chat allow-list and nothing else. Credentials are never
// copied: the report names the variables it saw (never their values) and says
// which environment variable zelko reads instead. The mapping is the same for
// both products; the source only labels the report.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "migrate/scavenge.h"
#include "migrate/scavenged.h"

namespace zelko::migrate {

// The outcome of an import, in the order the steps added the lines.
struct Report {
  Source source = Source::kAuto;        // as given, or as detected when kAuto was given
  std::vector<std::string> mapped;      // what was carried over
  std::vector<std::string> skipped;     // what needs the operator's attention
  std::vector<std::string> secrets;     // credentials seen, named only
  // The configuration keys whose imported values had control characters
  // dropped (see Import); the command says so on standard error.
  std::vector<std::string> cleaned;

  void noteMapped(std::string line) { mapped.push_back(std::move(line)); }
  void skip(std::string line) { skipped.push_back(std::move(line)); }
  void secret(std::string line) { secrets.push_back(std::move(line)); }
};

struct Imported {
  config::Config config;  // `base` plus what was mapped
  Report report;
  // The scavenged memory, trimmed (possibly empty), kept up to
  // Scavenged::kMaxMemoryKept bytes; memory_bytes is its whole length.
  std::string memory;
  size_t memory_bytes = 0;
};

// Imports the installation in `dir` onto `base`. Text values taken from the
// source (model, base URL, system prompt) have their control characters
// dropped (ESC, BEL, C1 controls, bidirectional overrides; line breaks and
// tabs too, but for the prompt's): config values are shown in reports and
// logs and sent in prompts, where such bytes could drive a terminal or hide
// text. The keys so cleaned are listed in Report::cleaned. Fails with
// "source DIR: ..." when `dir` cannot be looked up, "source DIR is not a
// directory", or the walk's own error; unreadable files inside never fail it.
// Reads only.
Result<Imported> Import(const std::string& dir, Source from, const config::Config& base);

// Fill the provider section and the Telegram allow-list of `cfg` and add
// their report lines.
void mapProvider(config::Config& cfg, const Scavenged& found, Report& report);
void mapTelegram(config::Config& cfg, const Scavenged& found, Report& report);

// The first of `keys` (tried in order, folded) under which `found.kv`
// holds a string that is not blank, trimmed; empty when none does.
std::string firstString(const Scavenged& found, std::span<const std::string_view> keys);

// Whether a model name is a stand-in rather than a model: blank, or (trimmed,
// lower case) "auto", "none", "null", "model", "default", "example",
// "changeme" or "your-model".
bool isPlaceholder(std::string_view text);

// Identifiers in a value: a number gives itself (fraction dropped), a string
// each comma-separated piece that is a decimal integer, a list each such
// number or string element. Values outside the signed 64-bit range, and
// anything else, give nothing.
std::vector<int64_t> toInt64s(const Json& value);

// `ids` without repeats, in ascending order.
std::vector<int64_t> dedupeInt64(std::vector<int64_t> ids);

// A record that keeps only the keys and variables the mapping looks up
// (Scavenged::wanted, Scavenged::wanted_env).
Scavenged wantedOnly();

}  // namespace zelko::migrate
