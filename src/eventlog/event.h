#pragma once

// One event record and its line form. A record is one compact JSON object per
// line with a fixed key order, so the bytes a writer produces are the bytes the
// hash chain covers; nothing is ever re-encoded for hashing. Decoding is the
// reverse, tolerant of unknown keys and strict about "t" and "seq".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_lines.h"
#include "base/text.h"

namespace zelko::eventlog {

// The name of an event kind ("user_message", "tool_result", ...). Kinds this
// program does not know are valid and carried through unchanged.
using Kind = std::string;

inline constexpr std::string_view kUserMessage = "user_message";
inline constexpr std::string_view kContextAssembled = "context_assembled";
inline constexpr std::string_view kContextTrim = "context_trim";
inline constexpr std::string_view kProviderRequest = "provider_request";
inline constexpr std::string_view kProviderResponse = "provider_response";
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kPolicyDecision = "policy_decision";
inline constexpr std::string_view kToolResult = "tool_result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAssistantMessage = "assistant_message";
inline constexpr std::string_view kApprovalRequest = "approval_request";
inline constexpr std::string_view kApprovalOutcome = "approval_outcome";

// The meta object of a record. A decoded record keeps it as compact JSON text
// and builds the tree only when someone looks inside: most readers (the
// kernel rebuilding history on every turn) never do, and a tree costs several
// allocations per entry. Copyable and movable; not thread-safe, because the
// first call of json() fills a cache.
class Meta {
 public:
  Meta() = default;
  // From a tree: an object, or null for none. Implicit, so that
  // `event.Meta = Json::object({...})` reads naturally.
  Meta(Json tree)
      : tree_(std::move(tree)), decoded_(true) {}  // NOLINT(google-explicit-constructor)
  // From the JSON text of an object, as it came from a line.
  static Meta fromText(std::string text);

  // The tree (null when there is no meta). Numbers decoded from text are
  // floating-point values.
  const Json& json() const;
  // A member of the object, or nullptr when absent or when there is no meta.
  const Json* find(std::string_view key) const;

 private:
  mutable Json tree_;
  mutable std::string text_;  // set until decoded
  mutable bool decoded_ = true;
};

// One record. After decoding, every number in Meta is a floating-point value.
struct Event {
  SystemTime Time{};
  // Seconds east of UTC of the offset the "t" text carried (0 for "Z"); the
  // replay shows the clock of that zone. Writers always write UTC.
  int32_t ZoneOffset = 0;
  uint64_t Seq = 0;
  std::string Session;
  eventlog::Kind Kind;
  std::string Text;
  eventlog::Meta Meta;
  std::string Prev;
};

// One entry of conversation history rebuilt from the log.
struct Turn {
  std::string Role;  // "user" or "assistant"
  std::string Text;
  bool operator==(const Turn&) const = default;
};

// The history turns of a list of records: a user turn per "user_message" and
// an assistant turn per "assistant_message", in order; other kinds give none.
// The texts are moved out of the records, which a long session's turn cannot
// afford to hold twice.
std::vector<Turn> TurnsFromEvents(std::vector<Event>&& events);
// The same for one record: its turn, if it gives one, with the text moved.
std::optional<Turn> TurnOf(Event& event);

// The file-name form of a session identifier: ASCII letters, digits, "-", "_"
// and ":" stay; every other character (each invalid UTF-8 byte counting as one)
// becomes one "_"; an empty result becomes "session".
std::string sanitizeSession(std::string_view id);

// "<data_dir>/sessions/<sanitised id>.jsonl", lexically cleaned.
std::string sessionPath(std::string_view data_dir, std::string_view id);
std::string sessionsDir(std::string_view data_dir);

// Appends the line form of `e` (without the terminating "\n") to `out`: keys
// t, seq, session, kind, text, meta, prev in that order, text, meta and prev
// left out when empty, meta keys in ascending byte order, the file escapes of
// base/json.h. The time is written in UTC. Fails, leaving `out` as it was,
// when meta is neither null nor an object or holds a value JSON cannot write
// (a NaN or infinite number, binary data).
Status appendEventLine(std::string& out, const Event& e);

// Bytes of readable memory a line handed to EventDecoder must have after its
// end (the fast parser reads ahead in blocks).
size_t lineReadPadding();

// The line cap of the readers, end-of-line bytes excluded.
inline constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;
// The session readers gather a line in pieces of kLineBufferBytes and refuse
// it once more than kMaxLineBytes have been gathered and more follows, so the
// longest line they accept is one piece short of this.
inline constexpr size_t kMaxReadLineBytes = kMaxLineBytes + kLineBufferBytes - 1;

// Decodes lines into records with a fully validating parser. Not thread-safe;
// reuse one decoder for many lines (it keeps its buffers).
class EventDecoder {
 public:
  EventDecoder();
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  enum class Fields {
    kAll,    // every field
    kChain,  // only Seq and Prev are filled; the others are checked but not kept
  };

  // Decodes one line (no "\n"). `line` must be followed by lineReadPadding()
  // readable bytes (their content does not matter). The error text describes
  // the fault: a JSON syntax error, a value of the wrong type for a known key,
  // a "t" that is not an RFC 3339 date-time, a "seq" that is not a
  // non-negative integer. Unknown keys are ignored; keys match exactly or else
  // without regard to letter case.
  Status decodePadded(std::string_view line, Event& out, Fields fields = Fields::kAll);

  // Like decodePadded for any string (copied to padded storage first).
  Status decode(std::string_view line, Event& out, Fields fields = Fields::kAll);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelko::eventlog
