#pragma once

// Building the agent from the configuration, shared by `chat` and `run`: the
// credential check that refuses to start without a key, and the one Kernel of
// the process with every collaborator it borrows.

#include <memory>
#include <string>

#include "budget/ledger.h"
#include "config/config.h"
#include "kernel/kernel.h"
#include "memory/store.h"
#include "policy/policy_engine.h"
#include "provider/provider.h"
#include "tools/registry.h"

namespace zelko::cmd {

// A sentence for the operator when the selected provider obviously lacks a
// credential; empty when nothing is missing. Local OpenAI-compatible servers
// never need a key.
std::string credHint(const config::Config& cfg);

// The agent and everything it borrows, owned together for the life of the
// command. Members are destroyed in reverse order, the kernel first.
struct Agent {
  std::unique_ptr<provider::Provider> provider;
  std::unique_ptr<memory::Store> memory;
  std::unique_ptr<policy::Engine> engine;
  std::unique_ptr<tools::Registry> registry;
  std::unique_ptr<budget::Ledger> ledger;
  std::unique_ptr<kernel::Kernel> kernel;
};

// Builds provider, workspace directory, memory store, policy engine (which
// protects the data directory, and the configuration file when it lies
// outside it), tool registry, spend ledger and kernel, in that order. Ends
// the process with a fatal log line when the workspace cannot be created,
// when, after resolving symbolic links, the workspace overlaps the data
// directory or contains the configuration file, or when the kernel offers
// exec confinement but it could not be prepared. Otherwise logs one line on
// the state of exec confinement (active, off, unavailable), and warns when a
// dollar cap is set without a known price.
Agent buildKernel(const config::Config& cfg);

}  // namespace zelko::cmd
