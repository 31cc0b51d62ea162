#pragma once

// What the packaging tests share: installing this build tree with the real
// `cmake --install`, listing what landed where with its mode, reading the
// systemd unit, and the command words of the usage text and the man page.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {

// Runs `cmake --install` on this build tree with the given prefix, and with
// DESTDIR set when `destdir` is not empty. Returns the run; callers assert
// on exit_code (its output says what went wrong).
testing::RunResult installTree(const std::string& prefix, const std::string& destdir = "");

// This tree installed the way the package lays it out: prefix /usr, staged
// in a temporary DESTDIR that goes away with the fixture.
class SystemInstall : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string path(const std::string& relative) const { return root_.file(relative); }

  testing::TempDir root_;
};

// Every entry below `root` (recursively, links not followed), keyed by its
// path relative to root ("usr/bin/zelko"), with its st_mode (type and
// permission bits).
std::map<std::string, mode_t> listTree(const std::string& root);

std::string readFile(const std::string& path);

// A systemd unit file as "Section.Key" -> the values of every assignment in
// file order (keys such as Environment= may repeat).
using UnitSettings = std::map<std::string, std::vector<std::string>>;
UnitSettings parseUnit(const std::string& text);

// The paragraphs of a Debian control-style (deb822) text, each as field name
// -> value; a value's continuation lines follow its first line after a
// "\n", without their leading space.
using Deb822Paragraph = std::map<std::string, std::string>;
std::vector<Deb822Paragraph> parseDeb822(const std::string& text);

// The command words of `zelko help`, in their order.
std::vector<std::string> usageCommandWords();
// The "--flag" words of the usage line of `migrate`.
std::set<std::string> usageMigrateFlags();

// The command words the man page documents: the first word of every item
// of its COMMANDS section, nested items (migrate's options) excluded.
std::vector<std::string> manCommandWords(const std::string& roff);
// The options documented under the man page's migrate item.
std::set<std::string> manMigrateFlags(const std::string& roff);

// Where a /usr install puts the unit, relative to the root: systemd's
// system unit directory as its pkg-config file names it.
std::string usrUnitPath();

// Build-tree paths.
std::string buildDir();
std::string sourceDir();

}  // namespace zelko::packaging
