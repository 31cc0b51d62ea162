#pragma once

// What an import takes from another agent's installation, and the readers that
// fill it. The installation's schema is not parsed: settings are picked up as
// key/value pairs from JSON, .env and YAML-like files under normalised key
// names, memory notes are concatenated and the first prompt file is kept.
// The readers work on bytes the walk has already read (scavenge.h), so every
// file format here is handled without touching the disk.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"

namespace zelko::migrate {

// Which reader a file goes to, decided by its name alone.
enum class Reader { kNone, kJSON, kEnv, kYAMLish, kMemory, kPrompt };

// The reader for a file name (the first rule that applies, on the name turned
// to lower case): ".json" files, ".env" / ".env.*" / "*.env" files, ".yaml" and
// ".yml" files, memory files, prompt files; kNone for anything else.
Reader classify(std::string_view name);
// "memory.md", "user.md" or "memory*.md" (`lower_name` already lower case).
bool isMemoryFile(std::string_view lower_name);
// One of the prompt file names (`lower_name` already lower case).
bool isPromptFile(std::string_view lower_name);

using KeySet = std::set<std::string, std::less<>>;

struct Scavenged {
  // The memory text kept in full up to this many bytes; beyond it only the
  // length is counted. No namespace file can hold that much anyway (memory
  // must fit a quarter of the context budget), and a tree of 800 half-megabyte
  // memory files must not cost 400 MB of RAM.
  static constexpr size_t kMaxMemoryKept = 1 << 20;

  // Settings under their folded keys: strings, numbers, booleans, null or
  // lists, never objects (objects are flattened). The first value stored
  // under a key wins.
  std::map<std::string, Json> kv;
  // Assignments of .env files under their names as written; a later
  // assignment replaces an earlier one.
  std::map<std::string, std::string> env;
  // Memory files, each under a "<!-- imported from NAME -->" header, joined by
  // empty lines; at most kMaxMemoryKept bytes of it (memory_bytes counts all).
  std::string memory;
  size_t memory_bytes = 0;
  // The first non-empty prompt file, trimmed, and that file's name.
  std::string prompt;
  std::string promptSrc;
  // Recognised files handed to a reader, usable or not.
  int64_t files = 0;
  // When set, kv keeps only these folded keys and env only these names
  // (the ones a mapping will ask for), so that hostile files full of distinct
  // keys cannot make them grow with the tree. Unset, everything is kept.
  std::optional<KeySet> wanted;
  std::optional<KeySet> wanted_env;

  // Each reader takes the bytes read from one file; none of them fails: what
  // cannot be used contributes nothing.
  void readJSON(std::string_view text);
  void readEnv(std::string_view text);
  void readYAMLish(std::string_view text);
  void readMemory(std::string_view name, std::string_view text);
  void readPrompt(std::string_view name, std::string_view text);

  // Stores every non-object member of `object` and of the objects nested in
  // it (in members or list elements) under its folded key, unless the key
  // already has a value. Shallower members are stored before deeper ones, so
  // a top-level "model" wins over one nested in the same file. Iterative: a
  // deeply nested value cannot exhaust the stack.
  void flatten(const Json& object);

  // Stores `value` under `key` (already folded) when the key is wanted
  // and has no value yet.
  void store(const std::string& key, const Json& value);
};

}  // namespace zelko::migrate
