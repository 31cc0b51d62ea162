#pragma once

// Line editing for the message prompt of `zelko chat` on a terminal: cursor
// movement, word deletion, and the operator's earlier messages under the up
// and down keys, kept across runs in a history file. Built on libedit. The
// approval question does not use it: an answer is typed fresh, never
// recalled.

#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zelko::channel {

// Waits until `fd` is readable (or hung up, or in error) or `ctx` is
// cancelled; false when cancelled.
bool waitReadable(int fd, const Context& ctx);

// The history file's name in the data directory.
inline constexpr std::string_view kChatHistoryFile = "chat-history.jsonl";

// The most messages the history keeps; the oldest go first.
inline constexpr size_t kMaxHistoryEntries = 1000;

// The operator's earlier messages, oldest first, in a file of one JSON string
// per line, so that a message with line breaks or control characters stays
// one entry and cannot forge others. The file is written whole, atomically
// and with mode 0600, after every message.
class ChatHistory {
 public:
  explicit ChatHistory(std::string path) : path_(std::move(path)) {}

  // Reads the file; a missing file is an empty history, and a line that is
  // not a JSON string is passed over. Keeps the newest kMaxHistoryEntries.
  Status load();
  // Adds `message` (not when it repeats the newest entry) and writes the file.
  Status add(std::string_view message);
  const std::deque<std::string>& entries() const { return entries_; }

 private:
  std::string path_;
  std::deque<std::string> entries_;
};

class LineEditor {
 public:
  // An editor reading `in` and writing `out` (both a terminal, borrowed),
  // with `history` loaded into it. Null when the terminal cannot be edited
  // on (no UTF-8 character handling, or libedit refuses it): the caller
  // then reads plain lines.
  static std::unique_ptr<LineEditor> New(std::FILE* in, std::FILE* out, ChatHistory history);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Got { kLine, kEnd, kCancelled };
  // Shows `prompt` and reads one edited line (without its "\n"). kEnd at end
  // of input (Ctrl-D on an empty line) or on a read error; kCancelled as
  // soon as `ctx` is cancelled while waiting.
  Got readLine(const Context& ctx, std::string_view prompt, std::string& line);
  // Keeps `message` for the up key, in this run and the next ones. A history
  // file that cannot be written loses only the recall.
  void remember(std::string_view message);

  struct State;  // libedit's handles and the read in progress

 private:
  explicit LineEditor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelko::channel
