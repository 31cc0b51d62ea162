#pragma once

// Fitting a turn's context into the configured token budget by fixed shares:
// the system prompt may take half, system prompt plus memory a quarter, and the
// history what is left, newest turn first. Every step that leaves something
// out is reported as a Trim so the turn loop can log it; nothing is dropped
// silently.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/event.h"

namespace zelko::ctxbudget {

// The history is the event log's own record of the conversation: a role
// ("user" or "assistant") and a text per turn.
using Turn = eventlog::Turn;

// One trimming step.
struct Trim {
  // "system_prompt", "memory", "history", "latest_message" (compilation) or
  // "tool_result", "tool_use", "text" (per-call fitting).
  std::string What;
  std::string Detail;  // a sentence for the operator
  int64_t Tokens = 0;  // estimated tokens reclaimed by the step
  bool operator==(const Trim&) const = default;
};

// The result of Compile.
struct Compiled {
  // The system prompt (possibly cut), followed by the memory block when it fits.
  std::string System;
  // The kept history, oldest first: a contiguous run ending with the newest
  // turn, whose text may have been cut.
  std::vector<Turn> Turns;
  // Estimated tokens of System plus the kept turns (system and memory counted
  // as the sum of their own estimates).
  int64_t Tokens = 0;
  int64_t Budget = 0;
  int64_t DroppedTurns = 0;  // how many of the oldest turns were left out
  std::vector<Trim> Trims;   // in the order they happened
};

// Fits the system prompt, the memory text and the history into `budget`
// tokens. The newest turn is never dropped (it is cut instead when it alone
// does not fit), and the walk over the history stops at the first turn that
// does not fit, so a long history costs only the turns kept plus one.
// `reserve` is what every provider call adds beside the compiled context (the
// tool definitions): the history, and a cut newest turn with its marker and
// overhead, are fitted into the budget less the reserve, so that the first
// provider call fits the budget (unless the cut reaches its floor of 200 bytes).
// The shares of system prompt and memory are taken from the whole budget.
// Pure: no I/O, no shared state, never fails; thread-safe.
Compiled Compile(std::string_view system_prompt, std::string_view memory,
                 std::span<const Turn> turns, int64_t budget, int64_t reserve = 0);

}  // namespace zelko::ctxbudget
