#include "policy/rce_detector.h"

// The detector looks at a command line four ways: as a pipeline (what does
// each stage after the first run, and does it take its program from the
// pipe?), as text containing substitutions (does one start with a
// downloader?), as a chain of commands (does one of them run a file that
// another one downloads?), and as inline programs (does a python -c or perl -e
// one-liner fetch code and evaluate it?). Words are read the way the shell
// reads them as far as the text alone tells (quotes and backslashes removed,
// expansions that are empty in the command zelko runs dropped), so "s''h",
// "s\h" and "ba$@sh" name the shells they run. Everything is byte- or
// word-wise over views of the caller's text, so no step allocates per byte and
// none is worse than linear in the text, apart from a small factor for the
// fixed sets.

#include <algorithm>
#include <array>
#include <cassert>
#include <initializer_list>
#include <memory>
#include <unordered_set>

namespace zelko::policy {
namespace {

// The names commandName gives the variables that hold a shell.
constexpr std::string_view kShellSelf = "$0";
constexpr std::string_view kLoginShell = "$shell";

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
  // The member equal to `word` as the set holds it (a view that lives as
  // long as the program), or empty when `word` is no member.
  std::string_view canonical(std::string_view word) const {
    if (word.size() >= kMaxLength) return {};
    for (const Entry& e : by_length_[word.size()]) {
      if (e.name == word) return e.name;
    }
    return {};
  }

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
      {"sudo", false, {"-u",           "-g",
                       "-U",           "-C",
                       "-D",           "-R",
                       "-h",           "-p",
                       "-r",           "-t",
                       "-T",           "--user",
                       "--group",      "--other-user",
                       "--close-from", "--chdir",
                       "--chroot",     "--host",
                       "--prompt",     "--role",
                       "--type",       "--command-timeout"}},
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
  // The shell the command itself runs under ($0: zelko starts it as "sh -c")
  // and the login shell ($SHELL), as commandName spells them.
  s.shells.add({kShellSelf, kLoginShell});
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

// The options after which an interpreter's program is the next word. A shell
// has only -c: its -e means "stop at the first error". The other interpreters
// also take -e, -E (perl), -r (php), --eval and a cluster of short options
// that ends in "e" (perl -ne, ruby -pe).
bool isInlineProgramFlag(std::string_view w, bool shell) {
  if (w == "-c") return true;
  if (shell) return false;
  if (w == "-e" || w == "-E" || w == "-r" || w == "--eval") return true;
  if (w.size() < 3 || w[0] != '-' || !(w.back() == 'e' || w.back() == 'E')) return false;
  return std::all_of(w.begin() + 1, w.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// What unwrap does with a word when it stands first: drop it (a quote or a
// variable assignment), drop a wrapper with what belongs to it, drop a
// multi-call binary's name when an applet name follows, or stop at the command.
struct WordRole {
  enum Kind { kSkip, kWrapper, kMultiCall, kCommand } kind;
  const Wrapper* wrapper = nullptr;  // for kWrapper
};

WordRole roleOf(std::string_view w) {
  std::string_view c = commandName(w);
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

std::string inlineProgramReason(std::string_view name) {
  return downloadedFileReason("executing downloaded code in an inline program", name);
}

using Words = std::span<const std::string_view>;

// One simple command: its words, a range of a WordList.
struct Command {
  const WordList* list;
  Words words;
};

// ---- Commands ----

bool anyDownloader(Words words) {
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view w) { return isDownloader(commandName(w)); });
}

// Whether a word (as the shell reads it) is a redirection: optional file
// descriptor digits, then "<" or ">" ("&>" too), but not a process
// substitution "<(" or ">(".
bool isRedirection(std::string_view w) {
  const size_t op = w.find_first_not_of("0123456789");
  if (op == std::string_view::npos) return false;
  w = w.substr(op);
  if (w.starts_with("<(") || w.starts_with(">(")) return false;
  return w.starts_with('<') || w.starts_with('>') || w.starts_with("&>");
}

// The file a redirection word names after its operator; empty when the word
// is the operator alone (the file is then the next word).
std::string_view redirectionTarget(std::string_view w) {
  const size_t name = w.find_first_not_of("0123456789<>&|");
  return name == std::string_view::npos ? std::string_view() : w.substr(name);
}

// Whether a redirection makes a file the command's standard input ("<",
// "0<"), rather than a here-document, a here-string or an output.
bool redirectsStdin(std::string_view w) {
  const size_t op = w.find_first_not_of("0123456789");
  if (op == std::string_view::npos || w[op] != '<') return false;
  if (op > 0 && w.substr(0, op) != "0") return false;
  return op + 1 == w.size() || (w[op + 1] != '<' && w[op + 1] != '&');
}

// How an interpreter gets its program, from the words that follow its name.
struct Program {
  enum Source { kStdin, kArgument, kInline } source = kStdin;
  // kArgument: the script word; kStdin: the file redirected into standard
  // input, if any.
  std::string_view file;
  // kInline: the index in the command's words of the word after the flag
  // (the program), which may be one past the last word.
  size_t program_at = 0;
};

// Reads the words of `rest` after the interpreter that starts it. Shells take
// their program from standard input with -s whatever follows, or with no
// operand; their -o and -O take a value, and "+" starts an option too. A lone
// "-" names standard input for every interpreter. Redirections are no
// operands. A word that starts with ")" or "}", or ends with ")", closes the
// group the command stands in, and so ends the command.
Program programOf(Words rest, bool shell) {
  Program p;
  bool options_done = false;
  bool from_stdin = false;
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string_view w = rest[i];
    if (w.empty()) continue;  // an expansion that vanished
    if (w.front() == ')' || w.front() == '}') break;
    std::string_view body = w;
    while (!body.empty() && body.back() == ')') body.remove_suffix(1);
    const bool closes = body.size() != w.size();
    if (isRedirection(body)) {
      std::string_view target = redirectionTarget(body);
      if (target.empty() && !closes && i + 1 < rest.size()) target = rest[++i];
      if (redirectsStdin(body)) p.file = target;
      if (closes) break;
      continue;
    }
    if (!options_done) {
      if (isInlineProgramFlag(body, shell)) {
        p.source = Program::kInline;
        p.program_at = i + 1;
        return p;
      }
      if (body == "-" || body == "--") {
        from_stdin = from_stdin || body == "-";
        options_done = true;
        if (closes) break;
        continue;
      }
      if (body.starts_with('-') || (shell && body.starts_with('+') && body.size() > 1)) {
        if (shell && body.size() > 1 && body[0] == '-' && body[1] != '-' &&
            body.find('s') != std::string_view::npos) {
          from_stdin = true;
        }
        if (shell && body.size() == 2 && (body[1] == 'o' || body[1] == 'O') && !closes) ++i;
        if (closes) break;
        continue;
      }
    }
    if (!from_stdin) {
      p.source = Program::kArgument;
      p.file = body;
      return p;
    }
    if (closes) break;
  }
  return p;
}

// The program text of an inline program: the shell word (quotes and all)
// that follows the flag, or empty when none does.
std::string_view inlineProgram(const Command& c, Words rest, const Program& p) {
  const size_t at = c.list->indexOf(rest) + p.program_at;
  const size_t end = c.list->indexOf(c.words) + c.words.size();
  if (p.source != Program::kInline || at >= end) return {};
  // The command's text from the program on: nothing of the command lies
  // past the end of its last word.
  const std::string_view first = c.list->raw(at);
  const std::string_view last = c.list->raw(end - 1);
  const std::string_view text(first.data(),
                              static_cast<size_t>(last.data() + last.size() - first.data()));
  return text.substr(0, shellWordEnd(text, 0));
}

// The string that xargs replaces with each input item, when its options ask
// for one: -I R, -IR, -J R, -i (that is "{}"), -iR, --replace[=R]. Empty
// otherwise. `options` are the words after "xargs".
std::string_view xargsReplacement(Words options) {
  std::string_view r;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string_view w = options[i];
    if ((w == "-I" || w == "-J") && i + 1 < options.size()) {
      r = options[++i];
    } else if (w.starts_with("-I") || w.starts_with("-J") || w.starts_with("-i")) {
      r = w.size() > 2 ? w.substr(2) : std::string_view("{}");
    } else if (w == "--replace") {
      r = "{}";
    } else if (w.starts_with("--replace=")) {
      r = w.substr(10);
    }
  }
  return r;
}

// How xargs, standing among the wrappers before `rest`, hands its input to
// the inline program of the interpreter that starts `rest`.
enum class XargsInput {
  kNone,      // no xargs, or the input only becomes arguments
  kProgram,   // as the program itself: nothing follows the flag
  kTemplate,  // spliced into the program through the replacement string
};

XargsInput xargsInputOf(const Command& c, Words rest, const Program& p) {
  const Words before = c.words.first(static_cast<size_t>(rest.data() - c.words.data()));
  for (size_t i = 0; i < before.size(); ++i) {
    if (commandName(before[i]) != "xargs") continue;
    const std::string_view program = inlineProgram(c, rest, p);
    if (program.empty()) return XargsInput::kProgram;
    const std::string_view r = xargsReplacement(before.subspan(i + 1));
    const bool spliced = !r.empty() && program.find(r) != std::string_view::npos;
    return spliced ? XargsInput::kTemplate : XargsInput::kNone;
  }
  return XargsInput::kNone;
}

// Whether `text` names one of `names` as a whole identifier, not as a part
// of a longer one ("exec(" and "os.system" count, "executor" does not). With
// `members` false, a name right after a "." does not count either.
bool mentionsIdentifier(std::string_view text, std::initializer_list<std::string_view> names,
                        bool members = true) {
  auto isIdent = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view name : names) {
    for (size_t pos = text.find(name); pos != std::string_view::npos;
         pos = text.find(name, pos + 1)) {
      const size_t end = pos + name.size();
      const bool starts =
          pos == 0 || (!isIdent(text[pos - 1]) && (members || text[pos - 1] != '.'));
      if (starts && (end == text.size() || !isIdent(text[end]))) return true;
    }
  }
  return false;
}

}  // namespace

bool programFetches(std::string_view program) {
  return mentionsIdentifier(program,
                            {"urllib",   "urllib2", "urllib3", "urlopen", "urlretrieve",
                             "requests", "httpx",   "aiohttp", "httplib", "httplib2",
                             "pycurl",   "http",    "https",   "ftp",     "fetch",
                             "lwp",      "uri",     "curl",    "wget",    "file_get_contents",
                             "curl_exec"});
}

bool programEvaluates(std::string_view program) {
  // "compile" alone runs nothing (re.compile), and "exec" after a "." is a
  // method such as a regular expression's, not the builtin.
  return mentionsIdentifier(program, {"exec"}, /*members=*/false) ||
         mentionsIdentifier(program, {"eval", "execfile", "runpy", "system", "popen", "subprocess",
                                      "child_process", "execsync", "spawn", "spawnsync",
                                      "instance_eval", "class_eval", "module_eval",
                                      "runinnewcontext", "runinthiscontext", "pickle", "marshal"});
}

namespace {

// What a pipeline stage's command does with the pipe.
struct PipeReader {
  PipeTarget target;
  // Runs what it reads as code when that is downloaded content: an
  // interpreter (no shell) whose inline program evaluates code, or an inline
  // program behind xargs that the input is spliced into. Without a download
  // these are ordinary ("ls | xargs -I{} sh -c 'mv {} {}.bak'").
  bool runs_input = false;
};

PipeReader pipeReaderOf(const Command& c) {
  Words rest = unwrap(c.words);
  if (rest.empty()) return {};
  const std::string_view name = commandName(rest.front());
  if (!isInterpreter(name)) return {};
  const bool shell = isShell(name);
  const Program p = programOf(rest, shell);
  if (p.source != Program::kInline) return {{name, shell, p.source == Program::kStdin}};
  const XargsInput xargs = xargsInputOf(c, rest, p);
  const bool runs_input =
      xargs == XargsInput::kTemplate || (!shell && programEvaluates(inlineProgram(c, rest, p)));
  return {{name, shell, xargs == XargsInput::kProgram}, runs_input};
}

// The script that the command of `rest` runs from a file, as its cleaned
// name: an interpreter's script argument or the file redirected into it, or
// the file that "." or "source" reads. Empty otherwise.
std::string_view scriptOf(Words rest) {
  if (rest.empty()) return {};
  const std::string_view bin = commandName(rest.front());
  if (bin == "." || bin == "source") {
    for (std::string_view w : rest.subspan(1)) {
      if (!w.empty() && !w.starts_with('-')) return clean(w);
    }
    return {};
  }
  if (!isInterpreter(bin)) return {};
  const Program p = programOf(rest, isShell(bin));
  return p.source == Program::kInline ? std::string_view() : clean(p.file);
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

// Reads the commands of a pipeline stage into `list` (cleared first) and
// calls `on_reader` with each that reads the pipe: the stage's first command,
// or, when the stage opens a group or a subshell ("{ ...; }", "( ... )"),
// every command in it. The end of the group is not tracked, so commands after
// it count too: that errs towards blocking. Returns true as soon as
// `on_reader` does; otherwise every word of the stage is in `list`.
template <typename OnReader>
bool readStage(std::string_view stage, WordList& list, OnReader on_reader) {
  list.clear();
  if (stage.find_first_of(";&\n") == std::string_view::npos) {  // one command: the usual case
    list.append(stage);
    return list.size() > 0 && on_reader(Command{&list, list.words()});
  }
  bool group = false;
  bool first = true;
  for (std::string_view command : splitChain(stage)) {
    const size_t begin = list.size();
    list.append(command);
    if (list.size() == begin) continue;
    const Words words = list.words().subspan(begin);
    if (first) {
      group = words.front().starts_with('(') || words.front().starts_with('{');
      first = false;
    } else if (!group) {
      continue;  // read on for the downloaders only
    }
    if (on_reader(Command{&list, words})) return true;
  }
  return false;
}

// Pipelines: a stage that is a shell reading stdin, or an interpreter reading
// stdin (or evaluating in an inline program) after a stage that mentions a
// downloader.
std::string checkPipeline(std::string_view text) {
  if (text.find('|') == std::string_view::npos) return {};
  std::vector<std::string_view> stages = splitTop(text, '|');
  if (stages.size() < 2) return {};
  WordList list;  // reused for every stage
  list.append(stages[0]);
  bool downloaded = anyDownloader(list.words());
  std::string reason;
  for (size_t i = 1; i < stages.size(); ++i) {
    const bool found = readStage(stages[i], list, [&](const Command& command) {
      const PipeReader r = pipeReaderOf(command);
      if (r.target.reads_stdin && r.target.is_shell) {
        reason = pipeToShellReason(r.target.name);
      } else if (r.target.reads_stdin && downloaded) {
        reason = pipeDownloadReason(r.target.name);
      } else if (r.runs_input && downloaded) {
        reason = r.target.is_shell ? pipeToShellReason(r.target.name)
                                   : pipeDownloadReason(r.target.name);
      }
      return !reason.empty();
    });
    if (found) return reason;
    downloaded = downloaded || anyDownloader(list.words());
  }
  return {};
}

// Chains: a command that runs, directly or through an interpreter, a file that
// any command of the line downloads (before or after it); after that, an
// inline program that fetches code and evaluates it. Every stage of every
// pipeline counts as a command.
std::string checkCommands(std::string_view text) {
  // The words of every stage of every segment, read once into one list; a
  // stage is known by the index of its first word (it ends where the next
  // begins). Kept small: a 64 KiB command has thousands of stages.
  WordList list;
  std::vector<uint32_t> stage_begins;
  // sameFile(x, t) for non-empty names is equality of basenames, so one set
  // of target basenames answers "is x any target" at once. The names are
  // views into the text or into the list's words, valid as long as the list.
  std::unordered_set<std::string_view> targets;
  std::vector<std::string_view> found;
  forEachUnquotedPart(text, chainCut, [&](std::string_view seg) {
    const size_t seg_begin = list.size();
    auto readStage = [&](std::string_view stage) {
      stage_begins.push_back(static_cast<uint32_t>(list.size()));
      list.append(stage);
    };
    if (seg.find('|') == std::string_view::npos) {
      readStage(seg);
    } else {
      forEachUnquotedPart(seg, pipeCut, readStage);
    }
    const Words seg_words = list.words().subspan(seg_begin);
    if (!anyDownloader(seg_words)) return;
    found.clear();
    appendDownloadTargets(seg_words, found);
    for (std::string_view t : found) {
      if (!t.empty()) targets.insert(basename(t));
    }
  });
  auto isTarget = [&](std::string_view name) {
    return !name.empty() && targets.contains(basename(name));
  };
  std::string inline_reason;  // the first one-liner that fetches and evaluates
  for (size_t k = 0; k < stage_begins.size(); ++k) {
    const size_t begin = stage_begins[k];
    const size_t end = k + 1 < stage_begins.size() ? stage_begins[k + 1] : list.size();
    const Command command{&list, list.words().subspan(begin, end - begin)};
    Words rest = unwrap(command.words);
    if (rest.empty()) continue;
    const std::string_view bin = commandName(rest.front());
    if (!targets.empty()) {
      const std::string_view script = scriptOf(rest);
      if (isTarget(script)) return downloadedFileReason("running a downloaded file", script);
      if (isTarget(bin)) return downloadedFileReason("executing a downloaded file", bin);
    }
    if (inline_reason.empty() && isInterpreter(bin) && !isShell(bin)) {
      const Program p = programOf(rest, false);
      const std::string_view program = inlineProgram(command, rest, p);
      if (programFetches(program) && programEvaluates(program)) {
        inline_reason = inlineProgramReason(bin);
      }
    }
  }
  return inline_reason;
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
  if (separator == '|') return splitUnquoted(text, pipeCut);
  return splitUnquoted(text, [separator](std::string_view t, size_t i) -> Cut {
    return {1, t[i] == separator};
  });
}

std::vector<std::string_view> splitChain(std::string_view text) {
  return splitUnquoted(text, chainCut);
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> words;
  forEachField(text, [&words](std::string_view word) { words.push_back(word); });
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

std::string_view commandName(std::string_view word) {
  if (word.starts_with('$')) {
    const bool braced = word.size() > 1 && word[1] == '{';
    const std::string_view name = word.substr(braced ? 2 : 1);
    for (std::string_view var : {kShellSelf, kLoginShell}) {
      const std::string_view var_name = var.substr(1);
      if (!name.starts_with(var_name)) continue;
      const std::string_view after = name.substr(var_name.size());
      if (!braced && after.empty()) return var;
      // "${0}", and a default or a trimmed form: "${SHELL:-sh}", "${0##*/}".
      if (braced && !after.empty() && word.ends_with('}') &&
          std::string_view("}:-=?+#%/").find(after.front()) != std::string_view::npos) {
        return var;
      }
    }
  }
  return clean(word);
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

std::string leadingBinary(std::string_view segment) {
  const WordList list(segment);
  Words rest = unwrap(list.words());
  return rest.empty() ? std::string() : std::string(commandName(rest.front()));
}

bool hasDownloader(std::string_view segment) { return anyDownloader(WordList(segment).words()); }

PipeTarget pipeTarget(std::string_view segment) {
  const WordList list(segment);
  const PipeTarget t = pipeReaderOf(Command{&list, list.words()}).target;
  // The name may point into a word the list rewrote; give it the lifetime of
  // the set member or the segment.
  return {nameSets().interpreters.canonical(t.name), t.is_shell, t.reads_stdin};
}

std::string interpreterScript(std::string_view segment) {
  const WordList list(segment);
  Words rest = unwrap(list.words());
  if (rest.empty() || !isInterpreter(commandName(rest.front()))) return {};
  return std::string(scriptOf(rest));
}

std::vector<std::string> downloadTargets(std::string_view segment) {
  const WordList list(segment);
  std::vector<std::string_view> targets;
  if (anyDownloader(list.words())) appendDownloadTargets(list.words(), targets);
  return {targets.begin(), targets.end()};
}

bool sameFile(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return a == b || basename(a) == basename(b);
}

bool substitutionStartsWithDownloader(std::string_view text) {
  constexpr std::string_view kMarkers[] = {"$(", "`", "<("};
  if (text.find_first_of("$`<") == std::string_view::npos) return false;
  const WordList list(text);
  const Words words = list.words();
  UnwrapTable table(words);
  // Words in text order; ends are increasing, so the word holding (or
  // following) a byte offset is found by binary search.
  auto wordEnd = [&](std::string_view w) {
    return static_cast<size_t>(w.data() - text.data()) + w.size();
  };
  // The first word that ends after `offset`: a binary search over indices.
  auto firstEndingAfter = [&](size_t offset) {
    size_t lo = 0;
    size_t hi = words.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (wordEnd(list.raw(mid)) <= offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  std::string tail;  // the tail of a word after a marker, as the shell reads it
  for (std::string_view marker : kMarkers) {
    for (size_t pos = text.find(marker); pos != std::string_view::npos;
         pos = text.find(marker, pos + marker.size())) {
      const size_t after = pos + marker.size();
      // The first word of the text after the marker is the tail of the word
      // that holds `after`, or the next whole word when `after` is in a gap.
      const size_t k = firstEndingAfter(after);
      if (k == words.size()) continue;
      const std::string_view word = list.raw(k);
      const size_t start = std::max(after, static_cast<size_t>(word.data() - text.data()));
      const std::string_view tail_raw = text.substr(start, wordEnd(word) - start);
      tail.resize(tail_raw.size());
      tail.resize(readShellWord(tail_raw, tail.data()));
      // The tail stands in for word k: unwrap starts there.
      const size_t at = table.resume(roleOf(tail), k);
      std::string_view binary;
      if (at == k) {
        binary = commandName(tail);
      } else if (at < words.size()) {
        binary = commandName(words[at]);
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
  return checkCommands(text);
}

}  // namespace zelko::policy
