// The indicator runs on a thread of its own only while a provider call is in
// flight: the turn's thread is blocked in the call, so nothing else writes
// to the terminal then, and stopping it (join, then erase) happens before
// the turn's thread writes anything again.

#include "channel/cli_activity.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zelko::channel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kErase = "\r\x1b[2K";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kPlain = "\x1b[0m";
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// Parts of a tool line beyond this many bytes are cut: the line is a glance,
// the session log has the whole.
constexpr int64_t kMaxPartBytes = 120;

void writeAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: nothing to show it on
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view outcomeWord(std::string_view decision, bool is_error) {
  if (decision.empty()) return is_error ? "error" : "ok";
  if (decision == "allow") return "allowed";
  if (decision == "deny") return "denied by policy";
  if (decision == "approved_by_operator") return "approved";
  if (decision == "denied_by_operator") return "denied by operator";
  if (decision == "denied_no_approver") return "not approved";
  if (decision == "rejected_bad_arguments") return "bad arguments";
  return decision;
}

std::string cut(std::string_view text) {
  std::string_view kept = truncateRunes(text, kMaxPartBytes);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

// The first non-empty line of a result, and its last one when that is a
// closing marker such as "[exit error: exit status 2]" or the time-out note.
std::string resultGist(std::string_view content) {
  std::string first, last;
  for (std::string_view line : splitString(content, '\n')) {
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    if (first.empty()) first = std::string(t);
    last = std::string(t);
  }
  if (last != first && last.starts_with('[') && last.ends_with(']')) {
    return cut(first) + " … " + cut(last);
  }
  return cut(first);
}

}  // namespace

std::string toolActivityLine(const kernel::ToolActivity& call, const Redactor& redact) {
  // Redacted before anything is cut, so that no piece of a secret survives
  // at a cut.
  std::string line = fmt::format("{}: {} · {}", redact(call.tool), cut(redact(call.summary)),
                                 outcomeWord(call.decision, call.is_error));
  if (std::string gist = resultGist(redact(call.content)); !gist.empty()) {
    line += " · " + gist;
  }
  return escapeControlsInLine(line);
}

TerminalActivity::TerminalActivity(int fd, Redactor redact, std::chrono::milliseconds tick)
    : fd_(fd), redact_(std::move(redact)), tick_(tick) {}

TerminalActivity::~TerminalActivity() { stopIndicator(); }

void TerminalActivity::ProviderCallStarted() {
  stopIndicator();  // never two at once, should a call not have been finished
  {
    std::lock_guard lock(mu_);
    started_ = Clock::now();
    backoff_until_.reset();
  }
  indicator_ = std::jthread([this](std::stop_token stop) { spin(stop); });
}

void TerminalActivity::BackingOff(std::chrono::nanoseconds wait) {
  {
    std::lock_guard lock(mu_);
    backoff_until_ = Clock::now() + wait;
  }
  wake_.notify_all();  // show the count-down at once
}

void TerminalActivity::ProviderCallFinished() { stopIndicator(); }

void TerminalActivity::ToolCallFinished(const kernel::ToolActivity& call) {
  writeAllTo(fd_, fmt::format("{}{}{}\n", kDim, toolActivityLine(call, redact_), kPlain));
}

void TerminalActivity::stopIndicator() {
  if (!indicator_.joinable()) return;
  indicator_.request_stop();
  indicator_.join();
  writeAllTo(fd_, kErase);
}

void TerminalActivity::spin(std::stop_token stop) {
  for (size_t frame = 0; !stop.stop_requested(); ++frame) {
    writeAllTo(fd_, frameText(frame));
    std::unique_lock lock(mu_);
    // Woken early by a stop or a back-off; otherwise the next frame.
    const auto backoff = backoff_until_;
    wake_.wait_for(lock, stop, tick_, [&] { return backoff_until_ != backoff; });
  }
}

std::string TerminalActivity::frameText(size_t frame) {
  const Clock::time_point now = Clock::now();
  std::string label;
  {
    std::lock_guard lock(mu_);
    if (backoff_until_ && *backoff_until_ > now) {
      auto left = std::chrono::ceil<std::chrono::seconds>(*backoff_until_ - now);
      label = fmt::format("retrying in {}s", left.count());
    } else {
      auto took = std::chrono::floor<std::chrono::seconds>(now - started_);
      label = fmt::format("thinking… {}s", took.count());
    }
  }
  const std::string_view glyph = kFrames[frame % std::size(kFrames)];
  return fmt::format("{}{}{} {}{}", kErase, kDim, glyph, label, kPlain);
}

}  // namespace zelko::channel
