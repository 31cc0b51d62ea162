#include "policy/rce_detector.h"

// The detector looks at a command line three ways: as a pipeline (what does
// each stage after the first run, and does it take its program from the
// pipe?), as text containing substitutions (does one start with a
// downloader?), and as a chain of commands (does one of them run a file that
// another one downloads?). Everything is byte- or word-wise over views of the
// caller's text, so no step allocates per byte and none is worse than linear
// in the text, apart from a small factor for the fixed sets.

#include <algorithm>
#include <array>
#include <cassert>
#include <initializer_list>
#include <unordered_set>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zelko::policy {
namespace {

// A small fixed set of short names, grouped by length: a lookup compares the
// word only with the few members of its length, and longer words (most file
// names and URLs) are rejected at once. Faster than hashing every word.
class NameSet {
 public:
  NameSet() = default;
  NameSet(std::initializer_list<std::string_view> names) { add(names); }
  void add(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      assert(n.size() < kMaxLength);
      by_length_[n.size()].push_back(n);
    }
  }
  void add(const NameSet& other) {
    for (size_t i = 0; i < kMaxLength; ++i) {
      by_length_[i].insert(by_length_[i].end(), other.by_length_[i].begin(),
                           other.by_length_[i].end());
    }
  }
  bool contains(std::string_view word) const {
    if (word.size() >= kMaxLength) return false;
    const std::vector<std::string_view>& same_length = by_length_[word.size()];
    return std::find(same_length.begin(), same_length.end(), word) != same_length.end();
  }

 private:
  static constexpr size_t kMaxLength = 16;
  std::array<std::vector<std::string_view>, kMaxLength> by_length_;
};

struct NameSets {
  NameSet shells;
  NameSet interpreters;
  NameSet downloaders;
  NameSet wrappers;
  NameSet wrappers_with_arg;
  NameSet flags_with_value;
};

NameSets buildNameSets() {
  NameSets s;
  s.shells = {"sh", "bash", "zsh", "dash", "ksh", "csh", "tcsh", "fish", "ash", "busybox"};
  s.interpreters = {"python", "python2",    "python3", "perl",  "ruby", "node",
                    "nodejs", "deno",       "bun",     "php",   "lua",  "osascript",
                    "pwsh",   "powershell", "rscript", "tclsh", "wish", "expect",
                    "jjs",    "rhino",      "groovy",  "scala", "julia"};
  s.downloaders = {"curl", "wget", "fetch", "aria2c", "httpie", "http"};
  // Commands that run the rest of their arguments as a command.
  s.wrappers = {"sudo",   "env",     "nohup", "time",  "doas",     "nice",  "stdbuf",
                "setsid", "command", "exec",  "xargs", "unbuffer", "watch", "ionice"};
  // Wrappers with one positional argument (duration, lock file, priority, CPU
  // mask) before the command.
  s.wrappers_with_arg = {"timeout", "flock", "chrt", "taskset"};
  // Wrapper options that take their value as the next word.
  s.flags_with_value = {"-u", "-g", "-U", "-C", "-n", "-c", "-p", "-t", "-I", "-P",
                        "-s", "-L", "-a", "-d", "-E", "-k", "-w", "-R", "-x"};
  // Every shell is an interpreter too; merged last so the two lists above stay
  // readable on their own.
  s.interpreters.add(s.shells);
  return s;
}

const NameSets& nameSets() {
  static const NameSets sets = buildNameSets();
  return sets;
}

bool isInlineProgramFlag(std::string_view w) { return w == "-c" || w == "-e" || w == "--eval"; }

// One word that unwrap may drop. Tells what unwrap does with it when it is
// the first word in the normal state.
enum class WordRole { kSkip, kWrapper, kWrapperWithArg, kCommand };

WordRole roleOf(std::string_view w) {
  std::string_view c = clean(w);
  if (c.empty()) return WordRole::kSkip;
  if (w.find('=') != std::string_view::npos && w.front() != '=') return WordRole::kSkip;
  if (isWrapper(c)) return WordRole::kWrapper;
  if (isWrapperWithArg(c)) return WordRole::kWrapperWithArg;
  return WordRole::kCommand;
}

std::string pipeToShellReason(std::string_view name) {
  std::string r = "pipe-to-shell (";
  r.append(name).append(") reading its program from stdin is always blocked");
  return r;
}

std::string pipeDownloadReason(std::string_view name) {
  std::string r = "piping downloaded content into ";
  r.append(name).append(" is always blocked");
  return r;
}

std::string downloadedFileReason(std::string_view prefix, std::string_view name) {
  std::string r(prefix);
  r.append(" (").append(name).append(") is always blocked");
  return r;
}

using Words = std::span<const std::string_view>;

bool isAsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Appends the words of `text` to `out`. ASCII bytes are classified inline and
// only the rest goes through the UTF-8 decoder, since nearly every command is
// ASCII; the result is the same as splitFields'.
void appendFields(std::string_view text, std::vector<std::string_view>& out) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    bool space = false;
    size_t length = 1;
    if (b < 0x80) {
      space = isAsciiSpace(b);
    } else {
      const DecodedRune d = decodeRune(text, i);
      space = d.valid && isSpaceRune(d.rune);
      length = d.size;
    }
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
}

bool anyDownloader(Words words) {
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view w) { return isDownloader(clean(w)); });
}

PipeTarget pipeTargetOf(Words words) {
  Words rest = unwrap(words);
  if (rest.empty()) return {};
  std::string_view name = clean(rest.front());
  if (!isInterpreter(name)) return {};
  const bool shell = isShell(name);
  for (std::string_view w : rest.subspan(1)) {
    // A lone "-" means "read the program from stdin", so it counts as a flag.
    if (w.starts_with('-') && !isInlineProgramFlag(w)) continue;
    return {name, shell, false};
  }
  return {name, shell, true};
}

// The script named after the interpreter that starts `rest` (unwrapped words).
std::string_view scriptOf(Words rest) {
  for (std::string_view w : rest.subspan(1)) {
    if (!w.starts_with('-')) return clean(w);
    if (isInlineProgramFlag(w) || w == "-") return {};
  }
  return {};
}

// The words of a downloader segment that name the files it writes.
void appendDownloadTargets(Words words, std::vector<std::string_view>& out) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    const bool has_next = i + 1 < words.size();
    if (w == "-o" || w == "-O" || w == "--output" || w == ">" || w == ">>") {
      if (has_next) out.push_back(clean(words[i + 1]));
    } else if (w.starts_with("--output=")) {
      out.push_back(clean(w.substr(9)));
    } else if (w.starts_with('>')) {
      const size_t name = w.find_first_not_of('>');
      out.push_back(name == std::string_view::npos ? std::string_view() : clean(w.substr(name)));
    }
  }
}

// Pipelines: a stage that is a shell reading stdin, or an interpreter reading
// stdin after a stage that mentions a downloader.
std::string checkPipeline(std::string_view text) {
  if (text.find('|') == std::string_view::npos) return {};
  std::vector<std::string_view> stages = splitTop(text, '|');
  if (stages.size() < 2) return {};
  std::vector<std::string_view> words;  // reused for every stage
  appendFields(stages[0], words);
  bool downloaded = anyDownloader(words);
  for (size_t i = 1; i < stages.size(); ++i) {
    words.clear();
    appendFields(stages[i], words);
    PipeTarget t = pipeTargetOf(words);
    if (t.reads_stdin && t.is_shell) return pipeToShellReason(t.name);
    if (t.reads_stdin && downloaded) return pipeDownloadReason(t.name);
    downloaded = downloaded || anyDownloader(words);
  }
  return {};
}

// Chains: a segment that runs, directly or through an interpreter, a file that
// any segment of the line downloads (before or after it).
std::string checkDownloadedFiles(std::string_view text) {
  std::vector<std::string_view> segments = splitChain(text);
  // The words of all segments in one list; segment k owns [ends[k-1], ends[k]).
  std::vector<std::string_view> words;
  std::vector<size_t> ends;
  ends.reserve(segments.size());
  std::vector<std::string_view> found;
  for (std::string_view seg : segments) {
    const size_t begin = words.size();
    appendFields(seg, words);
    ends.push_back(words.size());
    Words own = Words(words).subspan(begin);
    if (anyDownloader(own)) appendDownloadTargets(own, found);
  }
  // sameFile(x, t) for non-empty names is equality of basenames, so one set
  // of target basenames answers "is x any target" at once.
  std::unordered_set<std::string_view> targets;
  for (std::string_view t : found) {
    if (!t.empty()) targets.insert(basename(t));
  }
  if (targets.empty()) return {};
  auto isTarget = [&](std::string_view name) {
    return !name.empty() && targets.contains(basename(name));
  };
  size_t begin = 0;
  for (size_t end : ends) {
    Words rest = unwrap(Words(words).subspan(begin, end - begin));
    begin = end;
    std::string_view bin = rest.empty() ? std::string_view() : clean(rest.front());
    if (isInterpreter(bin)) {
      std::string_view script = scriptOf(rest);
      if (isTarget(script)) return downloadedFileReason("running a downloaded file", script);
    }
    if (isTarget(bin)) return downloadedFileReason("executing a downloaded file", bin);
  }
  return {};
}

// Where unwrap stops, for every word index and each of the three states it
// can be in there, computed right to left in one pass. This answers
// "leadingBinary of the text after this point" for every substitution marker
// without rescanning the rest of the text each time, which would be quadratic
// for inputs such as "$(env $(env $(env ...".
class UnwrapTable {
 public:
  explicit UnwrapTable(std::span<const std::string_view> words)
      : words_(words),
        normal_(words.size() + 1),
        flags_then_normal_(words.size() + 1),
        flags_then_drop_(words.size() + 1) {
    const size_t n = words.size();
    normal_[n] = flags_then_normal_[n] = flags_then_drop_[n] = n;
    for (size_t i = n; i-- > 0;) {
      normal_[i] = afterRole(roleOf(words[i]), i + 1);
      // Dropping the positional argument at i resumes in the normal state at i + 1.
      flags_then_normal_[i] = flagStep(i, normal_[i], flags_then_normal_);
      flags_then_drop_[i] = flagStep(i, normal_[i + 1], flags_then_drop_);
    }
  }

  // The index where unwrap stops after it has dealt with the word before
  // `next`, whose role was `role`: that word itself when it is the command,
  // words.size() when no command word remains.
  size_t afterRole(WordRole role, size_t next) const {
    switch (role) {
      case WordRole::kSkip:
        return normal_[next];
      case WordRole::kWrapper:
        return flags_then_normal_[next];
      case WordRole::kWrapperWithArg:
        return flags_then_drop_[next];
      case WordRole::kCommand:
        break;
    }
    return next - 1;
  }

 private:
  // One step of skipWrapperFlags at word i; `done` is where the state after
  // the flags leads when word i is no flag.
  size_t flagStep(size_t i, size_t done, const std::vector<size_t>& self) const {
    std::string_view w = words_[i];
    if (w.empty() || w.front() != '-' || w == "-") return done;
    if (w.find('=') == std::string_view::npos && isFlagWithValue(w) && i + 1 < words_.size()) {
      return words_[i + 1].starts_with('-') ? self[i + 1] : self[i + 2];
    }
    return self[i + 1];
  }

  std::span<const std::string_view> words_;
  std::vector<size_t> normal_;
  std::vector<size_t> flags_then_normal_;
  std::vector<size_t> flags_then_drop_;
};

}  // namespace

bool isShell(std::string_view name) { return nameSets().shells.contains(name); }
bool isInterpreter(std::string_view name) { return nameSets().interpreters.contains(name); }
bool isDownloader(std::string_view name) { return nameSets().downloaders.contains(name); }
bool isWrapper(std::string_view name) { return nameSets().wrappers.contains(name); }
bool isWrapperWithArg(std::string_view name) { return nameSets().wrappers_with_arg.contains(name); }
bool isFlagWithValue(std::string_view word) { return nameSets().flags_with_value.contains(word); }

std::vector<std::string_view> splitTop(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == separator) {
      if (separator == '|' && i + 1 < text.size() && text[i + 1] == '|') {
        ++i;  // "||" is a logical or, not a pipe: keep both bytes
        continue;
      }
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> splitChain(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    const bool doubled = i + 1 < text.size() && text[i + 1] == c;
    size_t separator_len = 0;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' || c == '\n') {
      separator_len = 1;
    } else if (c == '&') {
      separator_len = doubled ? 2 : 1;
    } else if (c == '|' && doubled) {
      separator_len = 2;
    }
    if (separator_len > 0) {
      out.push_back(text.substr(start, i - start));
      i += separator_len - 1;
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> words;
  appendFields(text, words);
  return words;
}

std::string_view basename(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string_view clean(std::string_view word) {
  constexpr std::string_view kStrip = "\"'`()$<>{}";
  size_t first = word.find_first_not_of(kStrip);
  if (first == std::string_view::npos) return {};
  size_t last = word.find_last_not_of(kStrip);
  return basename(word.substr(first, last - first + 1));
}

std::span<const std::string_view> skipWrapperFlags(std::span<const std::string_view> words) {
  while (!words.empty() && words.front().starts_with('-')) {
    std::string_view w = words.front();
    if (w == "-") break;
    if (w.find('=') == std::string_view::npos && isFlagWithValue(w) && words.size() > 1 &&
        !words[1].starts_with('-')) {
      words = words.subspan(2);
    } else {
      words = words.subspan(1);
    }
  }
  return words;
}

std::span<const std::string_view> unwrap(std::span<const std::string_view> words) {
  while (!words.empty()) {
    switch (roleOf(words.front())) {
      case WordRole::kSkip:
        words = words.subspan(1);
        break;
      case WordRole::kWrapper:
        words = skipWrapperFlags(words.subspan(1));
        break;
      case WordRole::kWrapperWithArg:
        words = skipWrapperFlags(words.subspan(1));
        if (!words.empty()) words = words.subspan(1);
        break;
      case WordRole::kCommand:
        return words;
    }
  }
  return words;
}

std::string_view leadingBinary(std::string_view segment) {
  std::vector<std::string_view> words = fields(segment);
  std::span<const std::string_view> rest = unwrap(words);
  return rest.empty() ? std::string_view() : clean(rest.front());
}

bool hasDownloader(std::string_view segment) { return anyDownloader(fields(segment)); }

PipeTarget pipeTarget(std::string_view segment) { return pipeTargetOf(fields(segment)); }

std::string_view interpreterScript(std::string_view segment) {
  std::vector<std::string_view> words = fields(segment);
  Words rest = unwrap(words);
  if (rest.empty() || !isInterpreter(clean(rest.front()))) return {};
  return scriptOf(rest);
}

std::vector<std::string_view> downloadTargets(std::string_view segment) {
  std::vector<std::string_view> targets;
  std::vector<std::string_view> words = fields(segment);
  if (anyDownloader(words)) appendDownloadTargets(words, targets);
  return targets;
}

bool sameFile(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return a == b || basename(a) == basename(b);
}

bool substitutionStartsWithDownloader(std::string_view text) {
  constexpr std::string_view kMarkers[] = {"$(", "`", "<("};
  if (text.find_first_of("$`<") == std::string_view::npos) return false;
  std::vector<std::string_view> words = fields(text);
  const UnwrapTable table(words);
  // Words in text order; ends are increasing, so the word holding (or
  // following) a byte offset is found by binary search.
  auto wordEnd = [&](std::string_view w) {
    return static_cast<size_t>(w.data() - text.data()) + w.size();
  };
  for (std::string_view marker : kMarkers) {
    for (size_t pos = text.find(marker); pos != std::string_view::npos;
         pos = text.find(marker, pos + marker.size())) {
      const size_t after = pos + marker.size();
      // The first word of the text after the marker is the tail of the word
      // that holds `after`, or the next whole word when `after` is in a gap.
      auto it = std::partition_point(words.begin(), words.end(),
                                     [&](std::string_view w) { return wordEnd(w) <= after; });
      if (it == words.end()) continue;
      const size_t k = static_cast<size_t>(it - words.begin());
      const size_t start = std::max(after, static_cast<size_t>(it->data() - text.data()));
      std::string_view first = text.substr(start, wordEnd(*it) - start);
      WordRole role = roleOf(first);
      std::string_view binary;
      if (role == WordRole::kCommand) {
        binary = clean(first);
      } else {
        const size_t at = table.afterRole(role, k + 1);
        if (at < words.size()) binary = clean(words[at]);
      }
      if (isDownloader(binary)) return true;
    }
  }
  return false;
}

std::string fetchesAndExecutes(std::string_view text) {
  if (std::string reason = checkPipeline(text); !reason.empty()) return reason;
  if (substitutionStartsWithDownloader(text)) {
    return "executing downloaded content via command substitution is always blocked";
  }
  return checkDownloadedFiles(text);
}

}  // namespace zelko::policy
