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

namespace zelko::policy {
namespace {

// A small fixed set of short names, grouped by length: a lookup compares the
// word only with the few members of its length, and longer words (most file
// names and URLs) are rejected at once. Faster than hashing every word. Each
// name remembers the position it was added at, so a set can also index a
// table.
class NameSet {
 public:
  NameSet() = default;
  NameSet(std::initializer_list<std::string_view> names) { add(names); }
  void add(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) addOne(n);
  }
  void add(const NameSet& other) {
    for (const std::vector<Entry>& same_length : other.by_length_) {
      for (const Entry& e : same_length) addOne(e.name);
    }
  }
  // The position `word` was added at, or -1 when it is no member.
  int find(std::string_view word) const {
    if (word.size() >= kMaxLength) return -1;
    for (const Entry& e : by_length_[word.size()]) {
      if (e.name == word) return e.position;
    }
    return -1;
  }
  bool contains(std::string_view word) const { return find(word) >= 0; }

 private:
  static constexpr size_t kMaxLength = 16;
  struct Entry {
    std::string_view name;
    int position;
  };
  void addOne(std::string_view n) {
    assert(n.size() < kMaxLength);
    by_length_[n.size()].push_back({n, size_++});
  }
  std::array<std::vector<Entry>, kMaxLength> by_length_;
  int size_ = 0;
};

// A command that runs the rest of its arguments as another command, and what
// stands between its name and that command: its options, some of which take
// the next word as their value, and for some one positional argument (a
// duration, a lock file, a priority, a CPU mask or list). Each wrapper has its
// own options: one table for all would let xargs's "-E eof" swallow the
// command of "sudo -E bash", where -E takes no value.
struct Wrapper {
  std::string_view name;
  bool positional;
  // In the letter case the wrapper gives them; long options too.
  std::vector<std::string_view> value_options;
};

struct NameSets {
  NameSet shells;
  NameSet interpreters;
  NameSet downloaders;
  // Multi-call binaries: the word after the name picks the program to run.
  NameSet multi_call;
  std::vector<Wrapper> wrappers;
  NameSet wrapper_names;  // positions index `wrappers`
};

std::vector<Wrapper> buildWrappers() {
  return {
      {"sudo",
       false,
       {"-u", "-g", "-U", "-C", "-D", "-R", "-h", "-p", "-r", "-t", "-T", "--user", "--group",
        "--other-user", "--close-from", "--chdir", "--chroot", "--host", "--prompt", "--role",
        "--type", "--command-timeout"}},
      {"env", false, {"-u", "-C", "-P", "--unset", "--chdir"}},  // -S's value is the command
      {"nohup", false, {}},
      {"time", false, {"-f", "-o", "--format", "--output"}},
      {"doas", false, {"-u", "-C", "-a"}},
      {"nice", false, {"-n", "--adjustment"}},
      {"stdbuf", false, {"-i", "-o", "-e", "--input", "--output", "--error"}},
      {"setsid", false, {}},
      {"command", false, {}},
      {"exec", false, {"-a"}},
      {"xargs",
       false,
       {"-a", "-d", "-E", "-I", "-J", "-L", "-n", "-P", "-R", "-S", "-s", "--arg-file",
        "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}},
      {"unbuffer", false, {}},
      {"watch", false, {"-n", "-q", "--interval", "--equexit"}},
      {"ionice",
       false,
       {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid", "--pgid", "--uid"}},
      {"timeout", true, {"-k", "-s", "--kill-after", "--signal"}},
      {"flock", true, {"-w", "-E", "--wait", "--timeout", "--conflict-exit-code"}},
      {"chrt", true, {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"}},
      // -c only says that the positional argument is a CPU list, not a mask.
      {"taskset", true, {}},
  };
}

NameSets buildNameSets() {
  NameSets s;
  s.shells = {"sh", "bash", "zsh", "dash", "ksh", "csh", "tcsh", "fish", "ash", "busybox"};
  s.interpreters = {"python", "python2",    "python3", "perl",  "ruby", "node",
                    "nodejs", "deno",       "bun",     "php",   "lua",  "osascript",
                    "pwsh",   "powershell", "rscript", "tclsh", "wish", "expect",
                    "jjs",    "rhino",      "groovy",  "scala", "julia"};
  s.downloaders = {"curl", "wget", "fetch", "aria2c", "httpie", "http"};
  s.multi_call = {"busybox", "toybox"};
  s.wrappers = buildWrappers();
  for (const Wrapper& w : s.wrappers) s.wrapper_names.add({w.name});
  // Every shell is an interpreter too; merged last so the two lists above stay
  // readable on their own.
  s.interpreters.add(s.shells);
  return s;
}

const NameSets& nameSets() {
  static const NameSets sets = buildNameSets();
  return sets;
}

// The wrapper called `name` (a cleaned word), or null.
const Wrapper* findWrapper(std::string_view name) {
  const NameSets& sets = nameSets();
  const int at = sets.wrapper_names.find(name);
  return at < 0 ? nullptr : &sets.wrappers[static_cast<size_t>(at)];
}

// Whether `option` of `wrapper` takes the next word as its value. With "=" it
// carries its value inline.
bool isValueOption(const Wrapper& wrapper, std::string_view option) {
  if (option.find('=') != std::string_view::npos) return false;
  const std::vector<std::string_view>& opts = wrapper.value_options;
  return std::find(opts.begin(), opts.end(), option) != opts.end();
}

// Whether `next`, the word after `option`, is that option's value. A word
// that starts with "-" is taken for the next option instead.
bool takesValueWord(const Wrapper& wrapper, std::string_view option, std::string_view next) {
  return !next.starts_with('-') && isValueOption(wrapper, option);
}

// Whether unwrap treats `w` as an option of a wrapper: it starts with "-" and
// is not a lone "-" (which names standard input, or ends the options).
bool isWrapperOption(std::string_view w) { return w.starts_with('-') && w != "-"; }

bool isInlineProgramFlag(std::string_view w) { return w == "-c" || w == "-e" || w == "--eval"; }

// What unwrap does with a word when it stands first: drop it (a quote or a
// variable assignment), drop a wrapper with what belongs to it, drop a
// multi-call binary's name when an applet name follows, or stop at the command.
struct WordRole {
  enum Kind { kSkip, kWrapper, kMultiCall, kCommand } kind;
  const Wrapper* wrapper = nullptr;  // for kWrapper
};

WordRole roleOf(std::string_view w) {
  std::string_view c = clean(w);
  if (c.empty()) return {WordRole::kSkip};
  if (w.find('=') != std::string_view::npos && w.front() != '=') return {WordRole::kSkip};
  if (const Wrapper* wrapper = findWrapper(c)) return {WordRole::kWrapper, wrapper};
  if (nameSets().multi_call.contains(c)) return {WordRole::kMultiCall};
  return {WordRole::kCommand};
}

// Whether a multi-call binary followed by the words `rest` runs the applet the
// first of them names. An option there ("--list", "--install") makes the
// binary itself the command, and so does nothing at all.
bool namesApplet(std::span<const std::string_view> rest) {
  return !rest.empty() && !rest.front().starts_with('-');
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

// Appends the words of `text` to `out`; the result is the same as
// splitFields', only faster on ASCII.
void appendFields(std::string_view text, std::vector<std::string_view>& out) {
  forEachField(text, [&out](std::string_view word) { out.push_back(word); });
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

// Where unwrap stops, for every word index, computed right to left in one
// pass. This answers "leadingBinary of the text after this point" for every
// substitution marker without rescanning the rest of the text each time,
// which would be quadratic for inputs such as "$(env $(env $(env ...". Where
// a wrapper's options end is kept per wrapper, computed the first time that
// wrapper turns up, since each wrapper has its own options with values.
class UnwrapTable {
 public:
  explicit UnwrapTable(std::span<const std::string_view> words)
      : words_(words), normal_(words.size() + 1), options_end_(nameSets().wrappers.size()) {
    const size_t n = words.size();
    normal_[n] = n;
    for (size_t i = n; i-- > 0;) normal_[i] = resume(roleOf(words[i]), i);
  }

  // Where unwrap stops when it stands at word `at`, or at a word standing in
  // for it (the tail of a word after a substitution marker), whose role is
  // `role`: `at` itself when that word is the command, words.size() when no
  // command word remains. Reads only what lies after `at`.
  size_t resume(WordRole role, size_t at) {
    const size_t next = at + 1;
    switch (role.kind) {
      case WordRole::kSkip:
        return normal_[next];
      case WordRole::kWrapper: {
        const size_t after = optionsEnd(*role.wrapper, next);
        if (!role.wrapper->positional) return normal_[after];
        return after < words_.size() ? normal_[after + 1] : after;
      }
      case WordRole::kMultiCall:
        return namesApplet(words_.subspan(next)) ? normal_[next] : at;
      case WordRole::kCommand:
        break;
    }
    return at;
  }

 private:
  // Where the options of `wrapper` that start at word i end.
  size_t optionsEnd(const Wrapper& wrapper, size_t i) {
    const auto index = static_cast<size_t>(&wrapper - nameSets().wrappers.data());
    std::vector<size_t>& ends = options_end_[index];
    if (ends.empty()) {
      const size_t n = words_.size();
      ends.resize(n + 1);
      ends[n] = n;
      for (size_t k = n; k-- > 0;) {
        if (!isWrapperOption(words_[k])) {
          ends[k] = k;
        } else if (k + 1 < n && takesValueWord(wrapper, words_[k], words_[k + 1])) {
          ends[k] = ends[k + 2];
        } else {
          ends[k] = ends[k + 1];
        }
      }
    }
    return ends[i];
  }

  std::span<const std::string_view> words_;
  std::vector<size_t> normal_;
  std::vector<std::vector<size_t>> options_end_;  // by wrapper; empty until needed
};

std::span<const std::string_view> skipOptions(const Wrapper& wrapper,
                                              std::span<const std::string_view> words) {
  while (!words.empty() && isWrapperOption(words.front())) {
    const bool with_value = words.size() > 1 && takesValueWord(wrapper, words[0], words[1]);
    words = words.subspan(with_value ? 2 : 1);
  }
  return words;
}

// What a splitter finds at an unquoted position of a text: how many bytes
// the token there spans, and whether they end the current segment (and are
// dropped) or stay in it.
struct Cut {
  size_t length = 1;
  bool splits = false;
};

// The position after the quoted stretch that starts at text[i], or i when no
// quote starts there. Only the single and the double quote count, each
// closing at the next occurrence of the same byte; an unclosed quote runs to
// the end of the text.
size_t quotedEnd(std::string_view text, size_t i) {
  const char c = text[i];
  if (c != '\'' && c != '"') return i;
  const size_t close = text.find(c, i + 1);
  return close == std::string_view::npos ? text.size() : close + 1;
}

// The one quote-aware splitter behind splitTop and splitChain: `cut_at(text,
// i)` is asked at every position outside quotes and says what stands there.
// The last segment is always added, even when empty; nothing is trimmed.
template <typename CutAt>
std::vector<std::string_view> splitUnquoted(std::string_view text, CutAt cut_at) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t end = quotedEnd(text, i); end != i) {
      i = end;
      continue;
    }
    const Cut cut = cut_at(text, i);
    if (cut.splits) {
      out.push_back(text.substr(start, i - start));
      start = i + cut.length;
    }
    i += cut.length;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

bool isShell(std::string_view name) { return nameSets().shells.contains(name); }
bool isInterpreter(std::string_view name) { return nameSets().interpreters.contains(name); }
bool isDownloader(std::string_view name) { return nameSets().downloaders.contains(name); }
bool isMultiCall(std::string_view name) { return nameSets().multi_call.contains(name); }

bool isWrapper(std::string_view name) {
  const Wrapper* w = findWrapper(name);
  return w != nullptr && !w->positional;
}

bool isWrapperWithArg(std::string_view name) {
  const Wrapper* w = findWrapper(name);
  return w != nullptr && w->positional;
}

bool takesValue(std::string_view wrapper, std::string_view option) {
  const Wrapper* w = findWrapper(wrapper);
  return w != nullptr && isValueOption(*w, option);
}

std::vector<std::string_view> splitTop(std::string_view text, char separator) {
  return splitUnquoted(text, [separator](std::string_view t, size_t i) -> Cut {
    if (t[i] != separator) return {};
    // "||" is a logical or, not a pipe: both bytes stay in the segment.
    if (separator == '|' && i + 1 < t.size() && t[i + 1] == '|') return {2, false};
    return {1, true};
  });
}

std::vector<std::string_view> splitChain(std::string_view text) {
  return splitUnquoted(text, [](std::string_view t, size_t i) -> Cut {
    const char c = t[i];
    const bool doubled = i + 1 < t.size() && t[i + 1] == c;
    if (c == ';' || c == '\n') return {1, true};
    if (c == '&') return {doubled ? size_t{2} : size_t{1}, true};
    if (c == '|' && doubled) return {2, true};
    return {};
  });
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

std::span<const std::string_view> skipWrapperFlags(std::string_view wrapper,
                                                   std::span<const std::string_view> words) {
  static const Wrapper kNoValues{"", false, {}};
  const Wrapper* w = findWrapper(wrapper);
  return skipOptions(w != nullptr ? *w : kNoValues, words);
}

std::span<const std::string_view> unwrap(std::span<const std::string_view> words) {
  while (!words.empty()) {
    const WordRole role = roleOf(words.front());
    switch (role.kind) {
      case WordRole::kSkip:
        words = words.subspan(1);
        break;
      case WordRole::kWrapper:
        words = skipOptions(*role.wrapper, words.subspan(1));
        if (role.wrapper->positional && !words.empty()) words = words.subspan(1);
        break;
      case WordRole::kMultiCall:
        if (!namesApplet(words.subspan(1))) return words;
        words = words.subspan(1);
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
  UnwrapTable table(words);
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
      // The tail stands in for word k: unwrap starts there.
      const size_t at = table.resume(roleOf(first), k);
      std::string_view binary;
      if (at == k) {
        binary = clean(first);
      } else if (at < words.size()) {
        binary = clean(words[at]);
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
