/*
 * Turns a conversation into one Messages API request body, and its answer back into a Response.
 * toAnthMessages and appendMessage write the messages list through ObjectWriter, encodeRequest
 * wraps it with model, max_tokens, system and tools, and Chat encodes that body once and hands a
 * request builder and decodeResponse to exchange. Chat then turns any status but 200 into an
 * error. decodeResponse fills an AnthResponse field by field, and decodeBlock decides for each
 * content block whether it counts.
 */
#include "provider/anthropic.h"

#include <optional>
#include <utility>

#include "base/json.h"
#include "provider/wire.h"

namespace zelko::provider {

namespace {

// The tool use's arguments as the "input" value. The API wants an object, so a
// call without arguments is sent as {} rather than null.
std::string encodeInput(const std::optional<Json>& input) {
  // A tool use without arguments, or one whose arguments encode to nothing or to null, is sent as
  // {}: both std::nullopt and Json::object() end up as {}.
  if (!input) return "{}";
  std::string text = encodeJson(*input);
  if (text.empty() || text == "null") return "{}";
  return text;
}

bool hasContent(const Message& m) {
  return !m.Text.empty() || !m.ToolUses.empty() || !m.ToolOutcomes.empty();
}

// Empty ids, names and result contents are left out rather than sent as empty strings, and
// is_error appears only when true, so a failed tool with no output gives just tool_use_id and
// is_error.
void appendMessage(std::string& out, const Message& m) {
  ObjectWriter msg(out);
  msg.string("role", m.Role);
  std::string& content = msg.key("content");
  content += '[';
  bool first = true;
  // Each block opens a fresh ObjectWriter on the content list; the comma goes before every block
  // but the first, so the list stays valid JSON whatever mix of blocks the message has.
  auto block = [&]() -> ObjectWriter {
    if (!first) content += ',';
    first = false;
    return ObjectWriter(content);
  };
  if (!m.Text.empty()) block().string("type", "text").string("text", m.Text).close();
  for (const ToolUse& use : m.ToolUses) {
    ObjectWriter b = block();
    b.string("type", "tool_use");
    if (!use.ID.empty()) b.string("id", use.ID);
    if (!use.Name.empty()) b.string("name", use.Name);
    b.raw("input", encodeInput(use.Input));
    b.close();
  }
  for (const ToolOutcome& outcome : m.ToolOutcomes) {
    ObjectWriter b = block();
    b.string("type", "tool_result");
    if (!outcome.ID.empty()) b.string("tool_use_id", outcome.ID);
    if (!outcome.Content.empty()) b.string("content", outcome.Content);
    if (outcome.IsError) b.boolean("is_error", true);
    b.close();
  }
  content += ']';
  msg.close();
}

// The fields read from an answer; everything else is ignored.
struct AnthResponse {
  std::string text;  // the text blocks joined with nothing in between
  std::vector<ToolUse> tool_uses;
  std::string stop_reason;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  bool has_error = false;
  std::string error_type;
  std::string error_message;
};

// One content block. Only text and tool-use blocks are read; a block of any
// other type is skipped even when its fields have shapes of their own.
Status decodeBlock(const Json& value, const std::string& name, AnthResponse& r) {
  std::string type, text, id, tool_name;
  std::optional<Json> input;
  RecordDecoder d(name);
  d.field("type", &type).field("text", &text).field("id", &id).field("name", &tool_name);
  d.field("input", [&](const Json& v, const std::string&) -> Status {
    // Anything but an object (null, a list, a scalar) leaves the input absent.
    if (v.is_object()) input = v;
    return {};
  });
  // The decode status counts only for text and tool-use blocks. A block of another type whose
  // text, id or name has a shape these fields reject is skipped rather than failing the answer,
  // while a text block whose text is 5 fails it.
  Status s = d.decode(value);
  if (type == "text") {
    ZELKO_RETURN_IF_ERROR(s);
    r.text += text;
  } else if (type == "tool_use") {
    ZELKO_RETURN_IF_ERROR(s);
    r.tool_uses.push_back(ToolUse{std::move(id), std::move(tool_name), std::move(input)});
  }
  return {};
}

Result<AnthResponse> decodeResponse(std::string_view body) {
  // A reply's text can hold what is not valid Unicode (a model that split a
  // character, a lone surrogate escape): that is read as U+FFFD, not as a
  // failed turn.
  ZELKO_ASSIGN_OR_RETURN(Json tree, parseJsonLenient(body));
  AnthResponse r;
  RecordDecoder usage("usage");
  usage.field("input_tokens", tokenCount(&r.input_tokens))
      .field("output_tokens", tokenCount(&r.output_tokens));
  RecordDecoder error("error");
  error.field("type", &r.error_type).field("message", &r.error_message);

  RecordDecoder top("anthResponse");
  top.field("content",
            [&](const Json& v, const std::string& name) {
              return decodeList(v, name, [&](const Json& e, const std::string& n) {
                return decodeBlock(e, n, r);
              });
            })
      .field("stop_reason", &r.stop_reason)
      .field("usage", [&](const Json& v, const std::string&) { return usage.decode(v); })
      .field("error", [&](const Json& v, const std::string&) -> Status {
        // An explicit "error": null is an answer without an error; only a non-null error object
        // sets has_error, which Chat uses to choose between TYPE: MESSAGE and "unknown error".
        if (v.is_null()) return {};
        r.has_error = true;
        return error.decode(v);
      });
  ZELKO_RETURN_IF_ERROR(top.decode(tree));
  return r;
}

}  // namespace

std::string toAnthMessages(const std::vector<Message>& messages) {
  std::string out = "[";
  for (const Message& m : messages) {
    if (!hasContent(m)) continue;
    // out holds only "[" until the first message is written, so a size above 1 means a comma is
    // due; skipped messages leave no stray comma, and nothing to send gives "[]".
    if (out.size() > 1) out += ',';
    appendMessage(out, m);
  }
  out += ']';
  return out;
}

namespace {

config::AnthropicConfig withDefaultOrigin(config::AnthropicConfig cfg) {
  if (cfg.BaseURL.empty()) cfg.BaseURL = config::kDefaultAnthropicBaseURL;
  return cfg;
}

}  // namespace

// cfg_ is declared before redact_, so it is initialised first and the redactor is built from the
// key and the defaulted base URL; declaring redact_ first would make it read cfg_ before cfg_ is
// set.
Anthropic::Anthropic(config::AnthropicConfig cfg, std::unique_ptr<HttpClient> client,
                     RetryPolicy retry)
    : cfg_(withDefaultOrigin(std::move(cfg))),
      redact_(errorRedactor(cfg_.APIKey, cfg_.BaseURL)),
      client_(std::move(client)),
      retry_(std::move(retry)) {}

std::unique_ptr<Anthropic> Anthropic::New(config::AnthropicConfig cfg) {
  return std::make_unique<Anthropic>(
      std::move(cfg),
      HttpClient::New({.timeout = kAnthropicTimeout, .max_body_bytes = kMaxResponseBytes}));
}

std::string Anthropic::Name() const { return "anthropic/" + cfg_.Model; }

std::string Anthropic::encodeRequest(std::string_view system, const std::vector<Message>& messages,
                                     const std::vector<ToolDef>& tools, int64_t max_tokens) const {
  std::string out;
  ObjectWriter req(out);
  // max_tokens is sent whatever its value, 0 included; system and tools only when non-empty.
  req.string("model", cfg_.Model).number("max_tokens", max_tokens);
  if (!system.empty()) req.string("system", system);
  req.key("messages") += toAnthMessages(messages);
  if (!tools.empty()) {
    std::string& list = req.key("tools");
    list += '[';
    for (size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) list += ',';
      ObjectWriter(list)
          .string("name", tools[i].Name)
          .string("description", tools[i].Description)
          .json("input_schema", tools[i].InputSchema)
          .close();
    }
    list += ']';
  }
  req.close();
  return out;
}

Result<Response> Anthropic::Chat(const Context& ctx, std::string_view system,
                                 const std::vector<Message>& messages,
                                 const std::vector<ToolDef>& tools, int64_t max_tokens) const {
  // The body is encoded once, outside build, so every attempt sends the same bytes however often
  // the request is rebuilt.
  const std::string body = encodeRequest(system, messages, tools, max_tokens);
  auto build = [&]() -> Result<HttpRequest> {
    return HttpRequest{.method = "POST",
                       .url = cfg_.BaseURL + "/v1/messages",
                       .headers = {{"content-type", "application/json"},
                                   {"x-api-key", cfg_.APIKey},
                                   {"anthropic-version", std::string(kAnthropicVersion)}},
                       .body = body};
  };
  ZELKO_ASSIGN_OR_RETURN(auto reply, exchange<AnthResponse>("anthropic", ctx, *client_, build,
                                                            retry_, redact_, decodeResponse));
  AnthResponse& r = reply.body;
  // Decoding has already succeeded by here, so this branch sees only JSON bodies; any status but
  // 200 fails, 201 included.
  if (reply.status != 200) {
    return fail(statusError(
        "anthropic", reply.status,
        r.has_error ? r.error_type + ": " + r.error_message : std::string("unknown error"),
        redact_));
  }
  return Response{.Text = std::move(r.text),
                  .ToolUses = std::move(r.tool_uses),
                  .StopReason = std::move(r.stop_reason),
                  .InputTokens = r.input_tokens,
                  .OutputTokens = r.output_tokens};
}

}  // namespace zelko::provider
