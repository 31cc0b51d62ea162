// The kernel proper: one lock per session, and a Turn for each message.

#include "kernel/kernel.h"

#include <utility>

namespace zelko::kernel {

std::unique_ptr<Kernel> Kernel::New(config::Config cfg, const provider::Provider& prov,
                                    const tools::Registry& tools, const memory::Store& mem,
                                    budget::Ledger* ledger) {
  return std::unique_ptr<Kernel>(new Kernel(std::move(cfg), prov, tools, mem, ledger));
}

Kernel::Kernel(config::Config cfg, const provider::Provider& prov, const tools::Registry& tools,
               const memory::Store& mem, budget::Ledger* ledger)
    : cfg_(std::move(cfg)), prov_(prov), tools_(tools), mem_(mem), ledger_(ledger) {}

Kernel::SessionSlot& Kernel::sessionLock(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(session);
  if (it == locks_.end()) {
    it = locks_.emplace(std::string(session), std::make_unique<SessionSlot>()).first;
  }
  return *it->second;
}

TurnOutcome Kernel::HandleWithApprover(const Context& ctx, std::string_view session,
                                       std::string_view text, policy::Approver* approver,
                                       TurnObserver* observer) {
  // Lock order: mu_ (inside sessionLock, released) then the session's lock,
  // held for the whole turn so that turns of one session never interleave.
  SessionSlot& slot = sessionLock(session);
  std::lock_guard turn_lock(slot.mu);
  Turn turn(TurnParts{cfg_, prov_, tools_, mem_, ledger_}, ctx, session, approver, observer,
            &slot.history);
  return turn.Run(text);
}

}  // namespace zelko::kernel
