#pragma once

// What the terminal shows while a turn works: a small indicator with the
// seconds a provider call has taken (or the seconds left of a back-off), and
// one dim line per tool call saying what ran, what the policy made of it and
// how it ended. All of it goes to standard error, and only to a terminal:
// what `zelko chat` writes to standard output is unchanged, and the indicator
// is erased before anything else is written.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/redact.h"
#include "kernel/turn_observer.h"

namespace zelko::channel {

// The one line shown for a tool call, without colour or line break:
// "TOOL: SUMMARY · OUTCOME · RESULT", where OUTCOME is the policy's word
// ("allowed", "denied by policy", "approved", "denied by operator", "not
// approved", ...) or "ok"/"error" when nothing decided, and RESULT the first
// non-empty line of the result, followed by its closing marker line ("[exit
// error: exit status 1]") when it has one. Long parts are cut; `redact`
// hides what it knows; control characters are escaped.
std::string toolActivityLine(const kernel::ToolActivity& call, const Redactor& redact);

class TerminalActivity final : public kernel::TurnObserver {
 public:
  // Writes to `fd` (borrowed; it must stay open while this lives), which the
  // caller has found to be a terminal. The indicator is redrawn every
  // `tick`.
  explicit TerminalActivity(int fd, Redactor redact,
                            std::chrono::milliseconds tick = std::chrono::milliseconds(100));
  ~TerminalActivity() override;  // erases a running indicator and joins its thread
  TerminalActivity(const TerminalActivity&) = delete;
  TerminalActivity& operator=(const TerminalActivity&) = delete;

  // Starts the indicator; its thread runs until ProviderCallFinished, which
  // erases it (carriage return, clear line) before returning. Called from
  // the turn's thread; BackingOff may also come from it while the indicator
  // runs.
  void ProviderCallStarted() override;
  void BackingOff(std::chrono::nanoseconds wait) override;
  void ProviderCallFinished() override;
  void ToolCallFinished(const kernel::ToolActivity& call) override;

 private:
  void spin(std::stop_token stop);
  std::string frameText(size_t frame);
  void stopIndicator();

  const int fd_;
  const Redactor redact_;
  const std::chrono::milliseconds tick_;

  std::mutex mu_;  // guards started_ and backoff_until_
  std::condition_variable_any wake_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> backoff_until_;
  std::jthread indicator_;  // runs from ProviderCallStarted to ProviderCallFinished
};

}  // namespace zelko::channel
