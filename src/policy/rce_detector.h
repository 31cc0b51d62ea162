#pragma once

// Recognises shell commands that fetch something from the network and run it:
// a pipe into a shell, downloaded bytes piped into an interpreter, a
// downloader inside $(...), `...` or <(...), and a file that the same command
// line downloads and then executes. It is a lexical heuristic, not a shell
// parser: it errs towards blocking, and it must never crash or take more than
// linear-ish time on any input, since the model controls the text.
//
// Every function here is pure and thread-safe. Words and segments are views
// into the caller's text and live as long as it does. The text is expected to
// be lower case already (the policy engine lower-cases before calling); every
// comparison is exact.

#include <span>
#include <string>
#include <string_view>
#include <vector>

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
bool isWrapper(std::string_view name);
bool isWrapperWithArg(std::string_view name);
bool isFlagWithValue(std::string_view word);

// Splits at `separator` outside single and double quotes (the separator byte is
// dropped; quote bytes are kept). With '|', a doubled "||" never splits. The
// last segment is always added, even when empty; nothing is trimmed.
std::vector<std::string_view> splitTop(std::string_view text, char separator);
// Splits a command line into its chained commands at ";", newline, "&", "&&"
// and "||" outside quotes; a single "|" keeps a pipeline in one segment.
// Empty segments are returned too.
std::vector<std::string_view> splitChain(std::string_view text);

// The words of `text` between runs of Unicode white space; no quote handling.
std::vector<std::string_view> fields(std::string_view text);
// The part of `word` after its last "/" or "\".
std::string_view basename(std::string_view word);
// `word` with the quoting and substitution characters "'`()$<>{} stripped from
// both ends, then its basename: "/usr/bin/curl" and "$(curl" give "curl".
std::string_view clean(std::string_view word);
// Drops the leading options of a wrapper command (and the value of those that
// take a separate one); stops at a lone "-".
std::span<const std::string_view> skipWrapperFlags(std::span<const std::string_view> words);
// Drops what stands before the real command word: empty-after-clean words,
// VAR=value assignments, wrappers such as sudo or env with their options, and
// timeout-like wrappers with their positional argument.
std::span<const std::string_view> unwrap(std::span<const std::string_view> words);

// The cleaned name of the command a segment runs, or empty.
std::string_view leadingBinary(std::string_view segment);
// Whether any word of the segment names a downloader, wherever it stands.
bool hasDownloader(std::string_view segment);

// What a pipeline stage runs when it is an interpreter.
struct PipeTarget {
  std::string_view name;  // empty when the stage is no interpreter
  bool is_shell = false;
  bool reads_stdin = false;  // the program comes from standard input
  bool operator==(const PipeTarget&) const = default;
};
PipeTarget pipeTarget(std::string_view segment);

// The cleaned name of the script file that an interpreter segment runs, or
// empty (no interpreter, inline program, program from standard input).
std::string_view interpreterScript(std::string_view segment);
// The cleaned names of the files a downloader segment writes (via -o, -O,
// --output, --output= or a ">"/">>" redirection); empty without a downloader.
std::vector<std::string_view> downloadTargets(std::string_view segment);
// Whether two names refer to the same file as far as the detector can tell:
// both non-empty and equal, or with equal basenames.
bool sameFile(std::string_view a, std::string_view b);

// Whether any command or process substitution in `text` ("$(", "`", "<(")
// starts with a downloader: for each marker occurrence, leadingBinary of the
// whole text after the marker names a downloader. Linear in the text.
bool substitutionStartsWithDownloader(std::string_view text);

}  // namespace zelko::policy
