// The terminal loop. Waits for input are made with poll on the input and on a
// descriptor that cancellation writes to, so an interrupt at the prompt or at
// an approval question ends the wait at once instead of after the next line.

#include "channel/cli.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "channel/sanitize.h"

namespace zelko::channel {
namespace {

constexpr std::string_view kSession = "cli:local";

// Waits until `fd` is readable or `ctx` is cancelled; false when cancelled.
bool waitReadable(int fd, const Context& ctx) {
  if (ctx.cancelled()) return false;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return true;  // no wake-up descriptor: a plain blocking read
  Context::Callback on_cancel = ctx.onCancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report the problem
    if (fds[1].revents != 0) return false;
    return true;  // readable, hung up or in error: the read tells which
  }
}

// Text for a terminal: control characters other than newline and tab, C1
// controls and bidirectional overrides are dropped, so that a reply cannot
// move the cursor, clear the screen, write the clipboard or reorder what the
// operator reads.
std::string forTerminal(std::string_view text) { return dropControls(text, true); }

}  // namespace

TerminalReader::TerminalReader(int fd, size_t buffer_size) : fd_(fd), buf_(buffer_size, '\0') {}

bool TerminalReader::fill(const Context& ctx, bool& cancelled) {
  cancelled = false;
  if (!waitReadable(fd_, ctx)) {
    cancelled = true;
    return false;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

TerminalReader::Got TerminalReader::readLine(const Context& ctx, std::string& line,
                                             size_t max_bytes) {
  line.clear();
  bool too_long = false;
  for (;;) {
    if (pos_ == end_) {
      bool cancelled = false;
      if (!fill(ctx, cancelled)) return cancelled ? Got::kCancelled : Got::kEnd;
    }
    std::string_view avail(buf_.data() + pos_, end_ - pos_);
    size_t nl = avail.find('\n');
    std::string_view piece = nl == std::string_view::npos ? avail : avail.substr(0, nl);
    pos_ += piece.size();
    // An over-long line is consumed to its end but not kept.
    if (!too_long && line.size() + piece.size() > max_bytes) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
    }
    if (!too_long) line.append(piece);
    if (nl != std::string_view::npos) {
      ++pos_;
      return too_long ? Got::kTooLong : Got::kLine;
    }
  }
}

void TerminalReader::drainBuffered() {
  pos_ = end_ = 0;
  // What the operator typed ahead during the turn may still sit in the
  // terminal's queue; it must not answer a question asked after it.
  if (::isatty(fd_)) ::tcflush(fd_, TCIFLUSH);
}

CLI::CLI(kernel::TurnHandler& agent, int in_fd, std::FILE* out)
    : agent_(agent), in_(in_fd), out_(out), out_is_terminal_(::isatty(::fileno(out)) != 0) {}

void CLI::print(std::string_view text) {
  if (out_is_terminal_) {
    std::string clean = forTerminal(text);
    std::fwrite(clean.data(), 1, clean.size(), out_);
  } else {
    std::fwrite(text.data(), 1, text.size(), out_);
  }
}

Status CLI::Run(const Context& ctx) {
  run_ctx_ = &ctx;
  print("zelko \u2014 type a message, 'exit' to quit.\n");
  std::string line;
  for (;;) {
    if (ctx.cancelled()) break;
    print("\n> ");
    std::fflush(out_);
    TerminalReader::Got got = in_.readLine(ctx, line);
    if (got == TerminalReader::Got::kEnd || got == TerminalReader::Got::kCancelled) {
      print("\n");
      break;
    }
    if (got == TerminalReader::Got::kTooLong) {
      print("error: message longer than 1 MiB; not sent\n");
      continue;
    }
    std::string_view text = trimSpace(line);
    if (text.empty()) continue;
    if (text == "exit" || text == "quit") break;
    // The operator at this terminal answers the turn's approval questions.
    Result<std::string> reply = agent_.HandleWithApprover(ctx, kSession, text, this).reply;
    if (!reply) {
      print("error: " + reply.error().message() + "\n");
    } else {
      print("\n" + *reply + "\n");
    }
  }
  std::fflush(out_);
  run_ctx_ = nullptr;
  return {};
}

policy::Verdict CLI::Approve(std::string_view title, std::string_view detail) {
  drainBuffered();
  print("\n\u26a0 approval needed \u2014 ");
  print(title);
  print(":\n    " + sanitizeDetail(detail) + "\n  allow? [y/N] ");
  std::fflush(out_);
  // Without a running loop there is nobody to cancel the wait but the input.
  Context none;
  std::string answer;
  switch (in_.readLine(run_ctx_ ? *run_ctx_ : none, answer)) {
    case TerminalReader::Got::kLine:
      break;
    case TerminalReader::Got::kCancelled:
      print("\n");
      return policy::Answer::kCancelled;
    case TerminalReader::Got::kTooLong:  // typed, and not "y"
    case TerminalReader::Got::kEnd:      // Ctrl-D at the question is the operator's "no"
      print("\n");
      return policy::Answer::kDenied;
  }
  std::string lowered = toLowerUnicode(trimSpace(answer));
  return lowered == "y" || lowered == "yes" ? policy::Answer::kApproved : policy::Answer::kDenied;
}

}  // namespace zelko::channel
