#pragma once

// The terminal channel of `zelko chat`: reads the operator's messages a line at
// a time, hands each to the agent under the session "cli:local" and prints the
// reply. It is also the terminal's approver: a command that needs consent is
// put to the operator on the same terminal, in the middle of the turn.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kernel/turn_handler.h"
#include "policy/approver.h"

namespace zelko::channel {

// The longest message line accepted; a longer line is refused whole, so that
// one pasted blob can never make the session log unreadable.
inline constexpr size_t kMaxMessageBytes = 1 << 20;

// The terminal's input: a buffered reader over a file descriptor whose waits
// end when a context is cancelled, and which can throw away what the operator
// typed ahead.
class TerminalReader {
 public:
  explicit TerminalReader(int fd, size_t buffer_size = 4096);

  enum class Got { kLine, kTooLong, kEnd, kCancelled };
  // Reads up to and including the next "\n" (which is not returned). kEnd at
  // end of input or on a read error (text without a final "\n" is dropped);
  // kTooLong when the line exceeds `max_bytes` (the whole line is consumed);
  // kCancelled as soon as `ctx` is cancelled while waiting.
  Got readLine(const Context& ctx, std::string& line, size_t max_bytes = kMaxMessageBytes);
  // Discards whatever has been read ahead and not consumed; on a terminal
  // also what the terminal holds and nobody has read yet.
  void drainBuffered();

 private:
  // Refills the buffer; false at end of input, on error or on cancellation.
  bool fill(const Context& ctx, bool& cancelled);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;  // next unread byte of buf_
  size_t end_ = 0;  // end of the valid bytes of buf_
};

class CLI final : public policy::Approver {
 public:
  // Hands the operator's messages to `agent` (borrowed; it must outlive the
  // channel), reading from `in_fd` and writing to `out`. Control characters
  // of replies and errors are removed when `out` is a terminal.
  explicit CLI(kernel::TurnHandler& agent, int in_fd = 0, std::FILE* out = stdout);

  // The message loop; returns when the operator types "exit" or "quit", input
  // ends or `ctx` is cancelled (also while waiting for input). Each message
  // goes to the agent with this channel as its approver. Never fails.
  Status Run(const Context& ctx);

  // Asks the operator on the terminal: approved only on "y" or "yes", denied
  // on any other line and at the end of input; cancelled when the loop's
  // context is cancelled while waiting. Lines typed ahead during the turn
  // are discarded first, so they cannot answer. Called on the thread that
  // runs Run (from inside a turn).
  policy::Verdict Approve(std::string_view title, std::string_view detail) override;

  // Discards buffered, unread input (and the terminal's pending input).
  void drainBuffered() { in_.drainBuffered(); }

 private:
  // Writes text as it is to a pipe or file; on a terminal without the control
  // characters other than newline and tab.
  void print(std::string_view text);

  kernel::TurnHandler& agent_;
  TerminalReader in_;
  std::FILE* out_;
  bool out_is_terminal_;
  const Context* run_ctx_ = nullptr;  // the context of the running loop, for Approve
};

}  // namespace zelko::channel
