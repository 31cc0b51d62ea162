// Texts, decision and meta of the exec tool. The order matters: an empty command never
// reaches the policy (and so logs no decision), a refused command never
// reaches the shell, and the output is cut before any marker is added.

#include "tools/exec_tool.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/unicode.h"
#include "tools/truncate_utf8.h"

namespace zelko::tools {
namespace {

constexpr std::string_view kNoApprovalChannelReason =
    "exec_mode=ask but no operator approval channel is available";
constexpr std::string_view kNoApprovalChannelText =
    "Command requires operator approval, but no approval channel is available.";

// How an unanswered question is named in a later call's reason.
std::string_view endedAs(policy::Answer a) {
  switch (a) {
    case policy::Answer::kApproved:
      return "approved";
    case policy::Answer::kDenied:
      return "denied by the operator";
    case policy::Answer::kExpired:
      return "expired";
    case policy::Answer::kCancelled:
      return "cancelled: zelko is stopping";
    case policy::Answer::kUnavailable:
      break;
  }
  return "unavailable";
}

struct NotApproved {
  std::string_view decision;
  std::string reason;  // empty: the policy's reason ("exec_mode=ask") stays
  std::string content;
};

// Only the operator's own answer is recorded as the operator's denial; a
// question nobody answered is a denial for want of an approver, and its
// reason says why nobody did.
NotApproved notApproved(const policy::Verdict& v) {
  if (!v.asked) {
    return {"denied_no_approver",
            fmt::format("not asked: an earlier approval in this turn was {}", endedAs(v.answer)),
            fmt::format("Command was not run: an earlier command in this turn was not approved "
                        "({}), so the operator was not asked again.",
                        endedAs(v.answer))};
  }
  switch (v.answer) {
    case policy::Answer::kDenied:
      return {"denied_by_operator", "", "Command was not approved by the operator."};
    case policy::Answer::kExpired:
      return {"denied_no_approver", "expired",
              "Command was not run: the approval request expired without an answer."};
    case policy::Answer::kCancelled:
      return {"denied_no_approver", "cancelled: zelko is stopping",
              "Command was not run: the approval was cancelled because zelko is stopping."};
    case policy::Answer::kApproved:  // not reached: approvals run the command
    case policy::Answer::kUnavailable:
      break;
  }
  return {"denied_no_approver", std::string(kNoApprovalChannelReason),
          std::string(kNoApprovalChannelText)};
}

}  // namespace

std::vector<std::string> minimalEnv() {
  constexpr std::array<const char*, 6> kPassed = {"PATH", "HOME", "LANG", "LC_ALL", "TZ", "TERM"};
  std::vector<std::string> env;
  env.reserve(kPassed.size() + 2);
  bool have_path = false;
  for (const char* name : kPassed) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    env.push_back(fmt::format("{}={}", name, value));
    if (std::string_view(name) == "PATH") have_path = true;
  }
  if (!have_path) env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.emplace_back("ZELKO_TOOL=1");
  return env;
}

Context::TimePoint deadlineAfterSeconds(int64_t seconds) {
  const auto now = std::chrono::steady_clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Context::TimePoint::max() - now);
  if (std::chrono::seconds(seconds) >= room) return Context::TimePoint::max();
  return now + std::chrono::seconds(seconds);
}

ChildOutcome spawn(const Context& ctx, std::string_view command, const std::string& dir,
                   int64_t timeout_seconds, const Confinement* confinement) {
  // The lease keeps the ruleset open until runChild has started the child.
  ConfinementLease lease;
  if (confinement != nullptr) {
    auto leased = confinement->forChild();
    if (!leased) {
      ChildOutcome refused;
      refused.error = leased.error();
      return refused;
    }
    lease = std::move(*leased);
  }
  ChildLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"sh", "-c", std::string(command)};
  launch.env = minimalEnv();
  launch.dir = dir;
  launch.confinement = lease.child();
  RunLimits limits;
  limits.deadline = deadlineAfterSeconds(timeout_seconds);
  limits.max_output = kExecOutputLimit + 1;
  return runChild(ctx, launch, limits);
}

ToolResult runExec(const Context& ctx, std::string_view command, policy::Approver* approver,
                   const policy::Engine& engine, const std::string& ws,
                   const Confinement* confinement) {
  if (trimSpace(command).empty()) return ToolResult{"exec: empty command", true, std::nullopt};

  policy::Decision d = engine.CheckExec(command);
  CallDecision decided{d.decision, d.reason};
  auto done = [&decided](std::string content, bool is_error,
                         std::optional<MetaMap> meta = std::nullopt) {
    return ToolResult{std::move(content), is_error, std::move(meta), std::move(decided)};
  };
  if (d.decision == policy::kAsk) {
    if (approver == nullptr) {
      decided = {"denied_no_approver", std::string(kNoApprovalChannelReason)};
      return done(std::string(kNoApprovalChannelText), true);
    }
    const policy::Verdict verdict = approver->Approve("exec", command);
    if (!verdict.approved()) {
      NotApproved why = notApproved(verdict);
      decided.code = why.decision;
      if (!why.reason.empty()) decided.reason = std::move(why.reason);
      return done(std::move(why.content), true);
    }
    decided.code = "approved_by_operator";
  } else if (d.decision == policy::kDeny) {
    return done("Command denied by policy: " + d.message, true);
  }

  ChildOutcome run = spawn(ctx, command, ws, engine.TimeoutSeconds(), confinement);
  std::string content = cutForModel(run.output, kExecOutputLimit, kExecTruncatedMarker);
  if (run.timed_out) {
    content.append(kTimedOutMarker);
    return done(std::move(content), true, MetaMap{{"timed_out", true}});
  }
  if (run.cancelled) {
    MetaMap meta{{"timed_out", false}, {"cancelled", true}};
    if (!run.started) return done(std::string(kNotRunText), true, std::move(meta));
    content.append(kCancelledMarker);
    return done(std::move(content), true, std::move(meta));
  }
  if (!run.error) {
    if (content.empty()) content = kNoOutputText;
    return done(std::move(content), false);
  }
  content = fmt::format("{}\n[exit error: {}]", content, run.error->message());
  return done(std::move(content), true);
}

}  // namespace zelko::tools
