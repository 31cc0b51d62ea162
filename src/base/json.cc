// One JSON encoder for everything that lands in files, so bytes that are hashed
// (the event log) and bytes that are compared (tests, config round trips) never
// depend on a library's default escaping.

#include "base/json.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zelko {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deeper documents are refused before parsing: the parser and the encoder
// recurse, and no file of ours nests anywhere near this.
constexpr int kMaxDepth = 1000;

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

template <typename J>
void appendValue(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(v.template get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(v.template get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      appendJsonNumber(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out.append("null");
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(depth + 1);
        appendValue(out, item, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(depth + 1);
        appendJsonString(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        appendValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// Maximum nesting of arrays and objects, ignoring brackets inside strings.
int nestingDepth(std::string_view text) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

// "line L, column C" of byte `at` of `text`, both counted from 1; the column
// counts characters, as an editor shows them.
std::string textPosition(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const size_t last_newline = before.rfind('\n');
  const size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  return fmt::format("line {}, column {}", line, runeCount(before.substr(line_start)) + 1);
}

// Finds where parsing stops: a second pass that builds nothing and only
// learns the position of the error.
class ErrorLocator final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }
  // Bytes read when the error was met, the offending one included.
  size_t position() const { return position_; }

 private:
  size_t position_ = 0;
};

// The token names the parser uses in "; expected ..." (fixed texts).
constexpr std::string_view kTokenNames[] = {
    "true literal",
    "false literal",
    "null literal",
    "string literal",
    "number literal",
    "'['",
    "'{'",
    "']'",
    "'}'",
    "':'",
    "','",
    "end of input",
    "'[', '{', or a literal",
};

// The kind of a parse error without any of the text being parsed. The
// parser's message quotes the last token it read ("last read: '...'"), which
// for a configuration file is often the API key itself: that part is
// dropped, and only the fixed wording around it is kept.
std::string syntaxErrorKind(const Json::exception& e) {
  if (e.id == 406) return "number overflow";  // "number overflow parsing 'TOKEN'"
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
  const size_t kind_at = what.find("syntax error");
  if (kind_at == std::string_view::npos) return "syntax error";
  what.remove_prefix(kind_at);
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t token_at = what.find(kLastRead);
  if (token_at == std::string_view::npos) return std::string(what);
  std::string kind(what.substr(0, token_at));
  constexpr std::string_view kExpected = "'; expected ";
  if (const size_t exp = what.rfind(kExpected); exp != std::string_view::npos && exp >= token_at) {
    const std::string_view name = what.substr(exp + kExpected.size());
    if (std::find(std::begin(kTokenNames), std::end(kTokenNames), name) != std::end(kTokenNames)) {
      kind.append("; expected ").append(name);
    }
  }
  return kind;
}

// "line L, column C: KIND" for a failed parse of `text`.
std::string locateSyntaxError(std::string_view text, const Json::exception& e) {
  ErrorLocator locator;
  Json::sax_parse(text.begin(), text.end(), &locator);
  const size_t read = locator.position();
  return fmt::format("{}: {}", textPosition(text, read > 0 ? read - 1 : 0), syntaxErrorKind(e));
}

std::string describeValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return "number " + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return "number " + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return "number " + formatJsonNumber(v.get<double>());
    default:
      return std::string(jsonTypeName(v));
  }
}

// Decoding of one scalar; a null leaves the target unchanged.
Status decodeInt(const Json& v, const std::string& name, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return fail(unmarshalTypeError(v, name, "int64"));
}

Status decodeDouble(const Json& v, const std::string& name, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return fail(unmarshalTypeError(v, name, "float64"));
  *out = v.get<double>();
  return {};
}

template <typename T, typename DecodeOne>
Status decodeList(const Json& v, const std::string& name, std::vector<T>* out,
                  std::string_view type, DecodeOne decode_one) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_array()) return fail(unmarshalTypeError(v, name, type));
  Status first;
  out->clear();
  out->reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (auto s = decode_one(item, name, &value); !s && first) first = s;
    out->push_back(std::move(value));
  }
  return first;
}

// The value of four hexadecimal digits at s[at], if there are four.
std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// `text` with each \u escape of a surrogate that is not half of a pair
// turned into \ufffd (same length), or nothing when there is none. Every
// backslash of valid JSON is inside a string and starts a two-character
// escape (or a six-character \u one), so stepping from backslash to
// backslash never mistakes an escaped backslash for the start of one.
std::optional<std::string> withoutLoneSurrogates(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos && i + 1 < text.size()) {
    const std::optional<uint32_t> cp = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
    if (!cp || *cp < 0xD800 || *cp > 0xDFFF) {
      i += cp ? 6 : 2;
      continue;
    }
    if (*cp <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const std::optional<uint32_t> low = hex4(text, i + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    out.append(text.substr(copied, i - copied)).append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    if (!d.valid) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      appendUnicodeEscape(out, static_cast<uint32_t>(d.rune));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void appendJson(std::string& out, const Json& value) { appendValue(out, value, -1, 0); }
void appendJson(std::string& out, const OrderedJson& value) { appendValue(out, value, -1, 0); }

std::string encodeJson(const Json& value, int indent) {
  std::string out;
  appendValue(out, value, indent, 0);
  return out;
}

std::string encodeJson(const OrderedJson& value, int indent) {
  std::string out;
  appendValue(out, value, indent, 0);
  return out;
}

Result<Json> parseJson(std::string_view text) {
  if (nestingDepth(text) > kMaxDepth) return failf("exceeded max depth of {}", kMaxDepth);
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(Error(locateSyntaxError(text, e), ErrorKind::kInvalidArgument));
  }
  // The parser takes a NUL byte outside a string for the end of the input and
  // would ignore whatever follows it; JSON text never holds one.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    return fail(Error(fmt::format("{}: syntax error - unexpected NUL byte; expected end of input",
                                  textPosition(text, at)),
                      ErrorKind::kInvalidArgument));
  }
  return doc;
}

Result<Json> parseJsonLenient(std::string_view text) {
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = toValidUtf8(text);
    text = repaired;
  }
  if (std::optional<std::string> fixed = withoutLoneSurrogates(text)) {
    repaired = std::move(*fixed);
    text = repaired;
  }
  return parseJson(text);
}

std::string_view jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool keysEqualFold(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
      if (x != y) return false;
    }
    return true;
  }
  return toLowerUnicode(a) == toLowerUnicode(b);
}

Error unmarshalTypeError(const Json& value, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                           describeValue(value), field, type),
               ErrorKind::kInvalidArgument);
}

RecordDecoder& RecordDecoder::field(std::string key, std::string* out) {
  return field(std::move(key), [out](const Json& v, const std::string& name) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(unmarshalTypeError(v, name, "string"));
    *out = v.get<std::string>();
    return {};
  });
}

RecordDecoder& RecordDecoder::field(std::string key, int64_t* out) {
  return field(std::move(key),
               [out](const Json& v, const std::string& name) { return decodeInt(v, name, out); });
}

RecordDecoder& RecordDecoder::field(std::string key, double* out) {
  return field(std::move(key), [out](const Json& v, const std::string& name) {
    return decodeDouble(v, name, out);
  });
}

RecordDecoder& RecordDecoder::field(std::string key, bool* out) {
  return field(std::move(key), [out](const Json& v, const std::string& name) -> Status {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return fail(unmarshalTypeError(v, name, "bool"));
    *out = v.get<bool>();
    return {};
  });
}

RecordDecoder& RecordDecoder::field(std::string key, std::vector<int64_t>* out) {
  return field(std::move(key), [out](const Json& v, const std::string& name) {
    return decodeList(v, name, out, "[]int64", decodeInt);
  });
}

RecordDecoder& RecordDecoder::field(std::string key, std::vector<std::string>* out) {
  return field(std::move(key), [out](const Json& v, const std::string& name) {
    return decodeList(v, name, out, "[]string",
                      [](const Json& item, const std::string& n, std::string* s) -> Status {
                        if (item.is_null()) return {};
                        if (!item.is_string()) return fail(unmarshalTypeError(item, n, "string"));
                        *s = item.get<std::string>();
                        return {};
                      });
  });
}

RecordDecoder& RecordDecoder::field(
    std::string key, std::function<Status(const Json& value, const std::string& name)> decode) {
  fields_.push_back(Field{std::move(key), std::move(decode)});
  return *this;
}

Status RecordDecoder::decode(const Json& value) const {
  if (value.is_null()) return {};
  if (!value.is_object())
    return fail(unmarshalTypeError(value, name_.empty() ? "value" : name_, "object"));
  Status first;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : fields_) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields_) {
        if (keysEqualFold(f.key, it.key())) {
          match = &f;
          break;
        }
      }
      // A key spelled exactly as the field wins over every other spelling,
      // wherever it stands: otherwise a look-alike ("to\u212Aen", with the
      // Kelvin sign) sorted after it would override the value the operator
      // sees in the file.
      if (match != nullptr && value.contains(match->key)) continue;
    }
    if (match == nullptr) continue;
    std::string name = name_.empty() ? match->key : name_ + "." + match->key;
    if (auto s = match->decode(it.value(), name); !s && first) first = s;
  }
  return first;
}

}  // namespace zelko
