// Readers for the file kinds an installation keeps its settings in. They are
// deliberately forgiving and shallow: anything they do not understand is
// passed over, and nothing they read can make them fail.

#include "migrate/scavenged.h"

#include <deque>

#include "base/unicode.h"

namespace zelko::migrate {
namespace {

// The lines of `text` split at each "\n" (a final line without one included).
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// `s` without every leading and trailing quote character (" or ').
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The extension of a name: from its last "." on, empty when there is none.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

bool isMemoryFile(std::string_view lower_name) {
  return lower_name == "memory.md" || lower_name == "user.md" ||
         (lower_name.starts_with("memory") && lower_name.ends_with(".md"));
}

bool isPromptFile(std::string_view lower_name) {
  for (std::string_view p : {"agent.md", "agents.md", "prompt.md", "system.md", "persona.md",
                             "instructions.md", "system_prompt.txt"}) {
    if (lower_name == p) return true;
  }
  return false;
}

Reader classify(std::string_view name) {
  const std::string lower = toLowerUnicode(name);
  const std::string_view ext = extension(lower);
  if (ext == ".json") return Reader::kJSON;
  if (lower == ".env" || lower.starts_with(".env.") || ext == ".env") return Reader::kEnv;
  if (ext == ".yaml" || ext == ".yml") return Reader::kYAMLish;
  if (isMemoryFile(lower)) return Reader::kMemory;
  if (isPromptFile(lower)) return Reader::kPrompt;
  return Reader::kNone;
}

void Scavenged::store(const std::string& key, const Json& value) {
  if (wanted && !wanted->contains(key)) return;
  kv.try_emplace(key, value);
}

void Scavenged::flatten(const Json& object) {
  // Breadth first: every member of one object is looked at before the
  // objects nested in it.
  std::deque<const Json*> pending{&object};
  while (!pending.empty()) {
    const Json& obj = *pending.front();
    pending.pop_front();
    for (const auto& [key, value] : obj.items()) {
      if (value.is_object()) {
        pending.push_back(&value);
        continue;
      }
      store(foldKey(key), value);
      if (value.is_array()) {
        for (const Json& element : value) {
          if (element.is_object()) pending.push_back(&element);
        }
      }
    }
  }
}

void Scavenged::readJSON(std::string_view text) {
  // parseJson refuses documents nested deeper than it can safely take; a
  // file cut at the read bound does not parse either. Both contribute nothing.
  auto tree = parseJson(text);
  if (tree && tree->is_object()) flatten(*tree);
}

void Scavenged::readEnv(std::string_view text) {
  forEachLine(text, [this](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    if (line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(trimSpace(line.substr(0, eq)));
    std::string value(trimQuotes(trimSpace(line.substr(eq + 1))));
    if (std::string key = foldKey(name); !key.empty()) store(key, value);
    if (!wanted_env || wanted_env->contains(name)) env[std::move(name)] = std::move(value);
  });
}

void Scavenged::readYAMLish(std::string_view text) {
  // Top-level "key: value" lines only; an indented line belongs to a nested
  // block, and a key without a value opens one.
  forEachLine(text, [this](std::string_view line) {
    if (line.empty()) return;
    const char first = line.front();
    if (first == ' ' || first == '\t' || first == '#' || first == '-') return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = trimQuotes(trimSpace(line.substr(colon + 1)));
    if (value.empty()) return;
    std::string key = foldKey(line.substr(0, colon));
    if (key.empty()) return;
    store(key, std::string(value));
  });
}

void Scavenged::readMemory(std::string_view name, std::string_view text) {
  std::string_view body = trimSpace(text);
  if (body.empty()) return;
  std::string piece = memory_bytes > 0 ? "\n\n" : "";
  piece += "<!-- imported from ";
  piece += name;
  piece += " -->\n";
  piece += body;
  memory_bytes += piece.size();
  if (memory.size() < kMaxMemoryKept) {
    memory.append(std::string_view(piece).substr(0, kMaxMemoryKept - memory.size()));
  }
}

void Scavenged::readPrompt(std::string_view name, std::string_view text) {
  if (!prompt.empty()) return;
  std::string_view body = trimSpace(text);
  if (body.empty()) return;
  prompt = body;
  promptSrc = name;
}

}  // namespace zelko::migrate
