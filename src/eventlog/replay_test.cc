// Replay rendering: one line per shown kind, gap and disorder markers, cutting
// and the generic display form of meta values.

#include "eventlog/replay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelko::eventlog {
namespace {

constexpr int64_t k090531 = 1767258331;  // 2026-01-01T09:05:31Z

// Every event shares one instant, so each expected line below begins with the same clock. Seq
// defaults to 0, which the gap check ignores.
Event ev(std::string kind, std::string text = "", Json meta = Json(), uint64_t seq = 0) {
  Event e;
  e.Time = SystemTime(std::chrono::seconds(k090531));
  e.Seq = seq;
  e.Kind = std::move(kind);
  e.Text = std::move(text);
  e.Meta = std::move(meta);
  return e;
}

TEST(FormatReplayTest, RendersEachShownKind) {
  struct Case {
    Event event;
    std::string want;
  };
  // Each case renders a single event on its own, so no gap or disorder marker can appear.
  const Case kCases[] = {
      {ev("user_message", "hi"), "[09:05:31] USER: hi\n"},
      {ev("assistant_message", "hello"), "[09:05:31] AGENT: hello\n"},
      {ev("error", "max tool turns reached"), "[09:05:31]   ERROR: max tool turns reached\n"},
      {ev("context_assembled", "",
          {{"tokens", 1200.0}, {"budget", 8000.0}, {"dropped_turns", 0.0}}),
       "[09:05:31]   ctx: 1200 tokens (budget 8000, dropped 0 turns)\n"},
      {ev("context_assembled", "", {{"tokens", 1000000.0}}),
       "[09:05:31]   ctx: 1e+06 tokens (budget <nil>, dropped <nil> turns)\n"},
      {ev("context_assembled"),
       "[09:05:31]   ctx: <nil> tokens (budget <nil>, dropped <nil> turns)\n"},
      {ev("context_trim", "dropped 2 turns"), "[09:05:31]   ✂  trim: dropped 2 turns\n"},
      {ev("tool_call", "ls -l", {{"tool", "exec"}}), "[09:05:31]   -> tool exec: ls -l\n"},
      {ev("tool_result", "out", {{"status", "ok"}}), "[09:05:31]   <- result (ok): out\n"},
      {ev("policy_decision", "exec", {{"decision", "denied_by_operator"}, {"reason", "not now"}}),
       "[09:05:31]   !! policy: DENIED (operator) — not now\n"},
      {ev("policy_decision", "exec"), "[09:05:31]   !! policy: decision\n"},
      {ev("policy_decision", "exec", {{"decision", "deny"}, {"reason", nullptr}}),
       "[09:05:31]   !! policy: DENIED\n"},
      {ev("policy_decision", "exec", {{"decision", "allow"}, {"reason", 5.0}}),
       "[09:05:31]   !! policy: allow\n"},
      {ev("policy_decision", "exec", {{"decision", "denied_no_approver"}}),
       "[09:05:31]   !! policy: DENIED (no approver)\n"},
      {ev("policy_decision", "exec", {{"decision", "approved_by_operator"}, {"reason", "ok"}}),
       "[09:05:31]   !! policy: APPROVED — ok\n"},
      {ev("policy_decision", "exec", {{"decision", "rejected_bad_arguments"}}),
       "[09:05:31]   !! policy: REJECTED (bad arguments)\n"},
      {ev("approval_request", "rm -rf x", {{"channel", "telegram"}}),
       "[09:05:31]   ?? approval requested (telegram): rm -rf x\n"},
      {ev("approval_outcome", "", {{"outcome", "approved"}, {"reason", "code"}}),
       "[09:05:31]   !! approval approved (code)\n"},
      {ev("provider_request", "", {{"turn", 0.0}}), ""},
      {ev("provider_response", "text"), ""},
      {ev("something_new", "text"), ""},
  };
  // The cases cover missing meta keys shown as "<nil>" and 1e6 tokens in exponent form. For policy
  // decisions they cover an absent decision, and a null or numeric reason, each of which drops the
  // dash part. They also cover an unknown decision passed through as is, and provider and unknown
  // kinds giving empty output.
  for (const Case& c : kCases) {
    // The expected text names the failing case.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatReplay({c.event}), c.want);
  }
  EXPECT_EQ(FormatReplay({}), "");
}

TEST(FormatReplayTest, ShowsTheClockOfTheRecordsOwnZone) {
  Event e = ev("user_message", "hi");
  // An offset of -9000 seconds moves 09:05:31 back to 06:35:31.
  e.ZoneOffset = -2 * 3600 - 30 * 60;
  EXPECT_EQ(FormatReplay({e}), "[06:35:31] USER: hi\n");
  e.Time = SystemTime(std::chrono::seconds(-1));  // before the epoch
  // With the offset at zero only the negative remainder correction is at work: -1 % 86400 is -1,
  // raised to 86399.
  e.ZoneOffset = 0;
  EXPECT_EQ(FormatReplay({e}), "[23:59:59] USER: hi\n");
}

TEST(FormatReplayTest, CutsLongResultsAndApprovalTextsByBytes) {
  // The tool result limit is 300 and the approval limit is 200. t300 sits exactly at its limit and
  // stays whole, t301 loses one byte and gains the ellipsis, and t201 is cut to 200.
  const std::string t300(300, 'r'), t301(301, 'r'), t201(201, 'a');
  EXPECT_EQ(FormatReplay({ev("tool_result", t300, {{"status", "ok"}})}),
            "[09:05:31]   <- result (ok): " + t300 + "\n");
  EXPECT_EQ(FormatReplay({ev("tool_result", t301, {{"status", "error"}})}),
            "[09:05:31]   <- result (error): " + t300 + "…\n");
  EXPECT_EQ(FormatReplay({ev("approval_request", t201, {{"channel", "cli"}})}),
            "[09:05:31]   ?? approval requested (cli): " + t201.substr(0, 200) + "…\n");
}

TEST(FormatReplayTest, MarksGapsAndDisorderAndIgnoresSeqZero) {
  // Only provider kinds are used, and they render nothing, so the output holds the markers alone.
  auto seqs = [](std::vector<uint64_t> numbers) {
    std::vector<Event> events;
    for (uint64_t n : numbers)
      events.push_back(ev(n % 2 ? "provider_request" : "provider_response", "", Json(), n));
    return FormatReplay(events);
  };
  // 1 to 2 is contiguous, while 2 to 5 misses 3 and 4.
  EXPECT_EQ(seqs({1, 2, 5}), "         !! GAP: 2 event(s) missing between seq 2 and 5\n");
  // A repeated number counts as out of order, not as zero missing.
  EXPECT_EQ(seqs({3, 3}),
            "         !! OUT-OF-ORDER: seq 3 follows seq 3 (log may have multiple writers)\n");
  EXPECT_EQ(seqs({4, 2}),
            "         !! OUT-OF-ORDER: seq 2 follows seq 4 (log may have multiple writers)\n");
  // Zero is skipped without resetting the last number, so 1, 2 and 3 stay contiguous.
  EXPECT_EQ(seqs({1, 0, 2, 3}), "");
  // With no earlier non-zero number, 7 has nothing to be compared with, so no gap from 0 is
  // reported.
  EXPECT_EQ(seqs({0, 7, 8}), "");

  // The marker comes before the record it concerns.
  EXPECT_EQ(FormatReplay({ev("user_message", "a", Json(), 1), ev("user_message", "b", Json(), 3)}),
            "[09:05:31] USER: a\n"
            "         !! GAP: 1 event(s) missing between seq 1 and 3\n"
            "[09:05:31] USER: b\n");
}

TEST(FormatMetaValueTest, UsesTheGenericDisplayForm) {
  struct Case {
    Json value;
    std::string want;
  };
  // The boundary pairs straddle the positional range. 999999 (exponent 5) stays positional while
  // 1000000 (exponent 6) does not, and 0.0001 (exponent -4) stays positional while 0.00001 does
  // not.
  const Case kCases[] = {
      {Json("text"), "text"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(nullptr), "<nil>"},
      {Json(999999.0), "999999"},
      {Json(1000000.0), "1e+06"},
      {Json(1500000.0), "1.5e+06"},
      {Json(0.5), "0.5"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(-2.25), "-2.25"},
      {Json(0.0), "0"},
      {Json(42), "42"},
      {Json(123456.0), "123456"},
      {Json(1234567.0), "1.234567e+06"},
      {Json(1e21), "1e+21"},
      {Json::array({1, "a"}), "[1,\"a\"]"},
      {Json::object({{"k", "v"}}), "{\"k\":\"v\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // Each value is passed by address, the form a found meta key has. nullptr, the absent key, is
    // checked after the loop.
    EXPECT_EQ(formatMetaValue(&c.value), c.want);
  }
  EXPECT_EQ(formatMetaValue(nullptr), "<nil>");
}

}  // namespace
}  // namespace zelko::eventlog
