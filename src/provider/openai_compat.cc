/*
 * Translates the provider-neutral conversation into an OpenAI chat-completions request body, and
 * the reply back into a Response. Chat encodes the body once with encodeRequest. encodeRequest
 * writes the system prompt first, then each message through appendMessages and appendToolCalls.
 * The reply goes through decodeResponse, which decodes every choice through decodeChoice and
 * decodeToolCall but keeps only the first. Chat then checks the HTTP status and the choice count
 * before building the Response.
 */
#include "provider/openai_compat.h"

#include <optional>
#include <utility>

#include "base/json.h"
#include "provider/wire.h"

namespace zelko::provider {

namespace {

// The arguments as the text of the "arguments" string: absent arguments are
// the text null, which servers read back as "no arguments".
std::string encodeArguments(const std::optional<Json>& input) {
  // Arguments travel as a JSON string holding JSON text. So Json{{"command","ls"}} becomes the
  // string {"command":"ls"}, and an empty object stays {} rather than becoming null.
  return input ? encodeJson(*input) : std::string("null");
}

// Writes the "tool_calls" array into the still-open message object. Each entry holds id, type
// "function" and a nested function object of name and arguments. Commas are placed by index, so
// the first entry has none.
void appendToolCalls(ObjectWriter& msg, const std::vector<ToolUse>& uses) {
  std::string& list = msg.key("tool_calls");
  list += '[';
  for (size_t i = 0; i < uses.size(); ++i) {
    if (i > 0) list += ',';
    ObjectWriter call(list);
    call.string("id", uses[i].ID).string("type", "function");
    ObjectWriter(call.key("function"))
        .string("name", uses[i].Name)
        .string("arguments", encodeArguments(uses[i].Input))
        .close();
    call.close();
  }
  list += ']';
}

// One conversation message becomes one wire message, except that each tool
// outcome is a "tool" message of its own. The outcome's error flag has no wire
// field: the content says what went wrong.
void appendMessages(std::string& list, const Message& m) {
  // A message is preceded by a comma unless it is the first in the array, which shows as the list
  // still ending in its opening bracket. This relies on encodeRequest writing '[' before any
  // message, the system one included.
  auto next = [&]() -> ObjectWriter {
    if (list.back() != '[') list += ',';
    return ObjectWriter(list);
  };
  // Outcomes take precedence: a message that has any is sent only as "tool" messages. Its Text and
  // ToolUses are not written, as the test's "not sent" text shows.
  if (!m.ToolOutcomes.empty()) {
    for (const ToolOutcome& outcome : m.ToolOutcomes) {
      ObjectWriter msg = next();
      msg.string("role", "tool").string("content", outcome.Content);
      // An empty ID leaves tool_call_id out rather than sending an empty string.
      if (!outcome.ID.empty()) msg.string("tool_call_id", outcome.ID);
      msg.close();
    }
  } else if (!m.ToolUses.empty()) {
    ObjectWriter msg = next();
    msg.string("role", "assistant");
    // An assistant tool-call message with no text omits content rather than sending it empty.
    if (!m.Text.empty()) msg.string("content", m.Text);
    appendToolCalls(msg, m.ToolUses);
    msg.close();
  } else {
    // Any other message keeps its own role and always sends content, even when the text is empty.
    next().string("role", m.Role).string("content", m.Text).close();
  }
}

// The fields read from the first choice and the envelope.
struct OaiResponse {
  // Counts every decoded choice; Chat fails with "empty choices" while it is 0.
  size_t choices = 0;
  std::string text;
  std::string finish_reason;
  std::vector<ToolUse> tool_uses;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  // Set only for an error field that is present and not null. Chat then reports error_message,
  // which may be empty, instead of "unknown error".
  bool has_error = false;
  std::string error_message;
};

struct OaiChoice {
  std::string content;
  std::string finish_reason;
  std::vector<ToolUse> tool_uses;
};

Status decodeToolCall(const Json& value, const std::string& name, std::vector<ToolUse>& uses) {
  std::string id, type, fn_name, arguments;
  RecordDecoder function(name + ".function");
  function.field("name", &fn_name).field("arguments", &arguments);
  RecordDecoder call(name);
  call.field("id", &id)
      .field("type", &type)
      .field("function", [&](const Json& v, const std::string&) { return function.decode(v); });
  // A field of the wrong type fails the whole reply. For example, arguments sent as an object
  // instead of a string fail here.
  ZELKO_RETURN_IF_ERROR(call.decode(value));
  // Arguments that are not a JSON object (unparsable text, null, a list) are
  // dropped: the tool then reports its missing arguments to the model.
  std::optional<Json> input;
  if (Result<Json> parsed = parseJsonLenient(arguments); parsed && parsed->is_object()) {
    input = std::move(*parsed);
  }
  uses.push_back(ToolUse{std::move(id), std::move(fn_name), std::move(input)});
  return {};
}

Status decodeChoice(const Json& value, const std::string& name, OaiChoice& c) {
  // role and tool_call_id are decoded only so that their types are checked; their values are
  // discarded.
  std::string role, tool_call_id;
  RecordDecoder message(name + ".message");
  message.field("role", &role)
      .field("content", &c.content)
      .field("tool_calls",
             [&](const Json& v, const std::string& n) {
               // Each tool call is appended straight into the choice, in wire order.
               return decodeList(v, n, [&](const Json& e, const std::string& en) {
                 return decodeToolCall(e, en, c.tool_uses);
               });
             })
      .field("tool_call_id", &tool_call_id);
  RecordDecoder choice(name);
  choice.field("message", [&](const Json& v, const std::string&) { return message.decode(v); })
      .field("finish_reason", &c.finish_reason);
  return choice.decode(value);
}

Result<OaiResponse> decodeResponse(std::string_view body) {
  // A reply's text can hold what is not valid Unicode (a model that split a
  // character, a lone surrogate escape): that is read as U+FFFD, not as a
  // failed turn.
  ZELKO_ASSIGN_OR_RETURN(Json tree, parseJsonLenient(body));
  OaiResponse r;
  RecordDecoder usage("usage");
  usage.field("prompt_tokens", tokenCount(&r.prompt_tokens))
      .field("completion_tokens", tokenCount(&r.completion_tokens));
  RecordDecoder error("error");
  error.field("message", &r.error_message);

  RecordDecoder top("oaiResponse");
  top.field("choices",
            [&](const Json& v, const std::string& name) {
              // Every choice must decode; only the first one is used.
              return decodeList(v, name, [&](const Json& e, const std::string& n) -> Status {
                OaiChoice c;
                ZELKO_RETURN_IF_ERROR(decodeChoice(e, n, c));
                // The post-increment compares the count from before this choice, so only the first
                // choice is moved into r. Later choices still decode and add to the count.
                if (r.choices++ == 0) {
                  r.text = std::move(c.content);
                  r.finish_reason = std::move(c.finish_reason);
                  r.tool_uses = std::move(c.tool_uses);
                }
                return {};
              });
            })
      .field("usage", [&](const Json& v, const std::string&) { return usage.decode(v); })
      .field("error", [&](const Json& v, const std::string&) -> Status {
        // A null error field counts as no error, so has_error stays false.
        if (v.is_null()) return {};
        r.has_error = true;
        return error.decode(v);
      });
  // A decode failure returns here whatever the HTTP status; the header lists it as the "bad
  // response" error.
  ZELKO_RETURN_IF_ERROR(top.decode(tree));
  return r;
}

}  // namespace

OpenAICompat::OpenAICompat(config::OpenAIConfig cfg, std::unique_ptr<HttpClient> client,
                           RetryPolicy retry)
    : cfg_(std::move(cfg)),
      redact_(errorRedactor(cfg_.APIKey, cfg_.BaseURL)),
      client_(std::move(client)),
      retry_(std::move(retry)) {}

std::unique_ptr<OpenAICompat> OpenAICompat::New(config::OpenAIConfig cfg) {
  return std::make_unique<OpenAICompat>(
      std::move(cfg),
      HttpClient::New({.timeout = kOpenAICompatTimeout, .max_body_bytes = kMaxResponseBytes}));
}

std::string OpenAICompat::Name() const { return "openai-compat/" + cfg_.Model; }

std::string OpenAICompat::encodeRequest(std::string_view system,
                                        const std::vector<Message>& messages,
                                        const std::vector<ToolDef>& tools,
                                        int64_t max_tokens) const {
  std::string out;
  ObjectWriter req(out);
  req.string("model", cfg_.Model);
  std::string& list = req.key("messages");
  list += '[';
  if (!system.empty())
    ObjectWriter(list).string("role", "system").string("content", system).close();
  for (const Message& m : messages) appendMessages(list, m);
  list += ']';
  // 0 leaves max_tokens out of the body entirely.
  if (max_tokens != 0) req.number("max_tokens", max_tokens);
  if (!tools.empty()) {
    std::string& tool_list = req.key("tools");
    tool_list += '[';
    for (size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) tool_list += ',';
      ObjectWriter tool(tool_list);
      tool.string("type", "function");
      ObjectWriter(tool.key("function"))
          .string("name", tools[i].Name)
          .string("description", tools[i].Description)
          .json("parameters", tools[i].InputSchema)
          .close();
      tool.close();
    }
    tool_list += ']';
  }
  req.close();
  return out;
}

Result<Response> OpenAICompat::Chat(const Context& ctx, std::string_view system,
                                    const std::vector<Message>& messages,
                                    const std::vector<ToolDef>& tools, int64_t max_tokens) const {
  const std::string body = encodeRequest(system, messages, tools, max_tokens);
  // build only copies the body encoded above, so the conversation is encoded once however many
  // requests exchange builds.
  auto build = [&]() -> Result<HttpRequest> {
    HttpRequest request{.method = "POST",
                        .url = cfg_.BaseURL + "/chat/completions",
                        .headers = {{"content-type", "application/json"}},
                        .body = body};
    if (!cfg_.APIKey.empty())
      request.headers.emplace_back("authorization", "Bearer " + cfg_.APIKey);
    return request;
  };
  ZELKO_ASSIGN_OR_RETURN(auto reply, exchange<OaiResponse>("openai-compat", ctx, *client_, build,
                                                           retry_, redact_, decodeResponse));
  OaiResponse& r = reply.body;
  // Any status but 200 is an error even when the body decoded, another 2xx such as 202 included.
  // The server's message is used only when an error object was present.
  if (reply.status != 200) {
    return fail(statusError("openai-compat", reply.status,
                            r.has_error ? r.error_message : std::string("unknown error"), redact_));
  }
  // A 200 whose choices list is empty or absent has nothing to translate.
  if (r.choices == 0) return failf("openai-compat: empty choices");
  Response out{.Text = std::move(r.text),
               .ToolUses = std::move(r.tool_uses),
               .StopReason = std::move(r.finish_reason),
               .InputTokens = r.prompt_tokens,
               .OutputTokens = r.completion_tokens};
  // Servers disagree on the finish reason that goes with tool calls; the
  // kernel keys on one value.
  if (!out.ToolUses.empty()) out.StopReason = "tool_use";
  return out;
}

}  // namespace zelko::provider
