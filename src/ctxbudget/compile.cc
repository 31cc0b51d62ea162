// Context compilation. The order of the steps matters: the system prompt is
// settled first (it shapes every reply), memory is an optional extra that must
// never crowd out the history, and the history is filled newest first because
// the operator's current message is the one the model must see.

#include "ctxbudget/compile.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ctxbudget/estimate.h"

namespace zelko::ctxbudget {
namespace {

constexpr std::string_view kSystemCutMarker =
    "\n[...system prompt truncated to fit context budget...]";
constexpr std::string_view kLatestCutMarker = "\n[...truncated to fit context budget...]";
// A cut newest message keeps at least this many bytes, even when the system
// text alone already fills the budget.
constexpr int64_t kMinLatestBytes = 200;
// Per-turn overhead on top of the text's estimate.
constexpr int64_t kTurnOverhead = 4;

// Puts the system prompt within half the budget; returns the system text.
std::string fitSystemPrompt(std::string_view prompt, int64_t budget, std::vector<Trim>& trims) {
  const int64_t estimate = EstimateTokens(prompt);
  const int64_t share = budget / 2;
  if (estimate <= share) return std::string(prompt);
  std::string cut(truncateRunes(prompt, share * 4));
  cut += kSystemCutMarker;
  trims.push_back(
      {"system_prompt",
       fmt::format("system prompt {} tokens exceeded half the {}-token budget", estimate, budget),
       estimate - EstimateTokens(cut)});
  return cut;
}

// Adds the memory block when system text plus memory stay within a quarter
// of the budget; returns the running token figure.
int64_t addMemory(std::string& system, int64_t tokens, std::string_view memory, int64_t budget,
                  std::vector<Trim>& trims) {
  if (memory.empty()) return tokens;
  const int64_t estimate = EstimateTokens(memory);
  const int64_t share = budget / 4;
  if (tokens + estimate > share) {
    trims.push_back({"memory",
                     fmt::format("memory {} tokens exceeds its {}-token share of the budget; not "
                                 "injected \u2014 prune MEMORY.md or raise context_budget_tokens",
                                 estimate, share),
                     estimate});
    return tokens;
  }
  system.reserve(system.size() + memory.size() + 22);
  system += "\n\n<memory>\n";
  system += memory;
  system += "\n</memory>";
  return tokens + estimate;
}

// The newest turn alone does not fit: rather than dropped, it is cut so that
// the cut text, its marker and the turn's overhead fit in `room` tokens (but
// never to fewer than kMinLatestBytes bytes). Returns the cut text, or nothing
// when the text already fits (the turn is then kept as it is).
//
// The room is what the first provider call will really have: were the cut
// computed from the text alone, the marker and the overhead would push the
// context over the budget and the per-call fitting would replace the whole
// message with a stub, so the model would never see it.
std::optional<std::string> cutLatest(std::string_view text, int64_t room,
                                     std::vector<Trim>& trims) {
  if (EstimateTokens(text) + kTurnOverhead <= room) return std::nullopt;
  if (static_cast<int64_t>(text.size()) <= kMinLatestBytes) return std::nullopt;
  const int64_t marker_bytes = static_cast<int64_t>(kLatestCutMarker.size());
  // For plain ASCII the estimate is bytes / 4 + 1, so this many bytes plus the
  // marker estimate exactly `room - kTurnOverhead` tokens.
  const int64_t limit = std::max(4 * (room - kTurnOverhead - 1) - marker_bytes, kMinLatestBytes);
  std::string cut(truncateRunes(text, limit));
  cut += kLatestCutMarker;
  // Text that is not plain ASCII may estimate by its characters (two to a
  // token) rather than its bytes: drop characters until the estimate fits.
  size_t kept = cut.size() - kLatestCutMarker.size();
  for (int64_t excess; (excess = EstimateTokens(cut) + kTurnOverhead - room) > 0 &&
                       kept > static_cast<size_t>(kMinLatestBytes);) {
    std::string_view body(cut.data(), kept);
    const size_t runes = runeCount(body);
    std::string_view shorter =
        firstRunes(body, runes - std::min<size_t>(runes, static_cast<size_t>(2 * excess)));
    if (shorter.size() < static_cast<size_t>(kMinLatestBytes)) {
      shorter = truncateRunes(body, kMinLatestBytes);
    }
    kept = shorter.size();
    cut.replace(kept, std::string::npos, kLatestCutMarker);
  }
  trims.push_back(
      {"latest_message",
       fmt::format("latest message alone exceeded the budget; truncated to {} chars", kept),
       EstimateTokens(text) - EstimateTokens(cut)});
  return cut;
}

}  // namespace

Compiled Compile(std::string_view system_prompt, std::string_view memory,
                 std::span<const Turn> turns, int64_t budget, int64_t reserve) {
  Compiled out;
  out.Budget = budget;
  out.System = fitSystemPrompt(system_prompt, budget, out.Trims);
  int64_t tokens = EstimateTokens(out.System);
  tokens = addMemory(out.System, tokens, memory, budget, out.Trims);

  // Walk from the newest turn back; `first_kept` ends as the index of the
  // oldest kept turn. Only the kept turns and the first refused one are
  // estimated.
  size_t first_kept = turns.size();
  std::optional<std::string> cut_latest;  // the newest turn's text when it had to be cut
  for (size_t i = turns.size(); i-- > 0;) {
    const std::string& text = turns[i].Text;
    const int64_t cost = EstimateTokens(text) + kTurnOverhead;
    // The reserve is left free so that every provider call of the turn, not
    // only this compilation, fits the budget.
    if (tokens + cost <= budget - reserve) {
      tokens += cost;
      first_kept = i;
      continue;
    }
    if (first_kept < turns.size()) {
      out.DroppedTurns = static_cast<int64_t>(i) + 1;
      out.Trims.push_back({"history",
                           fmt::format("dropped {} older turn(s) to fit budget", out.DroppedTurns),
                           cost});
      break;
    }
    // The provider call estimates the joined system text, which can be a
    // little more than the sum of its parts' estimates.
    const int64_t system_tokens = std::max(tokens, EstimateTokens(out.System));
    cut_latest = cutLatest(text, budget - system_tokens - reserve, out.Trims);
    tokens += cut_latest ? EstimateTokens(*cut_latest) + kTurnOverhead : cost;
    first_kept = i;
  }

  // Copy only the kept turns; a cut newest turn is not copied whole first.
  const auto kept_begin = turns.begin() + static_cast<std::ptrdiff_t>(first_kept);
  if (!cut_latest) {
    out.Turns.assign(kept_begin, turns.end());
  } else {
    out.Turns.reserve(turns.size() - first_kept);
    out.Turns.assign(kept_begin, turns.end() - 1);
    out.Turns.push_back({turns.back().Role, std::move(*cut_latest)});
  }
  out.Tokens = tokens;
  return out;
}

}  // namespace zelko::ctxbudget
