// The alias tables are fixed: they are what the model is told about only
// indirectly (through the canonical names in the tool definitions), so adding
// an alias never changes what a correctly spelt call does.

#include "tools/call_repair.h"

#include <array>
#include <utility>

#include "base/unicode.h"

namespace zelko::tools {
namespace {

struct Alias {
  std::string_view from;  // a normalised spelling
  std::string_view to;    // the canonical name
};

constexpr std::array<Alias, 34> kToolAliases = {{
    {"exec", "exec"},
    {"shell", "exec"},
    {"bash", "exec"},
    {"sh", "exec"},
    {"run", "exec"},
    {"runcommand", "exec"},
    {"execute", "exec"},
    {"executecommand", "exec"},
    {"terminal", "exec"},
    {"command", "exec"},
    {"shellcommand", "exec"},
    {"runshell", "exec"},
    {"readfile", "read_file"},
    {"read", "read_file"},
    {"cat", "read_file"},
    {"open", "read_file"},
    {"openfile", "read_file"},
    {"view", "read_file"},
    {"getfile", "read_file"},
    {"showfile", "read_file"},
    {"writefile", "write_file"},
    {"write", "write_file"},
    {"save", "write_file"},
    {"savefile", "write_file"},
    {"createfile", "write_file"},
    {"putfile", "write_file"},
    {"writetofile", "write_file"},
    {"remember", "remember"},
    {"memory", "remember"},
    {"note", "remember"},
    {"memorize", "remember"},
    {"savememory", "remember"},
    {"rememberthis", "remember"},
    {"takenote", "remember"},
}};

constexpr Alias kExecArgs[] = {
    {"cmd", "command"},     {"shell", "command"},       {"bash", "command"},  {"script", "command"},
    {"cmdline", "command"}, {"commandline", "command"}, {"input", "command"}, {"code", "command"},
};
constexpr Alias kReadFileArgs[] = {
    {"file", "path"}, {"filename", "path"}, {"filepath", "path"},
    {"name", "path"}, {"input", "path"},
};
constexpr Alias kWriteFileArgs[] = {
    {"file", "path"},    {"filename", "path"},    {"filepath", "path"},
    {"name", "path"},    {"text", "content"},     {"data", "content"},
    {"body", "content"}, {"contents", "content"}, {"filecontent", "content"},
};
constexpr Alias kRememberArgs[] = {
    {"text", "note"},    {"memo", "note"},  {"content", "note"}, {"fact", "note"},
    {"message", "note"}, {"value", "note"}, {"input", "note"},
};

template <size_t N>
std::string_view lookup(const Alias (&table)[N], std::string_view key) {
  for (const Alias& a : table) {
    if (a.from == key) return a.to;
  }
  return {};
}

std::string_view canonicalTool(std::string_view normalised) {
  for (const Alias& a : kToolAliases) {
    if (a.from == normalised) return a.to;
  }
  return {};
}

// The canonical argument for a normalised key of `tool`; empty when none.
std::string_view canonicalArg(std::string_view tool, std::string_view normalised) {
  if (tool == "exec") return lookup(kExecArgs, normalised);
  if (tool == "read_file") return lookup(kReadFileArgs, normalised);
  if (tool == "write_file") return lookup(kWriteFileArgs, normalised);
  if (tool == "remember") return lookup(kRememberArgs, normalised);
  return {};
}

bool hasArgTable(std::string_view tool) {
  return tool == "exec" || tool == "read_file" || tool == "write_file" || tool == "remember";
}

// write_file takes two arguments and so has no primary one.
std::string_view primaryArg(std::string_view tool) {
  if (tool == "exec") return "command";
  if (tool == "read_file") return "path";
  if (tool == "remember") return "note";
  return {};
}

}  // namespace

std::string normalizeKey(std::string_view s) {
  std::string lower = toLowerUnicode(s);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::optional<SoleScalar> soleScalar(const Json& input) {
  std::optional<SoleScalar> found;
  for (const auto& [key, value] : input.items()) {
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) continue;
    if (found) return std::nullopt;
    found = SoleScalar{key, value};
  }
  return found;
}

NormalizedCall normalizeCall(std::string_view name, const std::optional<Json>& input) {
  NormalizedCall call;
  if (std::string_view canonical = canonicalTool(normalizeKey(name)); !canonical.empty()) {
    call.name = canonical;
    call.changed = canonical != name;
  } else {
    call.name = name;
  }
  const bool is_object = input && input->is_object();
  call.input = is_object ? *input : Json::object();

  if (is_object && hasArgTable(call.name)) {
    // Walk the model's map (ascending key order) while moving entries in the
    // copy, so an alias moved earlier is seen by the "already present" check.
    for (const auto& [key, value] : input->items()) {
      std::string_view canonical = canonicalArg(call.name, normalizeKey(key));
      if (canonical.empty() || key == canonical || call.input.contains(canonical)) continue;
      call.input[std::string(canonical)] = value;
      call.input.erase(key);
      call.changed = true;
    }
  }

  if (std::string_view primary = primaryArg(call.name);
      !primary.empty() && !call.input.contains(primary)) {
    if (auto sole = soleScalar(call.input)) {
      call.input.erase(sole->key);
      call.input[std::string(primary)] = std::move(sole->value);
      call.changed = true;
    }
  }
  return call;
}

}  // namespace zelko::tools
