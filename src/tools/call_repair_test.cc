#include "tools/call_repair.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace zelko::tools {
namespace {

TEST(CallKeyFoldingTest, KeepsOnlyLowerCaseLettersAndDigits) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"Run_Shell", "runshell"},
      {"run-shell", "runshell"},
      {"RUNSHELL", "runshell"},
      {"functions.exec", "functionsexec"},
      {"file path", "filepath"},
      {"Command_Line", "commandline"},
      {"Read2File", "read2file"},
      // Letters outside a-z are dropped after lower-casing...
      {"\u00C4rger", "rger"},
      // ...but full Unicode lower-casing runs first: KELVIN SIGN becomes "k".
      {"ta\u212Aenote", "takenote"},
      {"", ""},
      {"__--..", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(foldKey(c.in), c.want);
  }
}

struct CallCase {
  std::string_view name;
  std::optional<std::string_view> input;  // JSON text; nullopt for no input
  std::string_view want_name;
  std::string_view want_input;  // JSON text
  bool want_changed;
};

TEST(NormalizeCallTest, RepairsNamesAndArguments) {
  const CallCase kCases[] = {
      // Tool names.
      {"Exec", R"({"cmd":"ls"})", "exec", R"({"command":"ls"})", true},
      {"exec", R"({"cmd":"ls"})", "exec", R"({"command":"ls"})", true},
      {"exec", R"({"command":"ls","cmd":"rm x"})", "exec", R"({"command":"ls","cmd":"rm x"})",
       false},
      {"run_shell", R"({"command":"ls"})", "exec", R"({"command":"ls"})", true},
      {"Terminal", R"({"command":"ls"})", "exec", R"({"command":"ls"})", true},
      {"execute-command", R"({"command":"ls"})", "exec", R"({"command":"ls"})", true},
      {"EXEC", R"({"command":"ls"})", "exec", R"({"command":"ls"})", true},
      {"Take_Note", R"({"note":"n"})", "remember", R"({"note":"n"})", true},
      {"cat", R"({"path":"a"})", "read_file", R"({"path":"a"})", true},
      {"putFile", R"({"path":"a","content":"c"})", "write_file", R"({"path":"a","content":"c"})",
       true},
      // An unknown name stays exactly as sent and gets no argument repair.
      {"functions.exec", R"({"cmd":"ls"})", "functions.exec", R"({"cmd":"ls"})", false},
      {"Functions.Exec", std::nullopt, "Functions.Exec", "{}", false},
      // Argument aliases, after normalisation of the key.
      {"write_file", R"({"file_path":"f","text":"t"})", "write_file",
       R"({"path":"f","content":"t"})", true},
      {"write_file", R"({"File-Name":"f","file_content":"t"})", "write_file",
       R"({"path":"f","content":"t"})", true},
      {"exec", R"({"command_line":"ls"})", "exec", R"({"command":"ls"})", true},
      {"read_file", R"({"input":"a.txt"})", "read_file", R"({"path":"a.txt"})", true},
      {"remember", R"({"Fact":"sky is blue"})", "remember", R"({"note":"sky is blue"})", true},
      // Of two aliases of one argument the smaller key wins; the other stays.
      {"exec", R"({"shell":"b","cmd":"a"})", "exec", R"({"command":"a","shell":"b"})", true},
      {"exec", R"({"script":"s","bash":"b"})", "exec", R"({"command":"b","script":"s"})", true},
      // The sole scalar of a single-argument tool becomes its argument.
      {"read_file", R"({"whatever":"a.txt"})", "read_file", R"({"path":"a.txt"})", true},
      {"exec", R"({"Command":"ls"})", "exec", R"({"command":"ls"})", true},
      {"exec", R"({"n":5})", "exec", R"({"command":5})", true},
      {"remember", R"({"flag":true})", "remember", R"({"note":true})", true},
      {"read_file", R"({"x":"a.txt","y":null,"z":[1],"o":{}})", "read_file",
       R"({"path":"a.txt","y":null,"z":[1],"o":{}})", true},
      // Two scalars, or none, leave the call alone.
      {"read_file", R"({"a":"x","b":"y"})", "read_file", R"({"a":"x","b":"y"})", false},
      {"read_file", R"({"a":"x","b":2})", "read_file", R"({"a":"x","b":2})", false},
      {"read_file", R"({"a":null})", "read_file", R"({"a":null})", false},
      // write_file has no primary argument, and "Path"/"Content" are no aliases.
      {"write_file", R"({"Path":"f","Content":"c"})", "write_file", R"({"Path":"f","Content":"c"})",
       false},
      {"write_file", R"({"only":"x"})", "write_file", R"({"only":"x"})", false},
      // The canonical key present keeps the alias where it is.
      {"read_file", R"({"path":"a","file":"b"})", "read_file", R"({"path":"a","file":"b"})", false},
      // Absent input, or one that is not an object, is an empty object.
      {"remember", std::nullopt, "remember", "{}", false},
      {"exec", R"(["ls"])", "exec", "{}", false},
      {"exec", R"("ls")", "exec", "{}", false},
  };
  for (const CallCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.input.value_or("(none)")));
    std::optional<Json> input;
    if (c.input) input = Json::parse(*c.input);
    const std::optional<Json> before = input;
    NormalizedCall got = normalizeCall(c.name, input);
    EXPECT_EQ(got.name, c.want_name);
    EXPECT_EQ(got.input, Json::parse(c.want_input)) << got.input.dump();
    EXPECT_EQ(got.changed, c.want_changed);
    EXPECT_EQ(input, before) << "the model's input was modified";
  }
}

TEST(SoleScalarTest, CountsStringsNumbersAndBooleansOnly) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> key;
  };
  const Case kCases[] = {
      {R"({})", std::nullopt},
      {R"({"a":"x"})", "a"},
      {R"({"a":1.5})", "a"},
      {R"({"a":false})", "a"},
      {R"({"a":null,"b":[],"c":{},"d":"x"})", "d"},
      {R"({"a":null})", std::nullopt},
      {R"({"a":"x","b":"y"})", std::nullopt},
      {R"({"a":"x","b":0})", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = soleScalar(Json::parse(c.input));
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (got) {
      EXPECT_EQ(got->key, *c.key);
    }
  }
}

}  // namespace
}  // namespace zelko::tools
