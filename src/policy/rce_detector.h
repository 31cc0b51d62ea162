#pragma once

// Recognises shell commands that fetch something from the network and run it:
// a pipe into a shell, downloaded bytes piped into an interpreter, a
// downloader inside $(...), `...` or <(...), a file that the same command
// line downloads and then executes, and an inline program (python3 -c, perl
// -e, ...) that fetches code and evaluates it. It is a lexical heuristic, not
// a shell parser: it reads words as the shell would where the text alone
// tells (quotes, backslashes, empty expansions, $0 and $SHELL), it errs
// towards blocking, and it must never crash or take more than linear-ish time
// on any input, since the model controls the text. What it cannot see (a
// variable set earlier, a pipeline quoted inside "sh -c", a script written
// and then run) is left to the kernel's confinement of every command.
//
// Every function here is pure and thread-safe. Words and segments are views
// into the caller's text and live as long as it does. The text is expected to
// be lower case already, apart from the letter of each short option, which
// keeps the case the command gave it (the policy engine prepares the text so,
// see keepOptionCase): every comparison is exact, and a wrapper's "-E" is not
// its "-e".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_text.h"

namespace zelko::policy {

// The reason why `text` was recognised as download-and-execute, or the empty
// string when no pattern was found.
std::string fetchesAndExecutes(std::string_view text);

// ---- The building blocks below are exposed for tests. ----

// Membership in the fixed name sets (built once, read-only afterwards). Every
// shell is also an interpreter.
bool isShell(std::string_view name);
bool isInterpreter(std::string_view name);
bool isDownloader(std::string_view name);
// Commands that run the rest of their arguments as a command (sudo, env,
// nice, ...), after their options.
bool isWrapper(std::string_view name);
// Wrappers that take one positional argument (a duration, a lock file, a
// priority, a CPU mask or list) between their options and the command:
// timeout, flock, chrt, taskset.
bool isWrapperWithArg(std::string_view name);
// Multi-call binaries (busybox, toybox), whose first argument names the
// program they run.
bool isMultiCall(std::string_view name);
// Whether `option`, given to the wrapper `wrapper`, takes the next word as
// its value. Each wrapper has its own options, compared in their exact case
// ("sudo -u user" takes one, "sudo -E" does not, "xargs -E eof" does); an
// option with "=" carries its value inline and takes none.
bool takesValue(std::string_view wrapper, std::string_view option);

// The splitters below look only at bytes outside quotes: a single quote runs
// to the next single quote, a double quote to the next double quote that no
// backslash protects, and a backslash outside quotes protects the byte after
// it ("\'" is no quote, "\|" no pipe). An unclosed quote runs to the end.
//
// Splits at `separator` (the separator byte is dropped; quote bytes are
// kept). With '|', a doubled "||" never splits, and "|&" (a pipe of standard
// output and error) splits as one separator. The last segment is always
// added, even when empty; nothing is trimmed.
std::vector<std::string_view> splitTop(std::string_view text, char separator);
// Splits a command line into its chained commands at ";", newline, "&", "&&"
// and "||"; a single "|" keeps a pipeline in one segment. Empty segments are
// returned too.
std::vector<std::string_view> splitChain(std::string_view text);

// The words of `text` between runs of Unicode white space; no quote handling.
std::vector<std::string_view> fields(std::string_view text);
// The part of `word` after its last "/" or "\".
std::string_view basename(std::string_view word);
// `word` with the quoting and substitution characters "'`()$<>{} stripped from
// both ends, then its basename: "/usr/bin/curl" and "$(curl" give "curl".
std::string_view clean(std::string_view word);
// The name under which a word (as shellWord gives it) runs as a command:
// "$0" for the shell's own name ($0, ${0}, ${0##*/}), "$shell" for the login
// shell ($SHELL, ${SHELL}, ${SHELL:-sh}; the text is lower case), both
// members of the shells; otherwise clean(word).
std::string_view commandName(std::string_view word);
// Drops the leading options of the wrapper `wrapper` (and the value of those
// that take a separate one, see takesValue); stops at a lone "-". A value that
// starts with "-" is taken for the next option instead.
std::span<const std::string_view> skipWrapperFlags(std::string_view wrapper,
                                                   std::span<const std::string_view> words);
// Drops what stands before the real command word: empty-after-clean words,
// VAR=value assignments, wrappers such as sudo or env with their options,
// timeout-like wrappers with their positional argument, and the name of a
// multi-call binary followed by an applet name ("busybox sh").
std::span<const std::string_view> unwrap(std::span<const std::string_view> words);

// The name of the command a segment runs (see commandName), or empty.
std::string leadingBinary(std::string_view segment);
// Whether any word of the segment names a downloader, wherever it stands.
bool hasDownloader(std::string_view segment);

// What a pipeline stage runs when it is an interpreter. A shell reads its
// program from standard input when it has -s (whatever follows), a lone "-"
// or no operand; any interpreter does with a lone "-". Redirections are no
// operands, and a ")" ends the command. Behind xargs, an inline program
// ("sh -c") with nothing after the flag is the piped text too. (One that
// holds xargs's replacement string has the piped text spliced in: the
// detector refuses that only after a download, see fetchesAndExecutes.)
struct PipeTarget {
  std::string_view name;  // empty when the stage is no interpreter
  bool is_shell = false;
  bool reads_stdin = false;  // the program comes from standard input
  bool operator==(const PipeTarget&) const = default;
};
PipeTarget pipeTarget(std::string_view segment);

// The cleaned name of the script file that an interpreter segment runs: its
// script operand, or the file redirected into its standard input ("sh <
// x.sh"). Empty for no interpreter, an inline program, or a program from the
// pipe.
std::string interpreterScript(std::string_view segment);
// The cleaned names of the files a downloader segment writes (via -o, -O,
// --output, --output= or a ">"/">>" redirection); empty without a downloader.
std::vector<std::string> downloadTargets(std::string_view segment);
// Whether two names refer to the same file as far as the detector can tell:
// both non-empty and equal, or with equal basenames.
bool sameFile(std::string_view a, std::string_view b);

// Whether any command or process substitution in `text` ("$(", "`", "<(")
// starts with a downloader: for each marker occurrence, leadingBinary of the
// whole text after the marker names a downloader. Linear in the text.
bool substitutionStartsWithDownloader(std::string_view text);

// Whether the text of an inline program names a way to fetch from the
// network (urllib, requests, http, fetch, LWP, open-uri, a URL's scheme,
// curl, ...), and whether it names a way to evaluate or run code (eval, the
// builtin exec, system, popen, subprocess, child_process, pickle, ...). Both
// match whole identifiers only ("executor" is no "exec", nor is a method
// ".exec"). A one-liner that does both is refused; one that only fetches, or
// only evaluates, is not.
bool programFetches(std::string_view program);
bool programEvaluates(std::string_view program);

}  // namespace zelko::policy
