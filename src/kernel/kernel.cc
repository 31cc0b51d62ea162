// The kernel proper: one lock per session and a Turn for each message (what
// a turn does lives in turn.cc), and the short text of a tool call that the
// "tool_call" records carry.

#include "kernel/kernel.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ctxbudget/estimate.h"
#include "kernel/turn.h"
#include "tools/tool_table.h"
#include "tools/truncate_utf8.h"

namespace zelko::kernel {

std::unique_ptr<Kernel> Kernel::New(config::Config cfg, const provider::Provider& prov,
                                    const tools::Registry& tools, const memory::Store& mem,
                                    budget::Ledger* ledger) {
  return std::unique_ptr<Kernel>(new Kernel(std::move(cfg), prov, tools, mem, ledger));
}

Kernel::Kernel(config::Config cfg, const provider::Provider& prov, const tools::Registry& tools,
               const memory::Store& mem, budget::Ledger* ledger)
    : cfg_(std::move(cfg)), prov_(prov), tools_(tools), mem_(mem), ledger_(ledger) {}

std::mutex& Kernel::sessionLock(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(session);
  if (it == locks_.end()) {
    it = locks_.emplace(std::string(session), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

TurnOutcome Kernel::HandleWithApprover(const Context& ctx, std::string_view session,
                                       std::string_view text, policy::Approver* approver) {
  // Lock order: mu_ (inside sessionLock, released) then the session's lock,
  // held for the whole turn so that turns of one session never interleave.
  std::lock_guard turn_lock(sessionLock(session));
  Turn turn(TurnParts{cfg_, prov_, tools_, mem_, ledger_}, ctx, session, approver);
  return turn.Run(text);
}

namespace {

// The record names the call; it does not carry its data. Without a cut, a
// misspelt write_file path would put the whole file into the log, once per
// call.
std::string summaryPart(std::string_view text) {
  if (text.size() <= kMaxSummaryPartBytes) return std::string(text);
  return tools::truncateUTF8(text, kMaxSummaryPartBytes, fmt::format("…[{} bytes]", text.size()));
}

}  // namespace

std::string summarizeToolInput(std::string_view name, const std::optional<Json>& input) {
  auto stringArg = [&](std::string_view key) -> const std::string* {
    if (!input || !input->is_object()) return nullptr;
    auto it = input->find(key);
    if (it == input->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  if (const tools::Tool* tool = tools::findTool(name)) {
    if (const std::string* value = stringArg(tool->summary_arg)) {
      if (tool->summary_size_arg.empty()) return *value;
      if (const std::string* sized = stringArg(tool->summary_size_arg)) {
        return fmt::format("{} ({} bytes)", *value, sized->size());
      }
      return *value;
    }
    // The main argument came under another name or type: record the call as
    // sent rather than nothing, since a repaired call may still run.
  }
  if (!input || !input->is_object()) return "";
  std::vector<std::string> pieces;
  pieces.reserve(std::min(input->size(), kMaxSummaryPieces + 1));
  for (const auto& [key, value] : input->items()) {
    std::string text;
    ctxbudget::appendPlainValue(text, value);
    pieces.push_back(summaryPart(key) + '=' + summaryPart(text));
  }
  std::sort(pieces.begin(), pieces.end());
  if (pieces.size() > kMaxSummaryPieces) {
    const size_t more = pieces.size() - kMaxSummaryPieces;
    pieces.resize(kMaxSummaryPieces);
    pieces.push_back(fmt::format("…[{} more]", more));
  }
  return fmt::format("{}", fmt::join(pieces, " "));
}

}  // namespace zelko::kernel
