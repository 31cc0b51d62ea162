// The installed systemd unit, checked with systemd's own tools and against
// the installed configuration it must agree with.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "packaging/installed_tree.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

// The unit exactly as the package ships it.
class ServiceUnitTest : public SystemInstall {
 protected:
  void SetUp() override {
    SystemInstall::SetUp();
    if (HasFatalFailure()) return;
    unit_ = parseUnit(readFile(path(usrUnitPath())));
  }
  std::vector<std::string> values(const std::string& key) { return unit_[key]; }

  UnitSettings unit_;
};

// systemd-analyze verify resolves ExecStart and the man page of
// Documentation= on the running system, so it gets a tree installed under a
// real prefix, where those exist.
TEST(ServiceUnitVerifyTest, SystemdAnalyzeVerifyAcceptsTheUnitWithoutAComment) {
  testing::TempDir root;
  const std::string prefix = root.file("usr");
  auto r = installTree(prefix);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto verify = testing::runProgram(
      {"systemd-analyze", "verify", prefix + "/lib/systemd/system/zelko.service"},
      testing::withEnv({{"MANPATH", prefix + "/share/man"}}));
  EXPECT_EQ(verify.exit_code, 0);
  EXPECT_EQ(verify.out + verify.err, "");
}

TEST_F(ServiceUnitTest, SecurityExposureIsAtMostItsRecordedFigure) {
  auto security = testing::runProgram({"systemd-analyze", "security", "--offline=yes", "--no-pager",
                                       path(usrUnitPath())},
                                      {});
  ASSERT_EQ(security.exit_code, 0) << security.err;
  std::smatch m;
  static const std::regex kOverall(R"(Overall exposure level for zelko\.service: ([0-9.]+) (\w+))");
  ASSERT_TRUE(std::regex_search(security.out, m, kOverall)) << security.out;
  // 1.3 with this unit: each point above it means a setting was loosened.
  // Loosen one on purpose only with a reason, and record the new figure.
  EXPECT_LE(std::stod(m[1]), 1.3) << security.out;
  EXPECT_TRUE(m[2] == "OK" || m[2] == "SAFE" || m[2] == "PERFECT") << m[2];
}

TEST_F(ServiceUnitTest, RunsZelkoAsItsOwnUserWithTheInstalledConfiguration) {
  EXPECT_EQ(values("Service.ExecStart"), std::vector<std::string>{"/usr/bin/zelko run"});
  EXPECT_EQ(values("Service.User"), std::vector<std::string>{"zelko"});
  EXPECT_EQ(values("Service.Group"), std::vector<std::string>{"zelko"});
  auto env = values("Service.Environment");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env,
            (std::vector<std::string>{"HOME=/var/lib/zelko", "ZELKO_CONFIG=/etc/zelko/config.json"}));
  // Credentials come only from the root-only file, never from the unit,
  // which anyone may read.
  EXPECT_EQ(values("Service.EnvironmentFile"), std::vector<std::string>{"/etc/zelko/zelko.env"});
  EXPECT_TRUE(std::filesystem::exists(path("etc/zelko/zelko.env")));
  EXPECT_EQ(values("Install.WantedBy"), std::vector<std::string>{"multi-user.target"});
}

TEST_F(ServiceUnitTest, CarriesEveryHardeningSetting) {
  struct Setting {
    const char* key;
    const char* value;
  };
  const Setting kSettings[] = {
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"ProtectKernelTunables", "yes"},
      {"ProtectKernelModules", "yes"},
      {"ProtectControlGroups", "yes"},
      {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
      {"RestrictNamespaces", "yes"},
      {"LockPersonality", "yes"},
      {"SystemCallArchitectures", "native"},
      {"Restart", "on-failure"},
      {"RestartSec", "30s"},
      {"UMask", "0077"},
      {"CapabilityBoundingSet", ""},
      {"RestrictSUIDSGID", "yes"},
      {"ProtectKernelLogs", "yes"},
      {"ProtectClock", "yes"},
      {"ProtectHostname", "yes"},
      {"ProtectProc", "invisible"},
      {"PrivateUsers", "yes"},
      {"PrivateMounts", "yes"},
      {"RestrictRealtime", "yes"},
      {"KillMode", "mixed"},
  };
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(values(std::string("Service.") + s.key), std::vector<std::string>{s.value});
  }
  // The back-off ends in a start limit rather than a restart loop.
  EXPECT_EQ(values("Unit.StartLimitBurst"), std::vector<std::string>{"5"});
}

// The timespan in microseconds as systemd reads it.
int64_t timespanMicroseconds(const std::string& span) {
  auto r = testing::runProgram({"systemd-analyze", "timespan", span}, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  static const std::regex kMicros(R"(μs: ([0-9]+))");
  if (!std::regex_search(r.out, m, kMicros)) {
    ADD_FAILURE() << r.out;
    return -1;
  }
  return std::stoll(m[1]);
}

// zelko speaks the notification protocol: systemd waits for its READY=1,
// takes it only from the main process (not from the shell commands it
// runs), and restarts it when its poll loop stops saying it lives.
TEST_F(ServiceUnitTest, WaitsForReadinessAndWatchesThePollLoop) {
  EXPECT_EQ(values("Service.Type"), std::vector<std::string>{"notify"});
  EXPECT_EQ(values("Service.NotifyAccess"), std::vector<std::string>{"main"});
  EXPECT_EQ(values("Service.Restart"), std::vector<std::string>{"on-failure"});
  ASSERT_EQ(values("Service.WatchdogSec").size(), 1u);
  ASSERT_EQ(values("Service.TimeoutStartSec").size(), 1u);
  // A poll that gets no answer ends at the 70-second request limit, and
  // only then is the next sign of life due: a watchdog shorter than that
  // would kill a healthy daemon on a slow network. The start waits for
  // one such poll and one held 50 seconds.
  constexpr int64_t kRequestLimit = 70'000'000;
  constexpr int64_t kLongPoll = 50'000'000;
  EXPECT_GT(timespanMicroseconds(values("Service.WatchdogSec")[0]), 2 * kRequestLimit);
  EXPECT_GT(timespanMicroseconds(values("Service.TimeoutStartSec")[0]), kRequestLimit + kLongPoll);
}

TEST_F(ServiceUnitTest, SystemCallFilterLeavesLandlockToZelkoAndPtraceOut) {
  auto filter = values("Service.SystemCallFilter");
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_EQ(filter[0].rfind("@system-service ", 0), 0u) << filter[0];
  for (const char* call : {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
    EXPECT_NE(filter[0].find(call), std::string::npos) << call;
  }
  auto resolved = testing::runProgram({"systemd-analyze", "syscall-filter", "@system-service"}, {});
  ASSERT_EQ(resolved.exit_code, 0);
  EXPECT_EQ(resolved.out.find("ptrace"), std::string::npos);
}

TEST_F(ServiceUnitTest, WritablePathsAreExactlyTheConfiguredDataDirAndWorkspace) {
  auto config = nlohmann::json::parse(readFile(path("etc/zelko/config.json")));
  const std::string data_dir = config["data_dir"];
  const std::string workspace = config["agent"]["workspace_dir"];

  EXPECT_EQ(values("Service.ReadWritePaths"),
            std::vector<std::string>{data_dir + " " + workspace});
  // StateDirectory= names paths under /var/lib; systemd creates them with
  // the service's owner if they go missing, and they must be the same two.
  const std::string state_root = "/var/lib/";
  ASSERT_EQ(data_dir.rfind(state_root, 0), 0u);
  ASSERT_EQ(workspace.rfind(state_root, 0), 0u);
  EXPECT_EQ(values("Service.StateDirectory"),
            std::vector<std::string>{data_dir.substr(state_root.size()) + " " +
                                     workspace.substr(state_root.size())});
  EXPECT_EQ(values("Service.StateDirectoryMode"), std::vector<std::string>{"0700"});
  // HOME is their common parent, as in the defaults the file was made from.
  EXPECT_EQ(data_dir, "/var/lib/zelko/.zelko");
}

}  // namespace
}  // namespace zelko::packaging
