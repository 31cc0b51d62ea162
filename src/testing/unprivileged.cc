/*
 * Prefixes commands with setpriv so they run as uid and gid 65534, and hands directory trees to a
 * given owner.
 */
#include "testing/unprivileged.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace zelko::testing {

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

bool canRunAsNobody() { return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  const std::string id = std::to_string(kNobody);
  // For example, {"zelko","x"} becomes
  // {"/usr/bin/setpriv","--reuid=65534","--regid=65534","--clear-groups","zelko","x"}.
  argv.insert(argv.begin(), {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

void chownTree(const std::string& path, uid_t uid) {
  EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  // lchown changes symbolic links themselves rather than their targets.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

}  // namespace zelko::testing
