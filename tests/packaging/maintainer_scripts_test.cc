// The package's maintainer scripts, run by a real /bin/sh the way dpkg runs
// them, with every program they call replaced by a stub that records its
// arguments: installing the package for real would need root and change the
// machine. The stubs answer the two lookups (does the user exist, is there a
// statoverride) as each case says. Whether systemd is running is read from
// /run/systemd/system as the scripts do, so the systemctl steps are expected
// only where it exists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"
#include "packaging/recording_stubs.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

using Calls = std::vector<std::string>;

// What the host has, and what a stub should fail.
struct Host {
  bool user_exists = false;
  bool override_exists = false;
  std::string failing;  // names of stubs that exit 1, space-separated
};
// A host where an earlier version was installed and configured: the user
// exists, and so does the statoverride of the configuration.
const Host kInstalled{true, true, ""};

struct Outcome {
  int exit_code;
  Calls calls;  // "program|arg|arg...", in order
  std::string err;
};

class MaintainerScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string name : {"getent", "adduser", "install", "dpkg-statoverride",
                                   "deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
      std::string body = "case \" $STUB_FAIL \" in *\" " + name + " \"*) exit 1 ;; esac\n";
      // The two lookups answer as the host says.
      if (name == "getent") body += R"([ "$1" != passwd ] || [ -n "$STUB_USER_EXISTS" ] || exit 2)";
      if (name == "dpkg-statoverride") {
        body += R"([ "$1" != --list ] || [ -n "$STUB_OVERRIDE_EXISTS" ] || exit 1)";
      }
      stubs_.add(name, body);
    }
  }

  Outcome run(const std::string& script, const std::vector<std::string>& args, const Host& host) {
    stubs_.clearCalls();
    std::vector<std::string> argv{"/bin/sh", sourceDir() + "/packaging/debian/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only the stubs are on PATH.
    auto r = testing::runProgram(argv, testing::withEnv({
                                           {"PATH", stubs_.bin()},
                                           {"STUB_FAIL", host.failing},
                                           {"STUB_USER_EXISTS", host.user_exists ? "1" : ""},
                                           {"STUB_OVERRIDE_EXISTS", host.override_exists ? "1" : ""},
                                       }));
    return Outcome{r.exit_code, stubs_.calls(), r.err};
  }

  static bool systemdRunning() { return std::filesystem::is_directory("/run/systemd/system"); }

  // `base`, then `with_systemd` where systemd is running.
  static Calls expect(Calls base, const Calls& with_systemd) {
    if (systemdRunning()) base.insert(base.end(), with_systemd.begin(), with_systemd.end());
    return base;
  }

  testing::TempDir dir_;
  RecordingStubs stubs_{dir_};
};

TEST_F(MaintainerScriptTest, FirstInstallCreatesTheUserAndItsDirectoriesAndEnablesNothing) {
  Outcome o = run("postinst", {"configure"}, {});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.calls,
            expect({"getent|passwd|zelko",
                    "adduser|--quiet|--system|--group|--home|/var/lib/zelko|--shell|/usr/sbin/"
                    "nologin|--comment|zelko agent|zelko",
                    "install|-d|-o|zelko|-g|zelko|-m|0700|/var/lib/zelko|/var/lib/zelko/"
                    ".zelko|/var/lib/zelko/.zelko-workspace",
                    "dpkg-statoverride|--list|/etc/zelko/config.json",
                    "dpkg-statoverride|--update|--add|zelko|zelko|0600|/etc/zelko/config.json",
                    "deb-systemd-helper|update-state|zelko.service"},
                   // A first install starts nothing: the unit needs credentials first.
                   {"systemctl|--system|daemon-reload"}));
}

TEST_F(MaintainerScriptTest, UpgradeKeepsTheUserAndTheOperatorsOverrideAndRestartsARunningService) {
  Outcome o = run("postinst", {"configure", "0.1.0"}, kInstalled);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.calls,
            expect({"getent|passwd|zelko",
                    "install|-d|-o|zelko|-g|zelko|-m|0700|/var/lib/zelko|/var/lib/zelko/"
                    ".zelko|/var/lib/zelko/.zelko-workspace",
                    "dpkg-statoverride|--list|/etc/zelko/config.json",
                    "deb-systemd-helper|update-state|zelko.service"},
                   // try-restart leaves a stopped service stopped.
                   {"systemctl|--system|daemon-reload",
                    "deb-systemd-invoke|try-restart|zelko.service"}));
}

TEST_F(MaintainerScriptTest, PostinstFailsWhenTheUserCannotBeCreated) {
  // dpkg must see the failure: a package configured without its user would
  // leave a unit that cannot start.
  Outcome o = run("postinst", {"configure"}, Host{false, false, "adduser"});
  EXPECT_NE(o.exit_code, 0);
  ASSERT_FALSE(o.calls.empty());
  EXPECT_EQ(o.calls.back().rfind("adduser|", 0), 0u) << o.calls.back();
}

TEST_F(MaintainerScriptTest, RemovalStopsTheServiceAndPurgeForgetsTheUnitAndTheOverride) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    Calls want;
  };
  const Case kCases[] = {
      {"prerm", {"remove"}, expect({}, {"deb-systemd-invoke|stop|zelko.service"})},
      // An upgrade keeps the service running until postinst restarts it.
      {"prerm", {"upgrade", "0.3.0"}, {}},
      {"postrm", {"remove"}, expect({}, {"systemctl|--system|daemon-reload"})},
      // The user and /var/lib/zelko (the operator's sessions, memory and
      // workspace) are left alone.
      {"postrm",
       {"purge"},
       {"deb-systemd-helper|purge|zelko.service", "dpkg-statoverride|--list|/etc/zelko/config.json",
        "dpkg-statoverride|--remove|/etc/zelko/config.json"}},
      {"postrm", {"upgrade", "0.3.0"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script + " " + c.args[0]);
    Outcome o = run(c.script, c.args, kInstalled);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.calls, c.want);
  }
}

}  // namespace
}  // namespace zelko::packaging
