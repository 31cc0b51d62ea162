#pragma once

// JSON as this program writes it to files: compact unless indented, keys of
// maps in ascending order (nlohmann::json keeps them sorted; ordered_json keeps
// the order a format fixes), "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX,
// and bytes that are not valid UTF-8 replaced by U+FFFD. Integers are written
// as integers, doubles in their shortest round-trip form.
//
// Reading records: keys match a record's names exactly or, failing that,
// without regard to letter case; unknown keys are ignored.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zelko {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends `s` as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

// Encodes a value; indent < 0 gives the compact form, otherwise each nesting
// level is indented by `indent` spaces (no trailing newline).
std::string encodeJson(const Json& value, int indent = -1);
std::string encodeJson(const OrderedJson& value, int indent = -1);
void appendJson(std::string& out, const Json& value);
void appendJson(std::string& out, const OrderedJson& value);

// Parses text into a tree. Text after the document (a NUL byte included) is
// an error. The error gives the place and the kind of the fault, never the
// text itself, which may be a secret: "line 1, column 38: syntax error while
// parsing value - invalid string: control character U+000A (LF) must be
// escaped to \u000A or \n". Columns count characters.
Result<Json> parseJson(std::string_view text);

// parseJson for text that comes from outside (a provider's reply, a file the
// operator edited): text inside strings that is not valid Unicode is read as
// U+FFFD instead of failing the whole document, both bytes that are not
// UTF-8 and \u escapes of UTF-16 surrogates that are not part of a pair
// ("\ud800"). Everything else fails as in parseJson.
Result<Json> parseJsonLenient(std::string_view text);

// Go-style type names used in decoding errors: "string", "number", "bool",
// "array", "object", "null".
std::string_view jsonTypeName(const Json& value);

// Case-insensitive key comparison used for record decoding (Unicode simple
// case folding).
bool keysEqualFold(std::string_view a, std::string_view b);

// Decodes a JSON object onto the fields of a record. For each key of the object,
// in the object's order, the field with exactly that name is chosen, else one
// whose name matches without regard to letter case; unknown keys are ignored.
// A key spelled exactly as its field always wins; among other spellings of
// one field the later key overwrites the earlier. A null value leaves a scalar as it is
// and empties a list. A value of the wrong type does not stop decoding: the
// first such error is returned once every key has been tried, so the record
// holds whatever did decode.
//
//   RecordDecoder d("agent");
//   d.field("max_tool_turns", &cfg.MaxToolTurns).field("system_prompt", &cfg.SystemPrompt);
//   Status s = d.decode(tree);
class RecordDecoder {
 public:
  // `name` prefixes field names in error messages ("agent.max_tool_turns").
  explicit RecordDecoder(std::string name) : name_(std::move(name)) {}

  RecordDecoder& field(std::string key, std::string* out);
  RecordDecoder& field(std::string key, int64_t* out);
  RecordDecoder& field(std::string key, double* out);
  RecordDecoder& field(std::string key, bool* out);
  RecordDecoder& field(std::string key, std::vector<int64_t>* out);
  RecordDecoder& field(std::string key, std::vector<std::string>* out);
  // A custom field: `decode` receives the value (including null) and the field's
  // full name for messages.
  RecordDecoder& field(std::string key,
                       std::function<Status(const Json& value, const std::string& name)> decode);

  // `value` must be an object or null (null decodes nothing).
  Status decode(const Json& value) const;

 private:
  struct Field {
    std::string key;
    std::function<Status(const Json&, const std::string&)> decode;
  };
  std::string name_;
  std::vector<Field> fields_;
};

// The error RecordDecoder gives for a value of the wrong type:
// "json: cannot unmarshal string into field agent.max_tool_turns of type int64".
Error unmarshalTypeError(const Json& value, std::string_view field, std::string_view type);

}  // namespace zelko
