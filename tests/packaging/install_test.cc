// `cmake --install` into a temporary DESTDIR: every file where a Debian
// system expects it, with modes that neither leak the credentials nor stop
// zelko from reading its configuration, and a second install that leaves the
// operator's files alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packaging/installed_tree.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

class SystemInstallTest : public SystemInstall {};

TEST_F(SystemInstallTest, EveryFileLandsWhereDebianExpectsItWithSaneModes) {
  struct Expected {
    std::string path;
    mode_t mode;
  };
  const Expected kFiles[] = {
      {"usr/bin/zelko", 0755},
      {"usr/share/man/man1/zelko.1.gz", 0644},
      {"usr/share/bash-completion/completions/zelko", 0644},
      {"usr/share/zsh/vendor-completions/_zelko", 0644},
      {"usr/share/doc/zelko/README.md", 0644},
      {"usr/share/doc/zelko/CONFIG-SCHEMA.md", 0644},
      {"usr/share/doc/zelko/copyright", 0644},
      {"usr/share/doc/zelko/changelog.gz", 0644},
      {"usr/share/lintian/overrides/zelko", 0644},
      {usrUnitPath(), 0644},
      // Credentials: the configuration may hold them, the environment file
      // does; neither is for anyone but its owner.
      {"etc/zelko/config.json", 0600},
      {"etc/zelko/zelko.env", 0600},
  };
  std::map<std::string, mode_t> want;
  for (const Expected& f : kFiles) want[f.path] = f.mode;

  std::map<std::string, mode_t> got;
  for (const auto& [relative, mode] : listTree(root_.path())) {
    if (S_ISDIR(mode)) {
      // Directories must be traversable by everyone, writable only by root.
      EXPECT_EQ(mode & 07777, 0755u) << relative;
    } else {
      EXPECT_TRUE(S_ISREG(mode)) << relative << " is not a regular file";
      got[relative] = mode & 07777;
    }
  }
  EXPECT_EQ(got, want);
}

TEST_F(SystemInstallTest, InstalledBinaryReadsTheInstalledConfiguration) {
  auto version = testing::runProgram({path("usr/bin/zelko"), "version"}, {});
  EXPECT_EQ(version.out, std::string("zelko v") + ZELKO_VERSION + "\n");

  // `sessions` loads and validates the configuration before it lists
  // anything: status 0 means this zelko accepts the file as installed,
  // mode included. The service's data directory need not exist here.
  testing::TempDir home;
  auto sessions = testing::runProgram(
      {path("usr/bin/zelko"), "sessions"},
      testing::withEnv({{"HOME", home.path()}, {"ZELKO_CONFIG", path("etc/zelko/config.json")}}));
  EXPECT_EQ(sessions.exit_code, 0) << sessions.err;
  EXPECT_EQ(sessions.err.find("config error"), std::string::npos) << sessions.err;
}

TEST_F(SystemInstallTest, ConfigurationKeepsItsStateInTheServiceUsersHome) {
  auto config = nlohmann::json::parse(readFile(path("etc/zelko/config.json")));
  EXPECT_EQ(config["data_dir"], "/var/lib/zelko/.zelko");
  EXPECT_EQ(config["agent"]["workspace_dir"], "/var/lib/zelko/.zelko-workspace");
  // No credential is ever shipped in the file.
  EXPECT_EQ(config["anthropic"]["api_key"], "");
  EXPECT_EQ(config["openai_compat"]["api_key"], "");
  EXPECT_EQ(config["telegram"]["bot_token"], "");
}

TEST_F(SystemInstallTest, CredentialsTemplateSetsNothing) {
  // Every line is a comment until the operator fills one in: an installed
  // but unconfigured service must not start with a made-up key.
  std::istringstream in(readFile(path("etc/zelko/zelko.env")));
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << line;
  }
}

TEST_F(SystemInstallTest, InstallingAgainKeepsTheOperatorsFilesAndRenewsTheRest) {
  testing::TempDir scratch;
  const std::string config = path("etc/zelko/config.json");
  const std::string env = path("etc/zelko/zelko.env");
  const std::string edited_config = R"({"provider": "openai-compat"})";
  const std::string edited_env = "ZELKO_ANTHROPIC_API_KEY=sk-ant-operator\n";
  scratch.write("config", edited_config);
  scratch.write("env", edited_env);
  std::filesystem::copy_file(scratch.file("config"), config,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(scratch.file("env"), env,
                             std::filesystem::copy_options::overwrite_existing);
  // A damaged manual page stands for anything the install owns.
  const std::string man = path("usr/share/man/man1/zelko.1.gz");
  std::filesystem::resize_file(man, 0);

  auto r = installTree("/usr", root_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_EQ(readFile(config), edited_config);
  EXPECT_EQ(readFile(env), edited_env);
  EXPECT_GT(std::filesystem::file_size(man), 0u);
}

TEST(PrefixInstallTest, AnotherPrefixKeepsEverythingUnderItAndTheUnitPointsThere) {
  testing::TempDir root;
  const std::string prefix = root.file("opt/zelko");
  auto r = installTree(prefix);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  for (const auto& [relative, mode] : listTree(root.path())) {
    const std::string full = root.file(relative);
    EXPECT_TRUE(full.rfind(prefix, 0) == 0 || prefix.rfind(full, 0) == 0) << full;
  }
  UnitSettings unit = parseUnit(readFile(prefix + "/lib/systemd/system/zelko.service"));
  EXPECT_EQ(unit["Service.ExecStart"], std::vector<std::string>{prefix + "/bin/zelko run"});
  EXPECT_EQ(unit["Service.EnvironmentFile"],
            std::vector<std::string>{prefix + "/etc/zelko/zelko.env"});
  auto& environment = unit["Service.Environment"];
  EXPECT_NE(std::find(environment.begin(), environment.end(),
                      "ZELKO_CONFIG=" + prefix + "/etc/zelko/config.json"),
            environment.end());
  EXPECT_TRUE(std::filesystem::exists(prefix + "/etc/zelko/config.json"));
}

}  // namespace
}  // namespace zelko::packaging
