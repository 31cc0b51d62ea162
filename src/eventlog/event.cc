// The record's line form. The encoder writes keys in a fixed order so that one
// record has exactly one byte form; the decoder uses simdjson's validating DOM
// parser because whole sessions are decoded on every turn, and builds the
// loosely typed meta map only when the caller wants it.

#include "eventlog/event.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include <simdjson.h>

#include "base/files.h"
#include "base/utf8.h"

namespace zelko::eventlog {
namespace {

namespace dom = simdjson::dom;

bool keepInSessionName(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || r == ':';
}

// Meta is written by base's encoder, which has no failure mode; values that
// have no JSON form are refused here first so that nothing lossy is hashed.
Status checkEncodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return failf("json: unsupported value: NaN");
      if (std::isinf(d)) return failf("json: unsupported value: {}Inf", d > 0 ? "+" : "-");
      return {};
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return failf("json: unsupported type: {}", v.type_name());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) ZELKO_RETURN_IF_ERROR(checkEncodable(item));
      return {};
    default:
      return {};
  }
}

// ---- decoding ----

enum class Key { kTime, kSeq, kSession, kKind, kText, kMeta, kPrev, kUnknown };

Key exactKey(std::string_view k) {
  switch (k.size()) {
    case 1:
      return k == "t" ? Key::kTime : Key::kUnknown;
    case 3:
      return k == "seq" ? Key::kSeq : Key::kUnknown;
    case 4:
      if (k == "kind") return Key::kKind;
      if (k == "text") return Key::kText;
      if (k == "meta") return Key::kMeta;
      if (k == "prev") return Key::kPrev;
      return Key::kUnknown;
    case 7:
      return k == "session" ? Key::kSession : Key::kUnknown;
    default:
      return Key::kUnknown;
  }
}

// Exact names first; otherwise the first name equal without regard to case,
// as record decoding does everywhere in this program.
Key matchKey(std::string_view k) {
  Key exact = exactKey(k);
  if (exact != Key::kUnknown) return exact;
  static constexpr std::pair<std::string_view, Key> kNames[] = {
      {"t", Key::kTime},    {"seq", Key::kSeq},   {"session", Key::kSession}, {"kind", Key::kKind},
      {"text", Key::kText}, {"meta", Key::kMeta}, {"prev", Key::kPrev}};
  for (const auto& [name, key] : kNames) {
    if (keysEqualFold(k, name)) return key;
  }
  return Key::kUnknown;
}

std::string_view typeName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

Error typeError(dom::element v, std::string_view field, std::string_view type) {
  return Error::format("json: cannot unmarshal {} into field {} of type {}", typeName(v.type()),
                       field, type);
}

Json toJson(dom::element v) {
  switch (v.type()) {
    case dom::element_type::OBJECT: {
      Json obj = Json::object();
      for (dom::key_value_pair kv : dom::object(v)) obj[std::string(kv.key)] = toJson(kv.value);
      return obj;
    }
    case dom::element_type::ARRAY: {
      Json arr = Json::array();
      for (dom::element item : dom::array(v)) arr.push_back(toJson(item));
      return arr;
    }
    case dom::element_type::STRING:
      return Json(std::string(std::string_view(v)));
    case dom::element_type::INT64:
      return Json(static_cast<double>(int64_t(v)));
    case dom::element_type::UINT64:
      return Json(static_cast<double>(uint64_t(v)));
    case dom::element_type::DOUBLE:
      return Json(double(v));
    case dom::element_type::BOOL:
      return Json(bool(v));
    case dom::element_type::NULL_VALUE:
      return Json();
  }
  return Json();
}

// A string field: a JSON string, or null which leaves the field as it is.
Status decodeString(dom::element v, std::string_view field, std::string* out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s)) return fail(typeError(v, field, "string"));
  if (out) out->assign(s);
  return {};
}

Status decodeField(Key key, dom::element v, Event& e, bool all) {
  switch (key) {
    case Key::kTime: {
      if (v.is_null()) return {};
      std::string_view s;
      if (v.get_string().get(s)) return failf("t: time is not a JSON string");
      auto parsed = parseRFC3339(s);
      if (!parsed) return failf("t: {} is not an RFC 3339 date-time", quote(s));
      e.Time = parsed->time;
      e.ZoneOffset = parsed->offset_seconds;
      return {};
    }
    case Key::kSeq: {
      if (v.is_null()) return {};
      if (v.type() == dom::element_type::UINT64) {
        e.Seq = uint64_t(v);
      } else if (v.type() == dom::element_type::INT64 && int64_t(v) >= 0) {
        e.Seq = static_cast<uint64_t>(int64_t(v));
      } else {
        return failf("seq: {} is not a non-negative integer",
                     std::string_view(simdjson::minify(v)));
      }
      return {};
    }
    case Key::kSession:
      return decodeString(v, "session", all ? &e.Session : nullptr);
    case Key::kKind:
      return decodeString(v, "kind", all ? &e.Kind : nullptr);
    case Key::kText:
      return decodeString(v, "text", all ? &e.Text : nullptr);
    case Key::kPrev:
      return decodeString(v, "prev", &e.Prev);
    case Key::kMeta:
      if (v.is_null()) return {};
      if (!v.is_object()) return fail(typeError(v, "meta", "map[string]any"));
      if (all) e.Meta = Meta::fromText(std::string(std::string_view(simdjson::minify(v))));
      return {};
    case Key::kUnknown:
      return {};
  }
  return {};
}

// Whether an integer literal fits in 64 bits: int64 when negative, uint64
// otherwise, as the DOM parser takes them.
bool fitsInteger(std::string_view digits) {
  const char* last = digits.data() + digits.size();
  if (digits.starts_with('-')) {
    int64_t v = 0;
    return std::from_chars(digits.data(), last, v).ec == std::errc();
  }
  uint64_t v = 0;
  return std::from_chars(digits.data(), last, v).ec == std::errc();
}

// An integer literal too large for 64 bits (the writer prints doubles such as
// 1e20 in plain decimal below 1e21) is refused outright by the DOM parser.
// Such a number is a floating-point value like every number in meta, so the
// line is read again with ".0" after each literal that does not fit; nothing
// is returned when there is none, and the parser's own error stands.
std::optional<std::string> widenOverlongIntegers(std::string_view line) {
  constexpr std::string_view kNumberChars = "-+.0123456789eE";
  std::string out;
  bool widened = false;
  bool in_string = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (in_string || kNumberChars.find(c) == std::string_view::npos) {
      if (in_string && c == '\\' && i + 1 < line.size()) {
        out.append(line.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = !in_string;
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = line.find_first_not_of(kNumberChars, i);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view token = line.substr(i, end - i);
    out.append(token);
    const bool integer = token.find_first_not_of("-0123456789") == std::string_view::npos &&
                         token.find('-', 1) == std::string_view::npos &&
                         token.find_first_of("0123456789") != std::string_view::npos;
    if (integer && !fitsInteger(token)) {
      out.append(".0");
      widened = true;
    }
    i = end;
  }
  if (!widened) return std::nullopt;
  return out;
}

}  // namespace

Meta Meta::fromText(std::string text) {
  Meta m;
  m.text_ = std::move(text);
  m.decoded_ = false;
  return m;
}

const Json& Meta::json() const {
  if (!decoded_) {
    // The text was cut from a line that parsed, so it parses again.
    thread_local dom::parser parser;
    dom::element root;
    if (!parser.parse(text_).get(root)) tree_ = toJson(root);
    text_.clear();
    text_.shrink_to_fit();
    decoded_ = true;
  }
  return tree_;
}

const Json* Meta::find(std::string_view key) const {
  const Json& tree = json();
  if (!tree.is_object()) return nullptr;
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &*it;
}

std::optional<Turn> TurnOf(Event& e) {
  if (e.Kind == kUserMessage) return Turn{"user", std::move(e.Text)};
  if (e.Kind == kAssistantMessage) return Turn{"assistant", std::move(e.Text)};
  return std::nullopt;
}

std::vector<Turn> TurnsFromEvents(std::vector<Event>&& events) {
  std::vector<Turn> turns;
  for (Event& e : events) {
    if (std::optional<Turn> t = TurnOf(e)) turns.push_back(std::move(*t));
  }
  return turns;
}

std::string sanitizeSession(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  size_t i = 0;
  while (i < id.size()) {
    DecodedRune r = decodeRune(id, i);
    out.push_back(r.valid && keepInSessionName(r.rune) ? static_cast<char>(r.rune) : '_');
    i += r.size;
  }
  if (out.empty()) out = "session";
  return out;
}

std::string sessionsDir(std::string_view data_dir) { return joinPath(data_dir, "sessions"); }

std::string sessionPath(std::string_view data_dir, std::string_view id) {
  return joinPath(sessionsDir(data_dir), sanitizeSession(id) + ".jsonl");
}

Status appendEventLine(std::string& out, const Event& e) {
  const Json& meta = e.Meta.json();
  const bool has_meta = meta.is_object() && !meta.empty();
  if (!meta.is_null() && !meta.is_object()) {
    return failf("json: event meta must be an object, not {}", meta.type_name());
  }
  if (has_meta) ZELKO_RETURN_IF_ERROR(checkEncodable(meta));

  out.append(R"({"t":")");
  out.append(formatRFC3339(e.Time));
  out.append(R"(","seq":)");
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, e.Seq);
  out.append(num, end);
  out.append(R"(,"session":)");
  appendJsonString(out, e.Session);
  out.append(R"(,"kind":)");
  appendJsonString(out, e.Kind);
  if (!e.Text.empty()) {
    out.append(R"(,"text":)");
    appendJsonString(out, e.Text);
  }
  if (has_meta) {
    out.append(R"(,"meta":)");
    appendJson(out, meta);
  }
  if (!e.Prev.empty()) {
    out.append(R"(,"prev":)");
    appendJsonString(out, e.Prev);
  }
  out.push_back('}');
  return {};
}

size_t lineReadPadding() { return simdjson::SIMDJSON_PADDING; }

struct EventDecoder::Impl {
  dom::parser parser;
  std::string scratch;  // padded copy for decode()
};

EventDecoder::EventDecoder() : impl_(std::make_unique<Impl>()) {}
EventDecoder::~EventDecoder() = default;

Status EventDecoder::decodePadded(std::string_view line, Event& out, Fields fields) {
  dom::element root;
  auto err = impl_->parser.parse(line.data(), line.size(), false).get(root);
  if (err == simdjson::UTF8_ERROR) {
    // Invalid UTF-8 inside a string is read as U+FFFD, as the writer would
    // have written it; the line's bytes (and so its hash) stay as they are.
    std::string repaired = toValidUtf8(line);
    return decode(repaired, out, fields);
  }
  if (err == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> widened = widenOverlongIntegers(line)) {
      return decode(*widened, out, fields);
    }
  }
  if (err) return fail(Error(simdjson::error_message(err)));
  dom::object obj;
  if (root.get_object().get(obj)) return fail(typeError(root, "event", "object"));
  // Field by field rather than `out = Event{}`: cleared strings keep their
  // buffers, so a loop that reuses one Event allocates nothing per line.
  out.Time = SystemTime{};
  out.ZoneOffset = 0;
  out.Seq = 0;
  out.Session.clear();
  out.Kind.clear();
  out.Text.clear();
  out.Meta = Meta();
  out.Prev.clear();
  const bool all = fields == Fields::kAll;
  for (dom::key_value_pair kv : obj) {
    ZELKO_RETURN_IF_ERROR(decodeField(matchKey(kv.key), kv.value, out, all));
  }
  return {};
}

Status EventDecoder::decode(std::string_view line, Event& out, Fields fields) {
  std::string& buf = impl_->scratch;
  buf.assign(line);
  buf.resize(line.size() + lineReadPadding());
  return decodePadded(std::string_view(buf.data(), line.size()), out, fields);
}

}  // namespace zelko::eventlog
