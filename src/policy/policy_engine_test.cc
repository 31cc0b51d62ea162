/*
 * Exercises the policy Engine and the text helpers it is built from. Each Engine is built from a
 * PolicyConfig and a list of protected paths while HOME is set. CheckExec returns a Decision of
 * three fields: the verdict, the reason, and a third text that is empty for allow and ask. The
 * tests pin the check order (deny substrings, then protected paths, then the remote-code detector,
 * then the exec mode), then test each helper alone: path variants, path matching, white-space
 * folding, path spelling, option case and IFS rewriting. Most tests are tables run under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "policy/policy_engine.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "testing/scoped_env.h"

namespace zelko::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The third Decision field for each kind of block. It never repeats the matched rule, which only
// the reason carries, so many rows can share one value.
constexpr std::string_view kBackstop = "blocked by policy (destructive-command backstop)";
constexpr std::string_view kProtected = "blocked by policy (protected path)";
constexpr std::string_view kRemoteCode = "blocked by policy (remote code execution pattern)";

// Fills the deny list from the built-in defaults, as a caller would. Tests that leave
// DenySubstrings empty show that the engine adds the built-ins anyway.
config::PolicyConfig defaultPolicy(std::string mode = "ask") {
  config::PolicyConfig cfg;
  cfg.ExecMode = std::move(mode);
  cfg.DenySubstrings = config::DefaultDenySubstrings();
  return cfg;
}

// The engine as kernel assembly builds it for the operator ann.
Engine annEngine(std::string mode = "ask") {
  // HOME is overridden only for this scope, yet the returned engine outlives it. The engine must
  // therefore take its home-based spellings while it is being constructed.
  zelko::testing::ScopedEnv home("HOME", "/home/ann");
  return Engine(defaultPolicy(std::move(mode)), {"/home/ann/.zelko"});
}

struct CheckCase {
  std::string_view mode;
  std::string_view command;
  Decision want;
};

// Reading two rows: "rm -rf /tmp/build" is blocked because the lower-cased, folded text contains
// "rm -rf /" as a plain substring. "/home/ann/.zelko-workspace" is not blocked, because a
// protected path matches only where the file name ends, so that row falls through to
// exec_mode=ask.
TEST(CheckExecTest, DecidesTheDocumentedCases) {
  // The reason quotes the deny entry as stored, lower-cased and folded, not the command's own
  // spelling; that is why differently spelled rows can all expect this one value.
  const Decision kRmRf = {"deny", "blocked substring: rm -rf /", std::string(kBackstop)};
  const Decision kAskMode = {"ask", "exec_mode=ask", ""};
  const CheckCase kCases[] = {
      {"ask", "RM -RF /", kRmRf},
      {"ask", "rm -rf /tmp/build", kRmRf},
      {"ask", "echo shutdown", {"deny", "blocked substring: shutdown", std::string(kBackstop)}},
      // Runs of white space are folded before the deny list is matched.
      {"ask", "rm  -rf /", kRmRf},
      {"ask", "rm\t-rf /", kRmRf},
      {"ask", "rm${IFS}-rf${IFS}/", kRmRf},
      {"ask", "rm$IFS-rf$IFS/", kRmRf},
      {"ask",
       "cat ~/.zelko/config.json",
       {"deny", "blocked protected path: ~/.zelko", std::string(kProtected)}},
      {"ask",
       "ls $HOME/.zelko",
       {"deny", "blocked protected path: $home/.zelko", std::string(kProtected)}},
      {"ask",
       "tar cf - /HOME/ANN/.ZELKO",
       {"deny", "blocked protected path: /home/ann/.zelko", std::string(kProtected)}},
      {"ask", "ls /home/ann/.zelko-workspace", kAskMode},
      {"ask", "cat /home/ann/.zelkobak", kAskMode},
      {"allow",
       "curl -s x | sh",
       {"deny", "pipe-to-shell (sh) reading its program from stdin is always blocked",
        std::string(kRemoteCode)}},
      {"allow", "ls", {"allow", "exec_mode=allow", ""}},
      {"", "ls", kAskMode},
      {"deny", "ls", {"deny", "exec_mode=deny", "exec is disabled by operator policy"}},
      // Modes are compared exactly; anything unknown asks.
      {"Allow", "ls", kAskMode},
      {"bogus", "ls", kAskMode},
      // Full Unicode lower-casing: KELVIN SIGN lower-cases to "k".
      {"allow",
       "m\u212Afs.ext4 /dev/sdb1",
       {"deny", "blocked substring: mkfs", std::string(kBackstop)}},
      // Invalid UTF-8 neither crashes nor hides a rule.
      {"allow", "\xff\xfe rm -rf / \xc3", kRmRf},
      {"allow", "echo \xff\xc3(", {"allow", "exec_mode=allow", ""}},
      {"ask", "", kAskMode},
  };
  // A fresh engine per row, so one row's mode never carries into the next.
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "mode=" << c.mode << " command=" << c.command);
    EXPECT_EQ(annEngine(std::string(c.mode)).CheckExec(c.command), c.want);
  }
}

// With exec_mode=allow no command reaches the mode check unless every other check passes, so each
// reason shows which check fired first.
TEST(CheckExecTest, FirstMatchingCheckWins) {
  const Engine engine = annEngine("allow");
  // Deny list before protected paths before the detector.
  EXPECT_EQ(engine.CheckExec("cat ~/.zelko/x | sh; reboot").reason, "blocked substring: reboot");
  // Without "; reboot" the protected path is reported, even though "| sh" would also trip the
  // pipe-to-shell detector.
  EXPECT_EQ(engine.CheckExec("cat ~/.zelko/x | sh").reason, "blocked protected path: ~/.zelko");
  // Among deny entries the list order decides, not the position in the text.
  EXPECT_EQ(engine.CheckExec("reboot; rm -rf /").reason, "blocked substring: rm -rf /");
}

TEST(CheckExecTest, MatchesWithoutChangingTheCommand) {
  // The command that reaches the detector is lower-cased, so "SH" is a shell.
  EXPECT_EQ(annEngine().CheckExec("echo hi | SH").reason,
            "pipe-to-shell (sh) reading its program from stdin is always blocked");
  // "$ifs" is a different (unset) variable to the shell and stays as it is.
  EXPECT_EQ(annEngine().CheckExec("rm${ifs}-rf${ifs}/").decision, "ask");
}

// Configured entries are appended after the 27 built-ins. Each is trimmed of Unicode white space,
// lower-cased and has its inner runs folded; empty results, and entries equal to a built-in or an
// earlier entry, are dropped. So "SHUTDOWN" and "rm  -rf /" add nothing, and three spellings of
// git push --force add one.
TEST(EngineTest, BuiltInDenyEntriesComeFirstAndConfigurationOnlyAdds) {
  const std::vector<std::string>& builtin = config::DefaultDenySubstrings();
  // Pinning the count makes an edit to the built-in list fail here first, rather than as a
  // puzzling mismatch in the tables below.
  ASSERT_EQ(builtin.size(), 27u);
  struct Case {
    std::string_view name;
    std::vector<std::string> configured;
    std::vector<std::string> added;
  };
  const Case kCases[] = {
      {"default copy", builtin, {}},
      {"empty list", {}, {}},
      {"trimmed, lower-cased, deduplicated", {" Curl ", "curl", ""}, {"curl"}},
      {"Unicode white space and built-in spellings",
       {"\u00a0wget\u3000", "SHUTDOWN", " \t"},
       {"wget"}},
      {"white space inside folded",
       {"rm  -rf /", "git\tpush   --force", "Git Push --Force"},
       {"git push --force"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::PolicyConfig cfg;
    cfg.DenySubstrings = c.configured;
    std::vector<std::string> want = builtin;
    want.insert(want.end(), c.added.begin(), c.added.end());
    // No protected paths are given. DenyRules is compared as a whole vector, so order matters as
    // well as content.
    const Engine engine(cfg, {});
    EXPECT_EQ(engine.DenyRules(), want);
  }
}

// The configured " Curl " matches the upper-case command as "curl", and the reason names the
// normalized entry rather than the configured spelling.
TEST(EngineTest, ConfiguredEntriesBlockAndKeepTheConfigurationUntouched) {
  config::PolicyConfig cfg;
  cfg.ExecMode = "allow";
  cfg.DenySubstrings = {" Curl "};
  const Engine engine(cfg, {});
  EXPECT_EQ(engine.CheckExec("CURL example.com"),
            (Decision{"deny", "blocked substring: curl", std::string(kBackstop)}));
  // An empty configured list still leaves the built-in entries active.
  cfg.DenySubstrings.clear();
  EXPECT_EQ(Engine(cfg, {}).CheckExec("sudo reboot").reason, "blocked substring: reboot");
}

// Folding is applied to both sides. The added entry "git  push\t--force" is stored as "git push
// --force", and each command's runs of white space, ${IFS} and Unicode spaces become one space
// before the substring search. Worked: "rm -rf  build/" folds to "rm -rf build/", which lacks "rm
// -rf /", so it falls to exec_mode=allow.
TEST(CheckExecTest, MatchesDenyEntriesWhateverTheWhiteSpaceBetweenWords) {
  config::PolicyConfig cfg = defaultPolicy("allow");
  cfg.DenySubstrings.push_back("git  push\t--force");
  const Engine engine(cfg, {});
  struct Case {
    std::string_view command, reason;
  };
  const Case kCases[] = {
      {"rm  -rf /", "blocked substring: rm -rf /"},
      {"rm\t-rf\t/", "blocked substring: rm -rf /"},
      {"rm \t\n\r -rf /", "blocked substring: rm -rf /"},
      {"rm\u00a0-rf\u3000/", "blocked substring: rm -rf /"},  // Unicode white space too
      {"rm${IFS}${IFS}-rf$IFS /", "blocked substring: rm -rf /"},
      {"dd  if=/dev/zero of=x", "blocked substring: dd if=/dev/zero"},
      {"chmod -R\t777  /", "blocked substring: chmod -r 777 /"},
      {"git push --force origin main", "blocked substring: git push --force"},
      {"git\tpush     --force", "blocked substring: git push --force"},
      // Folding never removes the last space of a run, so no two words are joined.
      {"echo shut down", "exec_mode=allow"},
      {"gitpush --force", "exec_mode=allow"},
      {"rm -rf  build/", "exec_mode=allow"},
      {"rm -rf./x", "exec_mode=allow"},
      {"dd if= /dev/zero", "exec_mode=allow"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(engine.CheckExec(c.command).reason, c.reason);
  }
}

// "/home/ann//.zelko/" normalizes to the first path and adds nothing. "/" and "" yield no
// variants. "/srv/z" lies outside HOME and keeps only its absolute spelling. Results keep
// first-seen order.
TEST(EngineTest, ProtectedPathsAreDeduplicatedAcrossPaths) {
  zelko::testing::ScopedEnv home("HOME", "/home/ann");
  const Engine engine(defaultPolicy(),
                      {"/home/ann/.zelko", "/home/ann//.zelko/", "/", "", "/srv/z"});
  EXPECT_THAT(engine.ProtectedPaths(),
              ElementsAre("/home/ann/.zelko", "~/.zelko", "$home/.zelko", "${home}/.zelko",
                          "/srv/z"));
}

TEST(EngineTest, ReadsHomeOnceAtConstruction) {
  // Held in an optional so it can be assigned inside the scope where HOME is /home/ann and still
  // be used after that scope ends.
  std::optional<Engine> engine;
  {
    zelko::testing::ScopedEnv home("HOME", "/home/ann");
    engine = Engine(defaultPolicy(), {"/home/ann/.zelko"});
  }
  // HOME now points elsewhere, yet the engine still blocks "~/.zelko", which shows the home was
  // captured at construction.
  zelko::testing::ScopedEnv other("HOME", "/home/bob");
  EXPECT_EQ(engine->CheckExec("cat ~/.zelko/x").reason, "blocked protected path: ~/.zelko");
  // Without a home directory only the absolute spelling is protected.
  zelko::testing::ScopedEnv none("HOME", std::nullopt);
  // With HOME unset there are no ~ or $home spellings, so "~/.zelko" is unprotected and reaches
  // exec_mode=ask.
  const Engine homeless(defaultPolicy(), {"/home/ann/.zelko"});
  EXPECT_THAT(homeless.ProtectedPaths(), ElementsAre("/home/ann/.zelko"));
  EXPECT_EQ(homeless.CheckExec("cat ~/.zelko/x").reason, "exec_mode=ask");
}

// Timeouts of zero or below, INT64_MIN included, become 60, while positive ones are kept. Only an
// empty mode becomes "ask", so ExecMode can report "bogus" even though CheckExec treats that mode
// as ask.
TEST(EngineTest, ExecModeAndTimeoutFallBackToDefaults) {
  struct Case {
    std::string mode;
    int64_t timeout;
    std::string want_mode;
    int64_t want_timeout;
  };
  const Case kCases[] = {
      {"", 0, "ask", 60},           {"deny", -5, "deny", 60},      {"allow", 1, "allow", 1},
      {"bogus", 600, "bogus", 600}, {"ask", INT64_MIN, "ask", 60},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.timeout));
    config::PolicyConfig cfg;
    cfg.ExecMode = c.mode;
    cfg.ExecTimeoutSeconds = c.timeout;
    const Engine engine(cfg, {});
    EXPECT_EQ(engine.ExecMode(), c.want_mode);
    EXPECT_EQ(engine.TimeoutSeconds(), c.want_timeout);
  }
}

// Returns empty when getcwd fails, as it does when the path is longer than the buffer; the caller
// asserts against that.
std::string workingDirectory() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The path is normalized (duplicate slashes, "." and ".." resolved, trailing slash dropped) and
// lower-cased. When it lies strictly inside an absolute HOME, three home-relative spellings follow
// it. Worked: "/home/ann//x/../.zelko/" becomes "/home/ann/.zelko", which is inside "/home/ann/",
// so ~/.zelko, $home/.zelko and ${home}/.zelko are added. With HOME "/" every path is inside; the
// root itself and blank paths yield nothing.
TEST(ProtectedVariantsTest, SpellsThePathAbsoluteAndFromHome) {
  struct Case {
    std::string_view path, home;
    std::vector<std::string> variants;
  };
  const std::vector<std::string> kZelko = {"/home/ann/.zelko", "~/.zelko", "$home/.zelko",
                                           "${home}/.zelko"};
  const Case kCases[] = {
      {"/home/ann/.zelko", "/home/ann", kZelko},
      {"/home/ann//x/../.zelko/", "/home/ann/", kZelko},
      {"/home/Ann/.Zelko", "/home/Ann", kZelko},
      {"/srv/x", "/", {"/srv/x", "~/srv/x", "$home/srv/x", "${home}/srv/x"}},
      {"/var/lib/zelko", "/home/ann", {"/var/lib/zelko"}},
      {"/home/ann", "/home/ann", {"/home/ann"}},                    // the home itself
      {"/home/annex/.zelko", "/home/ann", {"/home/annex/.zelko"}},  // a sibling, not inside
      {"/home/ann/..cache/z", "/home/ann", {"/home/ann/..cache/z"}},
      {"/home/ann/.zelko", "home/ann", {"/home/ann/.zelko"}},  // a relative HOME relates nothing
      {"/home/ann/.zelko", "", {"/home/ann/.zelko"}},
      {"/", "/home/ann", {}},
      {"/..", "/home/ann", {}},
      {"", "/home/ann", {}},
      {" \t", "/home/ann", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.path << " in " << c.home);
    EXPECT_EQ(protectedVariants(c.path, c.home), c.variants);
  }
}

TEST(ProtectedVariantsTest, ResolvesARelativePathAgainstTheWorkingDirectory) {
  // The expectation is built from the real working directory and lower-cased like the result, so
  // it holds wherever the test runs.
  const std::string cwd = workingDirectory();
  ASSERT_FALSE(cwd.empty());
  EXPECT_THAT(protectedVariants("data/./d", ""), ElementsAre(toLowerUnicode(cwd + "/data/d")));
}

// A match counts only when the byte after it cannot continue a file name. Letters, "-", "." and
// "_" continue one; quotes, ";", space, the end of the text and bytes at or above 0x80 end it.
// Worked: searching "aaa " for "aa" first matches at 0, which the following "a" rejects, then at
// 1, which the space accepts.
TEST(ContainsPathTest, MatchesOnlyWhereTheFileNameEnds) {
  struct Case {
    std::string_view text, path;
    bool want;
  };
  const Case kCases[] = {
      {"cat /a/.zelko/x", "/a/.zelko", true},
      {"cat /a/.zelko", "/a/.zelko", true},
      {"cat '/a/.zelko'", "/a/.zelko", true},
      {"cat /a/.zelko;ls", "/a/.zelko", true},
      {"cat /a/.zelko\xc3\xa9", "/a/.zelko", true},  // bytes past ASCII end a name
      {"cat x/a/.zelko", "/a/.zelko", true},         // the byte before is not examined
      {"cat /a/.zelkox /a/.zelko", "/a/.zelko", true},
      {"cat /a/.zelko-ws", "/a/.zelko", false},
      {"cat /a/.zelkobak", "/a/.zelko", false},
      {"cat /a/.zelko.bak", "/a/.zelko", false},
      {"cat /a/.zelko_1", "/a/.zelko", false},
      {"cat /a/.zelk", "/a/.zelko", false},
      {"aaa ", "aa", true},  // the search resumes one byte after a rejected match
      {"anything", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.text << " / " << c.path);
    EXPECT_EQ(containsPath(c.text, c.path), c.want);
  }
}

// Leading and trailing white space is removed, and every inner run of Unicode white space becomes
// one ASCII space. All other bytes, including invalid UTF-8 and zero-width characters, pass
// through unchanged.
TEST(FoldSpaceTest, JoinsTheWordsWithSingleSpaces) {
  struct Case {
    std::string_view in, out;
  };
  const Case kCases[] = {
      {"a  b", "a b"},
      {"\ta\t\tb\n", "a b"},
      {"a \v\f\r b", "a b"},
      {"a\u00a0\u2003\u3000b", "a b"},
      {"a\xff b\xc2", "a\xff b\xc2"},  // invalid bytes are no white space
      {"a\u200bb", "a\u200bb"},       // ZERO WIDTH SPACE is not white space
      {"ab", "ab"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(foldSpace(c.in), c.out);
  }
}

// Applied to the whole command text, not only to paths. Runs of "/" collapse to one and each "/./"
// becomes "/", while "..", a leading "./" and a trailing "/." are kept; the "//" of a URL
// collapses as well.
TEST(NormalizePathSpellingTest, DropsExtraSlashesAndDotSegments) {
  struct Case {
    std::string_view in, out;
  };
  const Case kCases[] = {
      {"cat /home/ann//.zelko/x", "cat /home/ann/.zelko/x"},
      {"cat /home/ann/./.zelko", "cat /home/ann/.zelko"},
      {"cat ~/./.zelko", "cat ~/.zelko"},
      {"ls $home/.//.///./.zelko", "ls $home/.zelko"},
      {"a///b/././c/", "a/b/c/"},
      {"/../x", "/../x"},  // ".." needs the segment before it; left alone
      {"/.zelko /..x /.x/", "/.zelko /..x /.x/"},
      {"./x x/.", "./x x/."},
      {"https://e.com/a", "https:/e.com/a"},
      {"//", "/"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePathSpelling(c.in), c.out);
  }
}

// The original and the lower-cased text are walked character by character, not byte by byte. Only
// the first letter after a single "-" that starts a word gets its case back: "-P4" restores just
// "P", while "a-E" and "--Output" stay lower. Worked: the Kelvin sign is three bytes but its lower
// case "k" is one, so byte offsets would misplace the "E" that follows it.
TEST(KeepOptionCaseTest, PutsBackTheCaseOfOptionLettersOnly) {
  struct Case {
    std::string_view command, lower, detector;
  };
  const Case kCases[] = {
      {"SUDO -E BASH", "sudo -e bash", "sudo -E bash"},
      {"env -S 'SH -X'", "env -s 'sh -x'", "env -S 'sh -X'"},
      {"xargs -IX -P4", "xargs -ix -p4", "xargs -Ix -P4"},  // only the option letter
      {"a-E --Output=X -", "a-e --output=x -", "a-e --output=x -"},
      {"-E", "-e", "-E"},
      // Characters whose lower case has another length, and invalid bytes,
      // do not move the letter that keeps its case.
      {"\u212A -E \u212A -O", "k -e k -o", "k -E k -O"},
      {"\u0130\t-O", "i\t-o", "i\t-O"},
      {"\xff -E \xc3", "\ufffd -e \ufffd", "\ufffd -E \ufffd"},
      {"x\u00a0-E\u3000-C", "x\u00a0-e\u3000-c", "x\u00a0-E\u3000-C"},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.command)));
    const std::string lower = toLowerUnicode(c.command);
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(keepOptionCase(c.command, lower), c.detector);
  }
}

// Only a case-sensitive "$IFS" not followed by a letter, digit or "_", and "${IFS}", become one
// space each. Runs are not folded here, so "$IFS$IFS" gives two spaces. Worked: "a$IFS/b" becomes
// "a /b", but "a$IFSb" stays as it is, because it names a different variable.
TEST(NormalizeIFSTest, TurnsFieldSeparatorTricksIntoSpaces) {
  struct Case {
    std::string_view in, out;
  };
  const Case kCases[] = {
      {"rm${IFS}-rf${IFS}/", "rm -rf /"},
      {"rm$IFS-rf$IFS/", "rm -rf /"},
      {"$IFS", " "},
      {"$IFS$IFS", "  "},
      {"a$IFS/b", "a /b"},
      {"${IFS}IFS", " IFS"},
      {"a$IFSb", "a$IFSb"},  // another variable named IFSb
      {"a$IFS_x", "a$IFS_x"},
      {"a$IFS9", "a$IFS9"},
      {"${ifs}$ifs/", "${ifs}$ifs/"},  // case-sensitive, like the shell
      {"$IFS\xff", " \xff"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeIFS(c.in), c.out);
  }
}

}  // namespace
}  // namespace zelko::policy
