// The shell completions, run by the real shells. bash: the completion
// function called the way readline calls it (the words of the line in
// COMP_WORDS, split at ":" as readline splits them, the cursor's word in
// COMP_CWORD, the line in COMP_LINE, the candidates back in COMPREPLY), and
// real readline on a pseudo-terminal for what lands on the line. zsh: an
// interactive zsh on a pseudo-terminal whose compadd records what the
// completion offers. Session names come from the built zelko, found on PATH
// as `zelko`, with a temporary HOME.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"
#include "testing/pty_session.h"
#include "testing/temp_dir.h"

namespace zelko::packaging {
namespace {

using Words = std::vector<std::string>;

// The sessions every fixture home holds, and a log whose file name is no
// session name (replay could not reach it by that name).
const Words kSessions = {"cli:local", "telegram:-100123", "telegram:42"};

// COMP_WORDS as readline builds it from the words typed: each ":" (a word
// break character) is a word of its own, so "telegram:4" is "telegram", ":",
// "4", and "telegram:" ends with ":".
Words readlineWords(const Words& typed) {
  Words out;
  for (const std::string& word : typed) {
    if (word.empty()) {
      out.push_back(word);
      continue;
    }
    size_t i = 0;
    while (i < word.size()) {
      const bool colon = word[i] == ':';
      size_t j = i;
      while (j < word.size() && (word[j] == ':') == colon) ++j;
      out.push_back(word.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

std::string joined(const Words& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What migrate may be pointed at, and what it must not offer.
    dir_.write("work/docs dir/x", "");
    dir_.write("work/data/x", "");
    dir_.write("work/dfile", "");
    // A directory named like a command word.
    dir_.write("work/run/x", "");
    for (const std::string& name : kSessions) {
      dir_.write("home/.zelko/sessions/" + name + ".jsonl", "");
    }
    dir_.write("home/.zelko/sessions/not a session.jsonl", "");
    std::filesystem::create_directories(home("bin"));
    std::filesystem::create_symlink(testing::zelkoBinary(), home("bin/zelko"));
  }

  std::string home(const std::string& relative = "") const {
    return dir_.file("home") + (relative.empty() ? "" : "/" + relative);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home()}, {"PATH", home("bin") + ":/usr/bin:/bin"}};
  }

  // Completes the last word of `typed` (the line up to the cursor split at
  // white space, "zelko" first) in the work directory; returns the
  // candidates, sorted.
  Words complete(const Words& typed, std::map<std::string, std::string> extra_env = {}) const {
    const Words words = readlineWords(typed);
    const std::string line = joined(typed);
    std::string script = "source \"$1\" || exit 9\nCOMP_WORDS=(";
    for (size_t i = 0; i < words.size(); ++i) script += " \"${" + std::to_string(i + 2) + "}\"";
    script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE=" + "'" + line +
              "'\nCOMP_POINT=" + std::to_string(line.size()) +
              "\n_zelko\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> argv{"bash", "--norc", "--noprofile",   "-c",
                                  script, "bash",   ZELKO_COMPLETION};
    argv.insert(argv.end(), words.begin(), words.end());
    std::map<std::string, std::string> environment = env();
    for (auto& [name, value] : extra_env) environment[name] = value;
    testing::RunOptions options = testing::withEnv(environment);
    options.cwd = dir_.file("work");
    auto r = testing::runProgram(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Words candidates;
    std::istringstream in(r.out);
    for (std::string candidate; std::getline(in, candidate);) {
      if (!candidate.empty()) candidates.push_back(candidate);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
  }

  testing::TempDir dir_;
};

TEST_F(CompletionTest, CompletesCommandWordsMigrateFlagsAndSources) {
  struct Case {
    Words line;
    Words want;
  };
  const Case kCases[] = {
      {{"zelko", "ve"}, {"verify", "version"}},
      {{"zelko", "r"}, {"replay", "run"}},
      {{"zelko", "x"}, {}},
      {{"zelko", "migrate", "--"}, {"--dry-run", "--force", "--from"}},
      {{"zelko", "migrate", "--d"}, {"--dry-run"}},
      {{"zelko", "migrate", "--from", ""}, {"auto", "hermes", "openclaw"}},
      {{"zelko", "migrate", "-from", "o"}, {"openclaw"}},
      {{"zelko", "migrate", "old", "--dry-run", "--f"}, {"--force", "--from"}},
      // Directories only, spaces kept inside one candidate.
      {{"zelko", "migrate", "d"}, {"data", "docs dir"}},
      {{"zelko", "migrate", "--force", ""}, {"data", "docs dir", "run"}},
      // The other commands take no completable argument.
      {{"zelko", "version", ""}, {}},
      {{"zelko", "sessions", ""}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.line));
    EXPECT_EQ(complete(c.line), c.want);
  }
}

TEST_F(CompletionTest, CompletesTheSessionNamesThatZelkoLists) {
  struct Case {
    Words line;
    Words want;
  };
  const Case kCases[] = {
      {{"zelko", "replay", ""}, kSessions},
      {{"zelko", "replay", "tel"}, {"telegram:-100123", "telegram:42"}},
      {{"zelko", "replay", "x"}, {}},
      // Readline replaces only what follows the word's last ":", so that is
      // all a candidate holds once the word has one.
      {{"zelko", "replay", "telegram:"}, {"-100123", "42"}},
      {{"zelko", "replay", "telegram:4"}, {"42"}},
      {{"zelko", "replay", "cli:local"}, {"local"}},
      // replay reads one session; verify any number.
      {{"zelko", "replay", "cli:local", ""}, {}},
      {{"zelko", "verify", ""}, kSessions},
      {{"zelko", "verify", "cli:local", "telegram:-"}, {"-100123"}},
      // The command word as typed, with its "~/" not yet expanded.
      {{"~/bin/zelko", "replay", "c"}, {"cli:local"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.line));
    EXPECT_EQ(complete(c.line), c.want);
  }
}

TEST_F(CompletionTest, SessionNamesFollowTheConfigurationZelkoLoads) {
  // ZELKO_CONFIG names a configuration whose data directory is elsewhere:
  // its sessions are the ones replay would read, not those of ~/.zelko.
  const std::string data = dir_.file("elsewhere/data");
  dir_.write("elsewhere/data/sessions/telegram:7.jsonl", "");
  dir_.write("elsewhere/config.json", R"({"data_dir": ")" + data + R"("})", 0600);
  EXPECT_EQ(
      complete({"zelko", "replay", ""}, {{"ZELKO_CONFIG", dir_.file("elsewhere/config.json")}}),
      Words{"telegram:7"});
  // A configuration zelko refuses offers nothing, and says nothing.
  dir_.write("broken.json", "{", 0600);
  EXPECT_EQ(complete({"zelko", "verify", ""}, {{"ZELKO_CONFIG", dir_.file("broken.json")}}),
            Words{});
}

TEST_F(CompletionTest, OffersExactlyTheCommandWordsOfTheUsageText) {
  Words usage = usageCommandWords();
  std::sort(usage.begin(), usage.end());
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(complete({"zelko", ""}), usage);
}

TEST_F(CompletionTest, OffersExactlyTheMigrateFlagsOfTheUsageText) {
  std::set<std::string> usage = usageMigrateFlags();
  auto offered = complete({"zelko", "migrate", "-"});
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), usage);
}

TEST(CompletionRegistrationTest, RegistersTheFunctionForZelko) {
  auto r = testing::runProgram({"bash", "--norc", "--noprofile", "-c",
                                "source \"$1\" && complete -p zelko", "bash", ZELKO_COMPLETION},
                               {});
  EXPECT_EQ(r.out, "complete -F _zelko zelko\n") << r.err;
}

// Each command runs once its line is typed, and prints a marker that only
// its output holds (the echo of the line shows the arithmetic unexpanded),
// so waiting for the marker waits for everything typed before it.
class Marker {
 public:
  std::string command() { return "echo END$((" + std::to_string(++n_) + "+1000))"; }
  std::string text() const { return "END" + std::to_string(n_ + 1000); }

 private:
  int n_ = 0;
};

TEST_F(CompletionTest, ReadlinePutsTheCompletedSessionNameOnTheLine) {
  testing::PtySession bash({"/bin/bash", "--norc", "--noprofile", "-i"},
                           {{"HOME", home()},
                            {"PATH", home("bin") + ":/usr/bin:/bin"},
                            {"TERM", "dumb"},
                            {"HISTFILE", "/dev/null"}});
  Marker marker;
  bash.type("PS1='$ '; source " + std::string(ZELKO_COMPLETION) + "; " + marker.command() + "\n");
  ASSERT_TRUE(bash.waitFor(marker.text())) << bash.output();

  struct Case {
    std::string typed;
    std::string line;  // the line after Tab, one <word> each
  };
  const Case kCases[] = {
      {"zelko replay cli:l", "<zelko><replay><cli:local>"},
      // Two names: their common part, and the ":" stays.
      {"zelko replay te", "<zelko><replay><telegram:>"},
      {"zelko replay telegram:4", "<zelko><replay><telegram:42>"},
      {"zelko verify cli:local telegram:-", "<zelko><verify><cli:local><telegram:-100123>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    // Tab, then Ctrl-A and a printf in front of what the line became.
    bash.type(c.typed + "\t\x01printf '<%s>' \x05; " + marker.command() + "\n");
    ASSERT_TRUE(bash.waitFor(marker.text())) << bash.output();
    const std::string& out = bash.output();
    const size_t end = out.rfind(marker.text());
    const size_t start = out.rfind('\n', end) + 1;
    EXPECT_EQ(out.substr(start, end - start), c.line);
  }
}

// An interactive zsh with the completion on its function path and compsys
// loaded. compadd records what each completion offers in a file (calls that
// only filter or store matches are passed through untouched).
class ZshCompletion {
 public:
  ZshCompletion(const testing::TempDir& dir, std::map<std::string, std::string> env)
      : capture_(dir.file("zsh-offered")), zsh_({"/usr/bin/zsh", "-f", "-i"}, withZsh(env)) {
    dir.write("zsh-functions/_zelko", readFile(ZELKO_ZSH_COMPLETION), 0644);
    zsh_.type("PS1='%% '; cd " + dir.file("work") + "; fpath=(" + dir.file("zsh-functions") +
              " $fpath); autoload -Uz compinit; compinit -u -D\n");
    zsh_.type(R"(compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"
  (( $#hits )) && print -rl -- $hits >>$ZELKO_TEST_OFFERED
  builtin compadd "$@"
}
)");
    // Tab completes, then says so below the line with a count of its own, so
    // the test waits for each completion to end before it types on: keys that
    // arrive while a completion runs can cut it short.
    zsh_.type(R"(zelko-test-complete() { zle expand-or-complete; zle -M "TAB-DONE-$(( ++zelko_tabs ))."; }
zle -N zelko-test-complete; bindkey '^I' zelko-test-complete
)");
    zsh_.type(marker_.command() + "\n");
    ready_ = zsh_.waitFor(marker_.text());
  }

  bool ready() const { return ready_; }
  const std::string& output() const { return zsh_.output(); }

  // Types `line`, presses Tab, clears the line; returns what was offered.
  std::set<std::string> offered(const std::string& line) {
    std::filesystem::remove(capture_);
    zsh_.type(line + "\t");
    EXPECT_TRUE(zsh_.waitFor("TAB-DONE-" + std::to_string(++tabs_) + ".")) << zsh_.output();
    zsh_.type("\x15" + marker_.command() + "\n");
    EXPECT_TRUE(zsh_.waitFor(marker_.text())) << zsh_.output();
    std::set<std::string> words;
    if (!std::filesystem::exists(capture_)) return words;
    std::istringstream in(readFile(capture_));
    for (std::string word; std::getline(in, word);) words.insert(word);
    return words;
  }

 private:
  std::map<std::string, std::string> withZsh(std::map<std::string, std::string> env) const {
    env["ZELKO_TEST_OFFERED"] = capture_;
    env["TERM"] = "xterm";
    return env;
  }

  std::string capture_;
  Marker marker_;
  testing::PtySession zsh_;
  bool ready_ = false;
  int tabs_ = 0;
};

class ZshCompletionTest : public CompletionTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/zsh")) {
      GTEST_SKIP() << "zsh is not installed (scripts/install-deps --test installs it)";
    }
    CompletionTest::SetUp();
  }
};

TEST_F(ZshCompletionTest, CompletesCommandsMigrateAndSessionNames) {
  ZshCompletion zsh(dir_, env());
  ASSERT_TRUE(zsh.ready()) << zsh.output();
  using Set = std::set<std::string>;
  const Set all_sessions(kSessions.begin(), kSessions.end());
  struct Case {
    std::string line;
    Set want;
  };
  const Case kCases[] = {
      {"zelko ve", {"verify", "version"}},
      {"zelko migrate --", {"--dry-run", "--force", "--from"}},
      {"zelko migrate --from ", {"auto", "hermes", "openclaw"}},
      // Directories as they go on the line: the space quoted.
      {"zelko migrate --force d", {"data", "docs\\ dir"}},
      {"zelko replay ", all_sessions},
      {"zelko replay telegram:", {"telegram:-100123", "telegram:42"}},
      {"zelko replay cli:local ", {}},
      {"zelko verify cli:local t", {"telegram:-100123", "telegram:42"}},
      {"zelko sessions ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zsh.offered(c.line), c.want);
  }
}

TEST_F(ZshCompletionTest, OffersExactlyTheCommandWordsOfTheUsageText) {
  ZshCompletion zsh(dir_, env());
  ASSERT_TRUE(zsh.ready()) << zsh.output();
  Words usage = usageCommandWords();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(zsh.offered("zelko "), std::set<std::string>(usage.begin(), usage.end()));
}

TEST_F(ZshCompletionTest, SessionNamesFollowTheConfigurationZelkoLoads) {
  const std::string data = dir_.file("elsewhere/data");
  dir_.write("elsewhere/data/sessions/telegram:7.jsonl", "");
  dir_.write("elsewhere/config.json", R"({"data_dir": ")" + data + R"("})", 0600);
  auto environment = env();
  environment["ZELKO_CONFIG"] = dir_.file("elsewhere/config.json");
  ZshCompletion zsh(dir_, environment);
  ASSERT_TRUE(zsh.ready()) << zsh.output();
  EXPECT_EQ(zsh.offered("zelko replay "), std::set<std::string>{"telegram:7"});
}

}  // namespace
}  // namespace zelko::packaging
