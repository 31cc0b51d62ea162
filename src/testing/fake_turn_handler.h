#pragma once

// Test-only: a TurnHandler that records each message and answers through a
// function the test supplies (an echo by default), for channel tests that
// need the agent's side but not the agent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/turn_handler.h"

namespace zelko::testing {

class FakeTurnHandler final : public kernel::TurnHandler {
 public:
  // A function answering with a reply or an error alone says that no tool
  // call of the turn ran.
  using Fn = std::function<kernel::TurnOutcome(const Context& ctx, std::string_view session,
                                               std::string_view text, policy::Approver* approver)>;
  struct Call {
    std::string session;
    std::string text;
    bool with_approver = false;
  };

  FakeTurnHandler()
      : fn_([](const Context&, std::string_view, std::string_view text, policy::Approver*)
                -> Result<std::string> { return "echo: " + std::string(text); }) {}
  explicit FakeTurnHandler(Fn fn) : fn_(std::move(fn)) {}

  kernel::TurnOutcome HandleWithApprover(const Context& ctx, std::string_view session,
                                         std::string_view text,
                                         policy::Approver* approver) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::string(session), std::string(text), approver != nullptr});
    }
    cv_.notify_all();
    return fn_(ctx, session, text, approver);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.text);
    return out;
  }
  // Waits until at least `n` messages have come in; false after `within`.
  bool waitForCalls(size_t n, std::chrono::seconds within = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return calls_.size() >= n; });
  }

 private:
  Fn fn_;
  mutable std::mutex mu_;  // guards calls_
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace zelko::testing
