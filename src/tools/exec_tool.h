#pragma once

// The exec tool: the policy decides first, the operator is asked when the
// policy says "ask", and only then does `/bin/sh -c COMMAND` run in the
// workspace with a minimal environment, a time limit and capped output. Every
// command that reaches the policy leaves its decision in the result's
// `decision`, so the kernel can log a "policy_decision" event for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "policy/approver.h"
#include "policy/policy_engine.h"
#include "tools/child_process.h"
#include "tools/confinement.h"
#include "tools/tool_result.h"

namespace zelko::tools {

inline constexpr size_t kExecOutputLimit = 8192;
inline constexpr std::string_view kExecTruncatedMarker = "\n[...output truncated at 8KB...]";
inline constexpr std::string_view kTimedOutMarker =
    "\n[command timed out and its process group was killed]";
inline constexpr std::string_view kNoOutputText = "[command succeeded with no output]";
// A command ended by the operator's stop is not a command that ran out of
// time: the record says which it was.
inline constexpr std::string_view kCancelledMarker =
    "\n[the turn was cancelled: the command's process group was killed]";
inline constexpr std::string_view kNotRunText = "command not run: the turn was cancelled";

// The child's whole environment: PATH, HOME, LANG, LC_ALL, TZ and TERM from
// ours when set and non-empty, in that order; "PATH=/usr/local/bin:/usr/bin:/bin"
// when ours has none; then "ZELKO_TOOL=1". Nothing else, so credentials in our
// environment never reach a command.
std::vector<std::string> minimalEnv();

// The point `seconds` from now, saturating at the far future instead of
// overflowing for huge values.
Context::TimePoint deadlineAfterSeconds(int64_t seconds);

// Runs `/bin/sh -c command` in `dir` with minimalEnv(), killed after
// `timeout_seconds` or on cancellation of `ctx`; see runChild. The child is
// confined by `confinement` (null: not confined); when that cannot be had
// (Confinement::forChild fails) nothing starts and the outcome carries the
// error.
ChildOutcome spawn(const Context& ctx, std::string_view command, const std::string& dir,
                   int64_t timeout_seconds, const Confinement* confinement);

// The exec tool. `approver` may be null (no approval channel). `ws` is the
// workspace root, the command's working directory. `confinement` (null: none)
// is applied to the command's shell. Blocks while the operator decides and
// while the command runs (at most the engine's TimeoutSeconds, or until `ctx`
// is cancelled). A command killed at its time limit carries kTimedOutMarker
// and meta "timed_out" true; one killed because `ctx` was cancelled carries
// kCancelledMarker, "cancelled" true and "timed_out" false; one that was not
// started because `ctx` was cancelled already is kNotRunText with the same
// meta.
//
// A question that ends without an approval runs nothing. Only the operator's
// own refusal is recorded as "denied_by_operator" (reason "exec_mode=ask");
// every other end is "denied_no_approver", with the reason "expired",
// "cancelled: zelko is stopping", the no-channel reason when the question
// could not be put, or "not asked: an earlier approval in this turn was ..."
// when the approver answered for an earlier question of the turn.
// Thread-safe.
ToolResult runExec(const Context& ctx, std::string_view command, policy::Approver* approver,
                   const policy::Engine& engine, const std::string& ws,
                   const Confinement* confinement);

}  // namespace zelko::tools
