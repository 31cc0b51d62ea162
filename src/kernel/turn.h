#pragma once

// One operator message, from the record of what the operator said to the
// reply. A Turn lives for one call of Kernel::HandleWithApprover, under the
// session's lock. The session's event log is the store of record: each turn
// rebuilds its history from it, and keeps only the window of it that the
// budget can reach, with a mark of how far the log was read, so that the next
// turn reads what was added since instead of the whole log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "ctxbudget/compile.h"
#include "eventlog/reader.h"
#include "kernel/turn_handler.h"
#include "kernel/turn_observer.h"
#include "policy/approver.h"
#include "provider/provider.h"

namespace zelko::eventlog {
class Log;
}
namespace zelko::tools {
class Registry;
}
namespace zelko::memory {
class Store;
}
namespace zelko::budget {
class Ledger;
}

namespace zelko::kernel {

// The most tool calls of one provider reply that are run. A reply is one step
// of the model's work, and a few dozen calls are far more than one step
// needs, while hundreds would hold the turn (and, in "ask" mode, the
// operator) for hours. Calls past the bound are logged as usual and answered
// "not run".
inline constexpr size_t kMaxToolCallsPerReply = 32;

// What a turn borrows from its kernel; all of it outlives the turn.
struct TurnParts {
  const config::Config& cfg;
  const provider::Provider& prov;
  const tools::Registry& tools;
  const memory::Store& mem;
  budget::Ledger* ledger;  // null: no spend is checked or recorded
};

// The approver of one turn. Once a question of the turn has not been
// approved, the turn's later questions are not put: an operator who refused,
// or did not answer, is not asked again for every further command of a reply
// that may hold dozens, each waiting its full time. Those calls are refused
// with the first one's outcome, marked as not asked.
class TurnApprover final : public policy::Approver {
 public:
  explicit TurnApprover(policy::Approver& inner) : inner_(inner) {}
  policy::Verdict Approve(std::string_view title, std::string_view detail) override;

 private:
  policy::Approver& inner_;
  std::optional<policy::Answer> closed_;
};

// What the last turn of a session read of its log: the part of the history
// the budget can reach, and where the read stopped. Kept by the kernel
// between turns, touched only under the session's lock. A turn that cannot
// read the log clears it.
struct SessionHistory {
  std::optional<eventlog::HistoryMark> mark;  // absent: the next read starts over
  std::optional<ctxbudget::HistoryWindow> window;
};

class Turn {
 public:
  // `ctx`, `session`, `approver` (may be null: no approval channel),
  // `observer` (may be null: nobody watches) and `history` (may be null: the
  // log is read whole) are borrowed for the turn's length. The caller holds
  // the session's lock.
  Turn(const TurnParts& parts, const Context& ctx, std::string_view session,
       policy::Approver* approver, TurnObserver* observer = nullptr,
       SessionHistory* history = nullptr);
  ~Turn();  // closes the session's log, however the turn ended
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Runs the turn for the operator's `text`, once; see
  // Kernel::HandleWithApprover for what it returns.
  TurnOutcome Run(std::string_view text);

 private:
  // The phases, in the order they run. A Status or Result error ends the
  // turn with that error; a stop (the tool-turn bound, the context budget,
  // the spend cap) ends it normally, with a note in the reply.
  Result<std::string> play(std::string_view text);
  Status open(std::string_view text);
  Status assemble();
  Result<bool> round(int64_t n);  // true when the model asked for tools
  std::optional<int64_t> fit();   // the request's estimate, unless it is over budget
  bool askLedger(int64_t estimate);
  Result<provider::Response> call(int64_t n, int64_t estimate);
  void account(const provider::Response& response, int64_t estimate);
  Result<provider::Message> runTools(const std::vector<provider::ToolUse>& uses);
  Result<std::string> finish();

  // Records why the turn stops here and adds `note` to the reply.
  void stop(std::string_view why, const Json& meta, std::string_view note);
  const config::AgentConfig& agent() const { return parts_.cfg.Agent; }

  const TurnParts parts_;
  const Context& ctx_;
  const std::string_view session_;
  const std::string memory_namespace_;
  std::optional<TurnApprover> approver_;  // absent when there is no approval channel
  TurnObserver& observer_;                // a no-op one when the caller brings none
  SessionHistory own_history_;            // used when the caller keeps none
  SessionHistory& history_;

  std::unique_ptr<eventlog::Log> log_;  // open from open() on
  std::vector<provider::ToolDef> defs_;
  int64_t defs_tokens_ = 0;  // the estimate of defs_, reserved in every request
  std::string system_;
  std::vector<provider::Message> messages_;
  std::string reply_;
  int64_t sum_in_ = 0;  // tokens charged over the turn
  int64_t sum_out_ = 0;
  int64_t tool_calls_ = 0;     // asked for by the model, run or refused
  bool tool_started_ = false;  // see TurnOutcome
};

// The "tool_call" text of a call as the model sent it: for a tool of the
// table (tools/tool_table.h), the argument its record shows (a write also
// says how many bytes), or for any other name, and for those tools when that
// argument is not a string, the arguments as "key=value" pieces in ascending
// order. In those pieces a key or
// value longer than kMaxSummaryPartBytes is cut at a character boundary and
// marked "…[N bytes]" with its whole length, and pieces past
// kMaxSummaryPieces are left out and counted as "…[N more]", so the record
// stays short whatever the model sends.
inline constexpr size_t kMaxSummaryPartBytes = 100;
inline constexpr size_t kMaxSummaryPieces = 16;
std::string summarizeToolInput(std::string_view name, const std::optional<Json>& input);

}  // namespace zelko::kernel
