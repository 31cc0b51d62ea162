#include "policy/policy_engine.h"

// Matching runs over normalised copies of the command: field-separator
// tricks replaced by spaces, then the whole text lower-cased with full Unicode
// lower-casing (which also turns invalid bytes into U+FFFD, so every later step
// sees valid UTF-8). The deny list sees that text with its white space folded,
// the protected paths see it with extra slashes and "./" segments removed, and
// the detector sees it with the case of option letters kept. The command
// itself is never changed; what runs is what the model sent.

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/unicode.h"
#include "policy/rce_detector.h"

namespace zelko::policy {
namespace {

constexpr int64_t kDefaultTimeoutSeconds = 60;

bool isIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool continuesFileName(char c) { return isIdentByte(c) || c == '-' || c == '.'; }

void appendUnique(std::vector<std::string>& list, std::string entry) {
  if (entry.empty() || std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(std::move(entry));
}

// `path` relative to `home` when it lies strictly inside it; empty otherwise.
// Both are clean absolute paths.
std::string_view insideHome(std::string_view path, std::string_view home) {
  if (home == "/") return path.substr(1);
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return path.substr(home.size() + 1);
  }
  return {};
}

Decision deny(std::string reason, std::string_view message) {
  return {std::string(kDeny), std::move(reason), std::string(message)};
}

}  // namespace

std::vector<std::string> protectedVariants(std::string_view path, std::string_view home) {
  std::vector<std::string> variants;
  if (trimSpace(path).empty()) return variants;
  Result<std::string> abs = absolutePath(path);
  if (!abs || *abs == "/") return variants;
  variants.push_back(toLowerUnicode(*abs));
  if (home.empty()) return variants;
  std::string clean_home = cleanPath(home);
  // A relative HOME cannot be related to an absolute path.
  if (!clean_home.starts_with('/')) return variants;
  std::string_view rel = insideHome(*abs, clean_home);
  // A name such as "..cache" also starts with "..": such paths get no home
  // spellings, like paths outside the home directory.
  if (rel.empty() || rel == "." || rel.starts_with("..")) return variants;
  for (std::string_view home_spelling : {"~/", "$home/", "${home}/"}) {
    variants.push_back(toLowerUnicode(std::string(home_spelling) + std::string(rel)));
  }
  return variants;
}

bool containsPath(std::string_view text, std::string_view path) {
  if (path.empty()) return false;
  for (size_t pos = text.find(path); pos != std::string_view::npos;
       pos = text.find(path, pos + 1)) {
    const size_t end = pos + path.size();
    if (end == text.size() || !continuesFileName(text[end])) return true;
  }
  return false;
}

std::string normalizeIFS(std::string_view command) {
  constexpr std::string_view kBraced = "${IFS}";
  constexpr std::string_view kBare = "$IFS";
  if (command.find("IFS") == std::string_view::npos) return std::string(command);
  std::string braced_done;
  braced_done.reserve(command.size());
  for (size_t i = 0; i < command.size();) {
    if (command.compare(i, kBraced.size(), kBraced) == 0) {
      braced_done += ' ';
      i += kBraced.size();
    } else {
      braced_done += command[i++];
    }
  }
  std::string out;
  out.reserve(braced_done.size());
  for (size_t i = 0; i < braced_done.size();) {
    const size_t next = i + kBare.size();
    if (braced_done.compare(i, kBare.size(), kBare) == 0 &&
        (next == braced_done.size() || !isIdentByte(braced_done[next]))) {
      out += ' ';
      i = next;
    } else {
      out += braced_done[i++];
    }
  }
  return out;
}

std::string keepOptionCase(std::string_view command, std::string lower) {
  auto keepLetterAfter = [&](size_t i, size_t j) {
    if (command[i] == '-' && i + 1 < command.size() && command[i + 1] >= 'A' &&
        command[i + 1] <= 'Z' && j + 1 < lower.size()) {
      lower[j + 1] = command[i + 1];
    }
  };
  // Up to the first byte past ASCII both texts have the same offsets, so the
  // option letters there are found by a search for "-".
  size_t ascii_end = 0;
  while (ascii_end < command.size() && static_cast<unsigned char>(command[ascii_end]) < 0x80) {
    ++ascii_end;
  }
  for (size_t i = command.find('-'); i < ascii_end; i = command.find('-', i + 1)) {
    if (i == 0 || charAt(command, i - 1).space) keepLetterAfter(i, i);
  }
  // Past it, lower-casing maps each character to one character, white space
  // to itself and ASCII to ASCII, so the two texts can be walked side by
  // side, one character at a time, and agree on where every word starts.
  bool word_start = ascii_end == 0 || charAt(command, ascii_end - 1).space;
  for (size_t i = ascii_end, j = ascii_end; i < command.size() && j < lower.size();) {
    const TextChar in = charAt(command, i);
    if (word_start) keepLetterAfter(i, j);
    word_start = in.space;
    i += in.size;
    j += charAt(lower, j).size;
  }
  return lower;
}

std::string foldSpace(std::string_view text) {
  // Written into a buffer of the input's size (the result is never longer)
  // through a plain pointer: commands are mostly short words, and one string
  // append for each costs more than the rest of the fold.
  std::string out(text.size(), '\0');
  char* const begin = out.data();
  char* end = begin;
  forEachField(text, [begin, &end](std::string_view word) {
    if (end != begin) *end++ = ' ';
    end = std::copy(word.begin(), word.end(), end);
  });
  out.resize(static_cast<size_t>(end - begin));
  return out;
}

std::string normalizePathSpelling(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, slash + 1 - i);
    i = slash + 1;
    // After a slash, further slashes and "./" segments add nothing.
    while (i < text.size()) {
      if (text[i] == '/') {
        ++i;
      } else if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '/') {
        i += 2;
      } else {
        break;
      }
    }
  }
  return out;
}

Engine::Engine(config::PolicyConfig cfg, const std::vector<std::string>& protected_paths)
    : cfg_(std::move(cfg)) {
  // Built-in entries first, so a configuration can add rules but never drop one.
  using List = std::vector<std::string>;
  for (const List* list : {&config::DefaultDenySubstrings(), &std::as_const(cfg_.DenySubstrings)}) {
    for (const std::string& entry : *list) {
      appendUnique(deny_, foldSpace(toLowerUnicode(entry)));
    }
  }
  const std::string home = homeDir();
  for (const std::string& path : protected_paths) {
    for (std::string& variant : protectedVariants(path, home)) {
      appendUnique(protected_, std::move(variant));
    }
  }
}

Decision Engine::CheckExec(std::string_view command) const {
  // Each respelled copy is made only when it differs and lives only while its
  // check runs: on a long command (a file written through a here-document)
  // several copies at once make the allocator give the memory back and fault
  // it in again on every call.
  std::string without_ifs;
  std::string_view command_text = command;
  if (command.find("IFS") != std::string_view::npos) {
    without_ifs = normalizeIFS(command);
    command_text = without_ifs;
  }
  std::string text = toLowerUnicode(command_text);
  if (const std::string* entry = firstDenyEntry(foldSpace(text))) {
    return deny("blocked substring: " + *entry, "blocked by policy (destructive-command backstop)");
  }
  if (const std::string* variant = firstProtectedPath(text)) {
    return deny("blocked protected path: " + *variant, "blocked by policy (protected path)");
  }
  text = keepOptionCase(command_text, std::move(text));
  if (std::string reason = fetchesAndExecutes(text); !reason.empty()) {
    return deny(std::move(reason), "blocked by policy (remote code execution pattern)");
  }
  if (cfg_.ExecMode == kDeny) return deny("exec_mode=deny", "exec is disabled by operator policy");
  if (cfg_.ExecMode == kAllow) return {std::string(kAllow), "exec_mode=allow", ""};
  return {std::string(kAsk), "exec_mode=ask", ""};
}

const std::string* Engine::firstDenyEntry(std::string_view spaced) const {
  for (const std::string& entry : deny_) {
    if (spaced.find(entry) != std::string_view::npos) return &entry;
  }
  return nullptr;
}

const std::string* Engine::firstProtectedPath(std::string_view text) const {
  // Most commands hold no doubled slash and no "./" segment: no copy then.
  std::string respelled;
  if (text.find("//") != std::string_view::npos || text.find("/./") != std::string_view::npos) {
    respelled = normalizePathSpelling(text);
    text = respelled;
  }
  for (const std::string& variant : protected_) {
    if (containsPath(text, variant)) return &variant;
  }
  return nullptr;
}

std::string Engine::ExecMode() const { return cfg_.ExecMode.empty() ? "ask" : cfg_.ExecMode; }

int64_t Engine::TimeoutSeconds() const {
  return cfg_.ExecTimeoutSeconds > 0 ? cfg_.ExecTimeoutSeconds : kDefaultTimeoutSeconds;
}

std::vector<std::string> Engine::DenyRules() const { return deny_; }

}  // namespace zelko::policy
