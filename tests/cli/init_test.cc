// `zelko init`: the starter configuration, written once with safe modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "base/files.h"
#include "testing/file_mode.h"
#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko {
namespace {

using testing::fileMode;
using testing::runZelko;

std::string expectedWrote(const std::string& path) {
  return "wrote starter config: " + path +
         " (mode 0600)\n"
         "next steps:\n"
         "  1. export ZELKO_ANTHROPIC_API_KEY=sk-ant-...   (or edit the config)\n"
         "  2. zelko doctor\n"
         "  3. zelko chat\n";
}

TEST(InitTest, WritesTheStarterConfigUnderHomeWithPrivateModes) {
  testing::TempDir home;
  auto r = runZelko({"init"}, testing::withEnv({{"HOME", home.path()}}));
  const std::string path = home.path() + "/.zelko/config.json";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expectedWrote(path));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(home.path() + "/.zelko"), 0700u);

  std::string content = home.read(".zelko/config.json");
  EXPECT_TRUE(content.starts_with("{\n  \"schema_version\": 1,\n  \"provider\": \"anthropic\","))
      << content;
  EXPECT_NE(content.back(), '\n');
  EXPECT_NE(content.find("\"allowed_chat_ids\": null"), std::string::npos);
  // Defaults only: the environment is applied at load time, never stored.
  EXPECT_NE(content.find("\"api_key\": \"\""), std::string::npos);
}

TEST(InitTest, SecondRunLeavesTheFileUntouched) {
  testing::TempDir home;
  const std::string path = home.path() + "/.zelko/config.json";
  ASSERT_EQ(runZelko({"init"}, testing::withEnv({{"HOME", home.path()}})).exit_code, 0);
  home.write(".zelko/config.json", "{\"provider\": \"edited by hand\"}", 0644);

  auto r = runZelko({"init"},
                    testing::withEnv({{"HOME", home.path()}, {"ZELKO_ANTHROPIC_API_KEY", "k"}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "config already exists at " + path + "\n");
  EXPECT_EQ(home.read(".zelko/config.json"), "{\"provider\": \"edited by hand\"}");
  EXPECT_EQ(fileMode(path), 0644u);
}

TEST(InitTest, AnythingAtThePathCountsAsExisting) {
  testing::TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/cfgdir").c_str(), 0755), 0);
  auto r = runZelko({"init"}, testing::withEnv({{"HOME", home.path()},
                                                {"ZELKO_CONFIG", home.path() + "/cfgdir"}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "config already exists at " + home.path() + "/cfgdir\n");
}

TEST(InitTest, CreatesMissingDirectoriesOfZelkoConfig) {
  testing::TempDir home;
  const std::string path = home.path() + "/not/yet/there/zelko.json";
  auto r = runZelko({"init"}, testing::withEnv({{"HOME", home.path()}, {"ZELKO_CONFIG", path}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expectedWrote(path));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(home.path() + "/not/yet/there"), 0700u);
  EXPECT_EQ(fileMode(home.path() + "/not"), 0700u);
  EXPECT_FALSE(pathExists(home.path() + "/.zelko"));
}

TEST(InitTest, EmptyZelkoConfigMeansTheDefaultPath) {
  testing::TempDir home;
  auto r = runZelko({"init"}, testing::withEnv({{"HOME", home.path()}, {"ZELKO_CONFIG", ""}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(pathExists(home.path() + "/.zelko/config.json"));
}

TEST(InitTest, AnUnwritableLocationIsAFatalLogLine) {
  testing::TempDir home;
  home.write("blocker", "a file where a directory should be");
  auto r = runZelko({"init"},
                    testing::withEnv({{"HOME", home.path()},
                                      {"ZELKO_CONFIG", home.path() + "/blocker/config.json"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*blocker.*\n)")))
      << r.err;
}

}  // namespace
}  // namespace zelko
