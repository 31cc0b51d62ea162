// The readers and key rules of the import, on bytes given directly.

#include "migrate/scavenged.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zelko::migrate {
namespace {

TEST(ClassifyTest, TheFirstRuleThatAppliesPicksTheReader) {
  struct Case {
    std::string_view name;
    Reader want;
  };
  // The extension is what follows the last dot, so "notes.env.json" is JSON and "x.yaml.env" is
  // .env; ".envrc" has neither the extension ".env" nor the ".env." prefix, and "my-memory.md"
  // fails because memory names must start with "memory".
  const Case kCases[] = {
      {"openclaw.json", Reader::kJSON},
      {"CONFIG.JSON", Reader::kJSON},
      {"memory.json", Reader::kJSON},  // the extension rule comes first
      {"notes.env.json", Reader::kJSON},
      {".env", Reader::kEnv},
      {".ENV", Reader::kEnv},
      {".env.local", Reader::kEnv},
      {"prod.env", Reader::kEnv},
      {"x.yaml.env", Reader::kEnv},
      {".envrc", Reader::kNone},
      {"env", Reader::kNone},
      {"config.yaml", Reader::kYAMLish},
      {"Config.YML", Reader::kYAMLish},
      {"MEMORY.md", Reader::kMemory},
      {"USER.md", Reader::kMemory},
      {"memory-2025-01-02.md", Reader::kMemory},
      {"Memory.MD", Reader::kMemory},
      {"memo.md", Reader::kNone},
      {"my-memory.md", Reader::kNone},
      {"memory.txt", Reader::kNone},
      {"AGENTS.md", Reader::kPrompt},
      {"agent.md", Reader::kPrompt},
      {"Persona.md", Reader::kPrompt},
      {"system.md", Reader::kPrompt},
      {"prompt.md", Reader::kPrompt},
      {"instructions.md", Reader::kPrompt},
      {"SYSTEM_PROMPT.txt", Reader::kPrompt},
      {"system_prompt.md", Reader::kNone},
      {"README.md", Reader::kNone},
      {"package-lock", Reader::kNone},
      {"", Reader::kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // classify lower-cases the name first, so upper-case variants land on the same rules.
    EXPECT_EQ(classify(c.name), c.want);
  }
}

TEST(ReadEnvTest, ParsesAssignmentsTheWayShellFilesWriteThem) {
  Scavenged s;
  // "export " is stripped only with its space, so "exportFOO" keeps its name; SPACED loses blanks,
  // "\r" and quotes; URL splits at its first "="; MANY_QUOTES loses every quote at both ends,
  // leaving x; the indented "#" line is a comment once trimmed.
  s.readEnv(
      "# a comment\n"
      "\n"
      "export MODEL_NAME=\"gpt-4o\"\n"
      "  SPACED  =  'quoted value'  \r\n"
      "URL=http://h/x?a=b\n"
      "NO_EQUALS_SIGN\n"
      "EMPTY=\n"
      "MANY_QUOTES=\"'\"x\"'\"\n"
      "exportFOO=1\n"
      "   # indented comment=1\n"
      "LAST=no newline at the end");
  const std::map<std::string, std::string> want = {
      {"MODEL_NAME", "gpt-4o"},       {"SPACED", "quoted value"}, {"URL", "http://h/x?a=b"},
      {"EMPTY", ""},                  {"MANY_QUOTES", "x"},       {"exportFOO", "1"},
      {"LAST", "no newline at the end"},
  };
  EXPECT_EQ(s.env, want);
  // Settings go under folded keys, so MODEL_NAME becomes "modelname", while env keeps the name as
  // written.
  EXPECT_EQ(s.kv.at("modelname"), "gpt-4o");
  EXPECT_EQ(s.kv.at("spaced"), "quoted value");
  // An empty value is still stored; only a line without "=" gives nothing.
  EXPECT_EQ(s.kv.at("empty"), "");
  EXPECT_FALSE(s.kv.contains("noequalssign"));
}

TEST(ReadEnvTest, ALaterFileReplacesTheVariableButNotTheSetting) {
  Scavenged s;
  s.readEnv("export MODEL_NAME=\"first\"\n");
  s.readEnv("MODEL_NAME=second\n");
  // The env assignment replaces the earlier value, but store keeps the first value under a key.
  EXPECT_EQ(s.env.at("MODEL_NAME"), "second");
  EXPECT_EQ(s.kv.at("modelname"), "first");
}

TEST(ReadYAMLishTest, TakesTopLevelScalarLinesOnly) {
  Scavenged s;
  // "---" and "- list" start with "-"; "llm:" has no value; Base-URL splits at its first colon, so
  // the URL's own colons stay in the value; "__" folds to an empty key and is dropped.
  s.readYAMLish(
      "---\n"
      "model: gpt-x\n"
      "llm:\n"
      "  model: other\n"
      "\tprovider: tabbed\n"
      "- list: item\n"
      "# comment: x\n"
      "Base-URL: http://localhost:11434/v1\r\n"
      "persona: \"Be brief.\"\n"
      "__: nothing under an empty key\n"
      "no colon here\n"
      "allowed_chat_ids: 1, 2\n");
  EXPECT_EQ(s.kv.at("model"), "gpt-x");
  EXPECT_EQ(s.kv.at("baseurl"), "http://localhost:11434/v1");
  EXPECT_EQ(s.kv.at("persona"), "Be brief.");
  // Flow lists are not parsed; the value is the raw text.
  EXPECT_EQ(s.kv.at("allowedchatids"), "1, 2");
  EXPECT_FALSE(s.kv.contains("llm"));  // a key that opens a block has no value
  EXPECT_FALSE(s.kv.contains("provider"));
  EXPECT_FALSE(s.kv.contains("list"));
  EXPECT_FALSE(s.kv.contains(""));
  EXPECT_EQ(s.kv.size(), 4u);
  // The YAML-like reader fills kv only.
  EXPECT_TRUE(s.env.empty());
}

TEST(ReadJSONTest, FlattensNestedObjectsUnderTheMembersOwnNames) {
  Scavenged s;
  // agents, defaults and model are objects, so only "primary" at the bottom is stored; "profiles"
  // is stored whole and its object element queued, while "plain" and the nested list are not
  // looked into.
  s.readJSON(R"({
    "agents": {"defaults": {"model": {"primary": "anthropic/claude-x"}}},
    "channels": {"telegram": {"allowedChatIds": [1, 2], "botToken": "t"}},
    "gateway": {"port": 18789, "auth": null, "enabled": true},
    "profiles": [{"baseUrl": "http://a"}, "plain", [{"deep": 1}]]
  })");
  EXPECT_EQ(s.kv.at("primary"), "anthropic/claude-x");
  EXPECT_EQ(s.kv.at("allowedchatids"), Json::parse("[1, 2]"));
  EXPECT_EQ(s.kv.at("bottoken"), "t");
  EXPECT_EQ(s.kv.at("port"), 18789);
  EXPECT_TRUE(s.kv.at("auth").is_null());
  EXPECT_EQ(s.kv.at("enabled"), true);
  // A list is stored whole, and the objects in it are flattened too (not
  // those inside a nested list).
  EXPECT_EQ(s.kv.at("profiles").size(), 3u);
  EXPECT_EQ(s.kv.at("baseurl"), "http://a");
  EXPECT_FALSE(s.kv.contains("deep"));
  // Objects themselves are never values.
  for (const auto& [key, value] : s.kv) EXPECT_FALSE(value.is_object()) << key;
  EXPECT_FALSE(s.kv.contains("agents"));
  EXPECT_FALSE(s.kv.contains("model"));
}

TEST(ReadJSONTest, TopLevelValueWinsOverANestedOneAndTheFirstFileOverLaterOnes) {
  Scavenged s;
  // Breadth first, the top-level "model" is stored before the object under "a" is opened, so
  // "deep" loses; the second file's "model" meets a key already taken.
  s.readJSON(R"({"a": {"b": {"model": "deep"}}, "model": "top"})");
  s.readJSON(R"({"model": "second file", "provider": "second file"})");
  EXPECT_EQ(s.kv.at("model"), "top");
  EXPECT_EQ(s.kv.at("provider"), "second file");
}

TEST(ReadJSONTest, OnlyAnObjectAtTheTopContributes) {
  // Arrays, scalars, empty or unterminated text, invalid UTF-8 and trailing text all leave kv
  // empty.
  for (std::string_view text : {R"([{"model": "x"}])", R"("model")", "42", "null", "",
                                R"({"model": "x")", "{\"model\": \"\xff\"}",
                                R"({"model": "x"} trailing)"}) {
    SCOPED_TRACE(text);
    Scavenged s;
    s.readJSON(text);
    EXPECT_TRUE(s.kv.empty());
  }
}

TEST(ReadJSONTest, RefusesHostileNestingAndTakesDeepButSaneNesting) {
  Scavenged hostile;
  std::string deep_arrays = R"({"model": "x", "a": )" + std::string(10000, '[') +
                            std::string(10000, ']') + "}";
  // The whole document is refused, so even "model", which comes before the deep arrays, is lost.
  hostile.readJSON(deep_arrays);
  EXPECT_TRUE(hostile.kv.empty());

  // 900 nested objects stay under the parser's bound; the member at the
  // bottom is still found.
  std::string deep_objects;
  for (int i = 0; i < 900; ++i) deep_objects += "{\"o\": ";
  deep_objects += R"({"model": "bottom"})";
  deep_objects += std::string(900, '}');
  Scavenged sane;
  sane.readJSON(deep_objects);
  EXPECT_EQ(sane.kv.at("model"), "bottom");
}

TEST(ScavengedTest, WantedKeysLimitWhatIsKept) {
  Scavenged s;
  s.wanted = KeySet{"model", "baseurl"};
  s.wanted_env = KeySet{"MODEL"};
  // "model" and base_url, folded to "baseurl", survive; "noise" and "other" are read but dropped.
  s.readJSON(R"({"model": "m", "noise": 1, "x": {"base_url": "u", "other": 2}})");
  // MODEL folds to "model", already holding "m", so kv keeps "m"; NOISE is outside both filters.
  s.readEnv("NOISE=1\nMODEL=later\n");
  // baseUrl folds to "baseurl", already taken by "u".
  s.readYAMLish("baseUrl: later\nmore: noise\n");
  EXPECT_EQ(s.kv.size(), 2u);
  EXPECT_EQ(s.kv.at("model"), "m");
  EXPECT_EQ(s.kv.at("baseurl"), "u");
  // Variables are filtered by their names as written.
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"MODEL", "later"}}));
}

TEST(ReadMemoryTest, JoinsTrimmedFilesUnderHeaderLines) {
  Scavenged s;
  s.readMemory("MEMORY.md", "\n  - likes tea\n\n");
  // A whitespace-only file adds neither text nor header, and the "\n\n" separator appears only
  // once something precedes it.
  s.readMemory("empty.md", " \n\t\n");
  s.readMemory("USER.md", "Name: Ana\n");
  EXPECT_EQ(s.memory,
            "<!-- imported from MEMORY.md -->\n- likes tea\n\n"
            "<!-- imported from USER.md -->\nName: Ana");
  // Under the cap every byte is kept, so count and length agree.
  EXPECT_EQ(s.memory_bytes, s.memory.size());
}

TEST(ReadMemoryTest, KeepsTheFirstMebibyteAndCountsTheRest) {
  Scavenged s;
  const std::string block(400 * 1024, 'm');
  // With a 34-byte header each piece is 409,634 bytes plus a 2-byte separator after the first: the
  // first two total 819,270, the third is cut at 229,306 to reach 1,048,576, and the fourth only
  // raises memory_bytes to 1,638,542.
  for (int i = 0; i < 4; ++i) s.readMemory("memory" + std::to_string(i) + ".md", block);
  const size_t header = std::string("<!-- imported from memory0.md -->\n").size();
  EXPECT_EQ(s.memory_bytes, 4 * (header + block.size()) + 3 * 2);
  EXPECT_EQ(s.memory.size(), Scavenged::kMaxMemoryKept);
  EXPECT_TRUE(s.memory.starts_with("<!-- imported from memory0.md -->\nmmm"));
}

TEST(ReadPromptTest, TheFirstNonEmptyPromptWins) {
  Scavenged s;
  // A whitespace-only prompt does not claim the slot, so Persona.md is taken, trimmed, and
  // system.md is then ignored.
  s.readPrompt("AGENTS.md", "   \n");
  s.readPrompt("Persona.md", "\n  You are terse.  \n");
  s.readPrompt("system.md", "You are verbose.");
  EXPECT_EQ(s.prompt, "You are terse.");
  EXPECT_EQ(s.promptSrc, "Persona.md");
}

}  // namespace
}  // namespace zelko::migrate
