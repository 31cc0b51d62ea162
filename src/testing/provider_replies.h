#pragma once

// Scripted provider answers for command tests that run the binary against a
// ScriptedServer: a text answer and an exec tool call, in each protocol.

#include <string>

#include "base/json.h"
#include "testing/scripted_server.h"

namespace zelko::testing {

inline Reply anthropicText(const std::string& text, int in = 12, int out = 7) {
  Json body = {{"content", Json::array({{{"type", "text"}, {"text", text}}})},
               {"stop_reason", "end_turn"},
               {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
  return Reply(200, body.dump());
}

inline Reply anthropicExec(const std::string& id, const std::string& command) {
  Json body = {{"content", Json::array({{{"type", "tool_use"},
                                         {"id", id},
                                         {"name", "exec"},
                                         {"input", {{"command", command}}}}})},
               {"stop_reason", "tool_use"},
               {"usage", {{"input_tokens", 20}, {"output_tokens", 9}}}};
  return Reply(200, body.dump());
}

inline Reply openaiText(const std::string& text) {
  Json body = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}},
                                         {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 4}}}};
  return Reply(200, body.dump());
}

inline Reply openaiExec(const std::string& id, const std::string& command) {
  Json args = {{"command", command}};
  Json call = {{"id", id},
               {"type", "function"},
               {"function", {{"name", "exec"}, {"arguments", args.dump()}}}};
  Json body = {{"choices", Json::array({{{"message", {{"role", "assistant"},
                                                      {"content", nullptr},
                                                      {"tool_calls", Json::array({call})}}},
                                         {"finish_reason", "tool_calls"}}})},
               {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 9}}}};
  return Reply(200, body.dump());
}

}  // namespace zelko::testing
