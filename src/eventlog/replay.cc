// Replay rendering. Records are shown in the clock of the zone their time
// carries; provider traffic is not shown but its sequence numbers count, so it
// never shows up as a gap.

#include "eventlog/replay.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace zelko::eventlog {
namespace {

// Appended after text cut by cutBytes and not counted in its limit.
constexpr std::string_view kEllipsis = "…";

// A number as the shortest digits that read back to it, positional when its
// decimal exponent lies in [-4, 6), else d.ddde±XX.
std::string formatNumberForDisplay(double v) {
  // NaN and infinities are handled first so the parsing below always sees a mantissa and an
  // exponent.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, scientific to_chars writes the shortest digits that read back to v,
  // e.g. 1500000.0 as "1.5e+06" and 0.5 as "5e-01".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped, while a '-' is kept and read as a
  // negative exponent.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), end, exp);
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string out;
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // 123456 is "1.23456e+05": point 6 equals the 6 digits, giving "123456". 0.0001 is "1e-04":
  // point -3 gives "0.0001". -2.25 keeps its sign and splits "225" after one digit into "2.25".
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point))
        .append(".")
        .append(digits, static_cast<size_t>(point));
  }
  return out;
}

const Json* metaValue(const Event& e, const char* key) { return e.Meta.find(key); }

std::string_view metaString(const Event& e, const char* key) {
  const Json* v = metaValue(e, key);
  // Values that are not strings, null included, come back empty, so callers treat them as absent.
  // The view points into the event's meta and lives only as long as it.
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                             : std::string_view();
}

std::string clockOf(const Event& e) {
  using namespace std::chrono;
  // The zone offset is added in seconds before the day is taken, so 09:05:31 with an offset of
  // -9000 shows 06:35:31.
  const int64_t secs = floor<seconds>(e.Time.time_since_epoch()).count() + e.ZoneOffset;
  int64_t of_day = secs % 86400;
  // % keeps the sign of the dividend, so times before the epoch give a negative remainder. -1
  // becomes 86399, shown as 23:59:59.
  if (of_day < 0) of_day += 86400;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

// The first `limit` bytes and an ellipsis when the text is longer.
std::string cutBytes(std::string_view text, size_t limit) {
  // The limit counts bytes, not characters, and text of exactly `limit` bytes is kept whole.
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out.append(kEllipsis);
  return out;
}

std::string_view decisionLabel(std::string_view decision) {
  // A missing decision shows the word "decision", and unknown values pass through unchanged.
  if (decision.empty()) return "decision";
  if (decision == "deny") return "DENIED";
  if (decision == "denied_by_operator") return "DENIED (operator)";
  if (decision == "denied_no_approver") return "DENIED (no approver)";
  if (decision == "approved_by_operator") return "APPROVED";
  if (decision == "rejected_bad_arguments") return "REJECTED (bad arguments)";
  return decision;
}

void appendRecordLine(std::string& out, const Event& e) {
  const std::string clock = clockOf(e);
  // An absent key renders as "<nil>" through formatMetaValue.
  auto v = [&](const char* key) { return formatMetaValue(metaValue(e, key)); };
  auto it = std::back_inserter(out);
  const std::string_view kind = e.Kind;
  // Kinds not matched below, such as provider traffic, append nothing.
  if (kind == kUserMessage) {
    fmt::format_to(it, "[{}] USER: {}\n", clock, e.Text);
  } else if (kind == kAssistantMessage) {
    fmt::format_to(it, "[{}] AGENT: {}\n", clock, e.Text);
  } else if (kind == kError) {
    fmt::format_to(it, "[{}]   ERROR: {}\n", clock, e.Text);
  } else if (kind == kContextAssembled) {
    fmt::format_to(it, "[{}]   ctx: {} tokens (budget {}, dropped {} turns)\n", clock, v("tokens"),
                   v("budget"), v("dropped_turns"));
  } else if (kind == kContextTrim) {
    fmt::format_to(it, "[{}]   ✂  trim: {}\n", clock, e.Text);
  } else if (kind == kToolCall) {
    fmt::format_to(it, "[{}]   -> tool {}: {}\n", clock, v("tool"), e.Text);
  } else if (kind == kToolResult) {
    fmt::format_to(it, "[{}]   <- result ({}): {}\n", clock, v("status"), cutBytes(e.Text, 300));
  } else if (kind == kPolicyDecision) {
    const std::string_view label = decisionLabel(metaString(e, "decision"));
    const std::string_view reason = metaString(e, "reason");
    // A reason that is empty or not a string drops the dash part.
    if (reason.empty()) {
      fmt::format_to(it, "[{}]   !! policy: {}\n", clock, label);
    } else {
      fmt::format_to(it, "[{}]   !! policy: {} — {}\n", clock, label, reason);
    }
  } else if (kind == kApprovalRequest) {
    fmt::format_to(it, "[{}]   ?? approval requested ({}): {}\n", clock, v("channel"),
                   cutBytes(e.Text, 200));
  } else if (kind == kApprovalOutcome) {
    fmt::format_to(it, "[{}]   !! approval {} ({})\n", clock, v("outcome"), v("reason"));
  }
}

}  // namespace

std::string formatMetaValue(const Json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Every number is read as a double, so the integer 42 prints "42" through the same shortest
  // form.
  if (value->is_number()) return formatNumberForDisplay(value->get<double>());
  return encodeJson(*value);
}

void ReplayFormatter::append(std::string& out, const Event& e) {
  // Seq 0 marks an unnumbered record, which is neither compared nor remembered, so it never causes
  // or hides a marker.
  if (e.Seq != 0 && prev_seq_ != 0) {
    // The greater-than test comes first so the unsigned difference cannot wrap. With prev 2 and
    // seq 5 the marker reports 2 missing.
    if (e.Seq > prev_seq_ && e.Seq - prev_seq_ > 1) {
      fmt::format_to(std::back_inserter(out),
                     "         !! GAP: {} event(s) missing between seq {} and {}\n",
                     e.Seq - prev_seq_ - 1, prev_seq_, e.Seq);
    } else if (e.Seq <= prev_seq_) {
      fmt::format_to(std::back_inserter(out),
                     "         !! OUT-OF-ORDER: seq {} follows seq {} (log may have multiple "
                     "writers)\n",
                     e.Seq, prev_seq_);
    }
  }
  // Markers are written before the record they concern. Records that render as nothing still
  // advance prev_seq_, so they never look like gaps.
  appendRecordLine(out, e);
  // After disorder the lower number is remembered, and later records are compared against it.
  if (e.Seq != 0) prev_seq_ = e.Seq;
}

std::string FormatReplay(const std::vector<Event>& events) {
  std::string out;
  // A fresh formatter is made for each call, so sequence state never carries between calls.
  ReplayFormatter formatter;
  for (const Event& e : events) formatter.append(out, e);
  return out;
}

}  // namespace zelko::eventlog
