// Commands that need the configuration stop with a clear message when it
// cannot be loaded, and print schema notices but go on. `budget` stands in for
// every such command.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using namespace std::string_view_literals;

const char kHint[] =
    "run `zelko doctor` for details, or `zelko init` to create a starter config.\n";

// What stands at the configuration's path.
enum class Shape { kFile, kDirectory, kFifo };

struct BadConfig {
  const char* name;
  std::string_view content;  // of a file
  int mode;
  const char* error;  // the text after "config error: ", with PATH for the path
  Shape shape = Shape::kFile;
};

const BadConfig kBadConfigs[] = {
    {"not json", "provider = anthropic", 0600, "parse PATH: "},
    {"truncated", "{\"agent\": {", 0600, "parse PATH: "},
    {"top level array", "[1, 2]", 0600, "parse PATH: "},
    {"wrong type", "{\"agent\": {\"max_tool_turns\": \"eight\"}}", 0600,
     "parse PATH: json: cannot unmarshal string"},
    {"huge integer", "{\"agent\": {\"max_tool_turns\": 1e300}}", 0600,
     "parse PATH: json: cannot unmarshal number"},
    {"huge literal", "{\"agent\": {\"context_budget_tokens\": 99999999999999999999999}}", 0600,
     "parse PATH: json: cannot unmarshal number"},
    {"group readable", "{}", 0640, "config PATH has mode 0640: it holds credentials"},
    {"invalid", "{\"provider\": \"openai\"}", 0600,
     "provider must be anthropic or openai-compat, got \"openai\""},
    {"directory", "", 0700, "read PATH: is a directory", Shape::kDirectory},
    {"fifo", "", 0600, "open PATH: not a regular file", Shape::kFifo},
    // The text around a syntax error is often the key itself: only the place
    // and the kind of the error are shown.
    {"key broken by a newline", "{\"anthropic\": {\"api_key\": \"sk-ant-SECRET\nSECRET\"}}", 0600,
     "parse PATH: line 1, column 41: syntax error while parsing value - invalid string: control "
     "character U+000A (LF) must be escaped to \\u000A or \\n\n"},
    {"text after the document", "{} {\"SECRET\": 1}", 0600,
     "parse PATH: line 1, column 4: syntax error while parsing value - unexpected '{'; expected "
     "end "
     "of input\n"},
    {"text after a NUL byte", "{}\0{\"provider\": \"SECRET\"}"sv, 0600,
     "parse PATH: line 1, column 3: syntax error - unexpected NUL byte; expected end of input\n"},
};

std::string replacePath(std::string text, const std::string& path) {
  if (size_t at = text.find("PATH"); at != std::string::npos) text.replace(at, 4, path);
  return text;
}

TEST(MustLoadTest, BadConfigurationsEndWithStatusOneAndTheHint) {
  for (const BadConfig& c : kBadConfigs) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string path = home.file(".zelko/config.json");
    ::mkdir(home.file(".zelko").c_str(), 0700);
    switch (c.shape) {
      case Shape::kFile:
        home.write(".zelko/config.json", std::string(c.content), c.mode);
        break;
      case Shape::kDirectory:
        ::mkdir(path.c_str(), static_cast<mode_t>(c.mode));
        break;
      case Shape::kFifo:
        ::mkfifo(path.c_str(), static_cast<mode_t>(c.mode));
        break;
    }
    auto r = testing::runZelko({"budget"}, testing::withEnv({{"HOME", home.path()}}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "config error: " + replacePath(c.error, path);
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string("\n") + kHint)) << r.err;
    // One error line, then the hint: nothing else is printed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    if (c.shape == Shape::kFile) {
      EXPECT_EQ(home.read(".zelko/config.json"), c.content);
    }
  }
}

TEST(MustLoadTest, AConfigurationOverOneMebibyteIsRefusedNamingThePath) {
  testing::TempDir home;
  home.write(".zelko/config.json", "{}" + std::string(100 << 20, ' '));
  auto r = testing::runZelko({"budget"}, testing::withEnv({{"HOME", home.path()}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "config error: read " + home.file(".zelko/config.json") +
                       ": larger than 1 MiB, too large for a configuration file\n" + kHint);
}

TEST(MustLoadTest, NullFileReadsAsDefaults) {
  testing::TempDir home;
  home.write(".zelko/config.json", "null");
  auto r = testing::runZelko({"budget"}, testing::withEnv({{"HOME", home.path()}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(MustLoadTest, NewerSchemaGivesANoticeAndTheCommandGoesOn) {
  testing::TempDir home;
  const std::string content = R"({"schema_version": 2, "future_key": true})";
  home.write(".zelko/config.json", content);
  auto r = testing::runZelko({"budget"}, testing::withEnv({{"HOME", home.path()}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.err,
      "config notice: config declares schema v2 but this zelko understands up to v1; settings "
      "newer than v1 are ignored — upgrade zelko, or see docs/CONFIG-SCHEMA.md for the "
      "supported downgrade path\n");
  EXPECT_NE(r.out, "");
  // Loading never rewrites the file.
  EXPECT_EQ(home.read(".zelko/config.json"), content);
}

}  // namespace
}  // namespace zelko
