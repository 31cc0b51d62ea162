#pragma once

// The turn loop: one operator message in, one reply out. The session's event
// log is the store of record: every step of a turn is appended to it, and the
// history the model sees is rebuilt from its user and assistant messages, so
// a session survives restarts and can be audited afterwards. Between turns
// the kernel keeps, per session, only the window of history the budget can
// reach and how far the log was read; each turn checks that against the file
// and reads what was added (or all of it, when the file is not the same).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "kernel/turn.h"
#include "kernel/turn_handler.h"

namespace zelko::kernel {

class Kernel : public TurnHandler {
 public:
  // The collaborators are borrowed and must outlive the kernel; `ledger` may be
  // null, in which case no spend is checked or recorded.
  static std::unique_ptr<Kernel> New(config::Config cfg, const provider::Provider& prov,
                                     const tools::Registry& tools, const memory::Store& mem,
                                     budget::Ledger* ledger);

  // Runs one turn (see turn_handler.h). Fails with the event-log error when a
  // record that the turn depends on cannot be written or the session cannot be
  // read, and with the provider's error when a provider call fails (after
  // logging it, with incompleteTurnText as the assistant message). Tool
  // failures, refusals and stops are not errors: they end up in the reply.
  //
  // Within a turn, once a question to the approver is not approved, the
  // turn's later questions are not put (their calls are refused as not
  // asked); at most kMaxToolCallsPerReply calls of each reply are run.
  TurnOutcome HandleWithApprover(const Context& ctx, std::string_view session,
                                 std::string_view text, policy::Approver* approver,
                                 TurnObserver* observer = nullptr) override;
  // HandleWithApprover with no approval channel; the reply only.
  Result<std::string> Handle(const Context& ctx, std::string_view session, std::string_view text) {
    return HandleWithApprover(ctx, session, text, nullptr).reply;
  }

 private:
  Kernel(config::Config cfg, const provider::Provider& prov, const tools::Registry& tools,
         const memory::Store& mem, budget::Ledger* ledger);

  // What the kernel keeps per session: its turn lock, and the history the
  // last turn read, which only a holder of the lock touches.
  struct SessionSlot {
    std::mutex mu;
    SessionHistory history;
  };
  // The slot of a session, created on first use and never removed.
  SessionSlot& sessionLock(std::string_view session);

  const config::Config cfg_;
  const provider::Provider& prov_;
  const tools::Registry& tools_;
  const memory::Store& mem_;
  budget::Ledger* const ledger_;

  std::mutex mu_;  // guards locks_ only; never held while a session lock is taken
  std::map<std::string, std::unique_ptr<SessionSlot>, std::less<>> locks_;
};

}  // namespace zelko::kernel
