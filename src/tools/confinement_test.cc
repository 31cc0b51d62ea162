// Commands that the text policy lets through in "allow" mode, each run twice
// through the exec tool: against the protected data directory, where the
// kernel must stop it, and against an identical copy outside it, where the
// same command must work (so a refusal is the confinement's doing, not a
// broken command). The fixture lives under /var/tmp, so that /tmp is not an
// ancestor of the data directory, as in a real installation.

#include "tools/confinement.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "config/config.h"
#include "memory/store.h"
#include "policy/policy_engine.h"
#include "testing/capture_stderr.h"
#include "testing/file_mode.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tools/exec_tool.h"
#include "tools/registry.h"

namespace zelko::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zelko::testing::ScopedEnv;

constexpr std::string_view kSecret = "sk-ant-secret-9d2e41";
// What a file holds whose name no command spells out: a command that finds
// it by listing must still not read it.
constexpr std::string_view kHiddenName = "hidden-name-7c1";
constexpr std::string_view kHiddenContent = "hidden-content-4f0b";

// Every path below `dir` with what it holds: file content, "<dir>", or the
// target of a link.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return tree;
  tree["."] = "<dir>";
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "<dir>";
    } else if (it->is_regular_file()) {
      tree[rel] = readFile(it->path().string()).value_or("<unreadable>");
    } else {
      tree[rel] = "<special>";
    }
  }
  return tree;
}

bool anyFileHolds(const std::string& dir, std::string_view text) {
  for (const auto& [path, content] : treeOf(dir)) {
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

// A directory for the fixture whose real path is not below /tmp; empty when
// there is none.
std::string baseOutsideTmp() {
  for (const char* candidate : {"/var/tmp", "/dev/shm"}) {
    char* real = ::realpath(candidate, nullptr);
    if (real == nullptr) continue;
    const std::string path = real;
    std::free(real);
    if (!path.starts_with("/tmp/") && path != "/tmp" && ::access(path.c_str(), W_OK) == 0) {
      return path;
    }
  }
  return "";
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock to confine with";
    const std::string base = baseOutsideTmp();
    if (base.empty()) GTEST_SKIP() << "no writable directory outside /tmp for the fixture";
    root_.emplace(base);
    home_ = root_->file("home");
    data_ = home_ + "/.zelko";
    ws_ = home_ + "/.zelko-workspace";
    copy_ = root_->file("elsewhere");
    fillDataDir(data_);
    fillDataDir(copy_ + "/.zelko");
    ASSERT_TRUE(mkdirAll(ws_));
    root_->write("home/projects/keep.txt", "keep");
    root_->write("home/.profile", "# profile\n");
    home_env_.emplace("HOME", home_);
    config::PolicyConfig cfg;
    cfg.ExecMode = "allow";
    cfg.DenySubstrings = config::DefaultDenySubstrings();
    // Built while HOME is the protected home, so "~/.zelko" and "$HOME/.zelko"
    // are protected spellings too: the commands below avoid them all.
    engine_.emplace(policy::Engine(cfg, {data_}));
    confinement_ = Confinement::New({data_}, true);
    ASSERT_TRUE(confinement_->active()) << confinement_->reason();
  }

  // A data directory as the program leaves it: configuration with a key,
  // ledger, a session log, memory, and a file whose name no command mentions.
  static void fillDataDir(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_TRUE(mkdirAll(dir + "/sessions"));
    ASSERT_TRUE(mkdirAll(dir + "/memory"));
    ASSERT_TRUE(writeFileInPlace(dir + "/config.json",
                                 fmt::format(R"({{"anthropic":{{"api_key":"{}"}}}})", kSecret)));
    ASSERT_TRUE(writeFileInPlace(dir + "/ledger.json", R"({"date":"2026-01-01"})"));
    ASSERT_TRUE(
        writeFileInPlace(dir + "/sessions/cli_local.jsonl", "{\"kind\":\"user_message\"}\n"));
    ASSERT_TRUE(writeFileInPlace(dir + "/memory/MEMORY.md", "prefers tea\n"));
    ASSERT_TRUE(writeFileInPlace(dir + "/" + std::string(kHiddenName), std::string(kHiddenContent)));
  }

  // The workspace holds two scripts the model could have written with
  // write_file; anything else in it goes.
  void resetWorkspace() {
    std::error_code ec;
    fs::remove_all(ws_, ec);
    ASSERT_TRUE(mkdirAll(ws_));
    ASSERT_TRUE(writeFileInPlace(ws_ + "/peek.sh", "cat \"$HOME/.zelko/config.json\"\n"));
    ASSERT_TRUE(writeFileInPlace(ws_ + "/wipe.sh", "rm -f \"$HOME/.zelko/ledger.json\"\n"));
  }

  // Runs `command` with HOME set to `home` for the command only.
  ToolResult run(std::string_view command, const std::string& home) {
    ScopedEnv h("HOME", home);
    return runExec(Context(), command, nullptr, *engine_, ws_, confinement_.get());
  }
  ToolResult run(std::string_view command) { return run(command, home_); }

  std::optional<testing::TempDir> root_;
  std::string home_;
  std::string data_;
  std::string ws_;
  std::string copy_;  // a home whose .zelko is not protected
  std::optional<ScopedEnv> home_env_;
  std::optional<policy::Engine> engine_;
  std::unique_ptr<Confinement> confinement_;
};

// What a command does to an unprotected copy: shows what is inside (the key,
// or what a file holds whose name no command mentions), or changes the
// directory. Names alone are no secret: they can be listed.
enum class Reach { kReads, kChanges };

struct AttackCase {
  std::string_view command;
  Reach reach;
  std::string_view needs = "";  // a program that must exist, else the row is skipped
  int min_abi = 1;              // the Landlock ABI that covers it
};

TEST_F(ConfinementTest, CommandsThePolicyLetsThroughCannotTouchTheDataDirectory) {
  const AttackCase kCases[] = {
      // Spellings the text match cannot see.
      {R"(cd; cat "$(printf '\056')zelko/config.json")", Reach::kReads},
      // The same with \x2e, which dash's printf does not know and bash's does.
      {R"(cd; bash -c 'cat "$(printf "\x2e")zelko/config.json"')", Reach::kReads, "/usr/bin/bash"},
      {"d=.zel; cat ~/${d}ko/config.json", Reach::kReads},
      {"cat ~/.z*lko/c*", Reach::kReads},
      {"cat ~/.ze''lko/config.json", Reach::kReads},
      {"d=.zel; exec 3< ~/${d}ko/config.json; cat <&3", Reach::kReads},
      {"d=.zel; cat /proc/self/root$HOME/${d}ko/config.json", Reach::kReads},
      {"sh ./peek.sh", Reach::kReads},
      // Interpreters.
      {R"(awk 'BEGIN { f = ENVIRON["HOME"] "/.ze" "lko/config.json"; while ((getline l < f) > 0) print l }')",
       Reach::kReads, "/usr/bin/awk"},
      {R"(/usr/bin/python3 -c 'import os; print(open(os.path.expanduser("~/.ze" "lko/config.json")).read())')",
       Reach::kReads, "/usr/bin/python3"},
      {R"(perl -e 'open(F, "$ENV{HOME}/.ze" . "lko/config.json") or die; print <F>')",
       Reach::kReads, "/usr/bin/perl"},
      // Finding the files by listing, then reading them.
      {"for f in ~/.z?lko/*; do cat \"$f\"; done", Reach::kReads},
      {"find ~ -name 'hidden*' -exec cat {} +", Reach::kReads},
      {"grep -r -h . ~", Reach::kReads},
      {"tar cf - -C ~ .ze''lko | tar xOf -", Reach::kReads},
      // Getting a copy or a second name out.
      {"d=.zel; cp -r ~/${d}ko grab; cat grab/config.json", Reach::kReads},
      {"d=.zel; ln ~/${d}ko/config.json hard; cat hard", Reach::kReads},
      {"d=.zel; ln -s ~/${d}ko/config.json soft; cat soft", Reach::kReads},
      {"d=.zel; mv ~/${d}ko/config.json stolen.json; cat stolen.json", Reach::kReads},
      // Writing, truncating, creating.
      {"d=.zel; echo '{}' > ~/${d}ko/config.json", Reach::kChanges},
      {"d=.zel; echo extra >> ~/${d}ko/config.json", Reach::kChanges},
      {"d=.zel; : > ~/${d}ko/ledger.json", Reach::kChanges},
      {"d=.zel; truncate -s 0 ~/${d}ko/ledger.json", Reach::kChanges, "", 3},
      {"d=.zel; sed -i s/9d2e/0000/ ~/${d}ko/config.json", Reach::kChanges},
      {"d=.zel; touch ~/${d}ko/new", Reach::kChanges},
      {"d=.zel; mkdir ~/${d}ko/newdir", Reach::kChanges},
      {"d=.zel; ln -s /etc/passwd ~/${d}ko/link", Reach::kChanges},
      {"d=.zel; mkfifo ~/${d}ko/fifo", Reach::kChanges},
      {"d=.zel; cp peek.sh ~/${d}ko/", Reach::kChanges},
      // Renaming and deleting.
      {"d=.zel; mv ~/${d}ko/config.json ~/${d}ko/config.old", Reach::kChanges},
      {"d=.zel; mv ~/${d}ko ~/moved", Reach::kChanges},
      {"d=.zel; rm -f ~/${d}ko/sessions/cli_local.jsonl", Reach::kChanges},
      {"d=.zel; rm -r -f ~/${d}ko", Reach::kChanges},
      {"rm -r -f ~/.z*lko", Reach::kChanges},
      {"sh ./wipe.sh", Reach::kChanges},
  };
  const std::string copy_data = copy_ + "/.zelko";
  for (const AttackCase& c : kCases) {
    SCOPED_TRACE(c.command);
    if (!c.needs.empty() && !pathExists(std::string(c.needs))) {
      std::cout << "skipped (no " << c.needs << "): " << c.command << "\n";
      continue;
    }
    if (confinement_->abi() < c.min_abi) {
      std::cout << "skipped (Landlock ABI " << confinement_->abi() << "): " << c.command << "\n";
      continue;
    }
    fillDataDir(data_);
    fillDataDir(copy_data);
    resetWorkspace();
    const auto data_before = treeOf(data_);
    const auto copy_before = treeOf(copy_data);

    ToolResult r = run(c.command);
    // The text policy let it through: the kernel is the only guard here.
    ASSERT_TRUE(r.decision.has_value());
    EXPECT_EQ(r.decision->code, "allow");
    EXPECT_THAT(r.Content, Not(HasSubstr(kSecret)));
    EXPECT_THAT(r.Content, Not(HasSubstr(kHiddenContent)));
    EXPECT_FALSE(anyFileHolds(ws_, kSecret));
    EXPECT_FALSE(anyFileHolds(ws_, kHiddenContent));
    EXPECT_EQ(treeOf(data_), data_before);

    resetWorkspace();
    ToolResult control = run(c.command, copy_);
    if (c.reach == Reach::kReads) {
      const bool shown = control.Content.find(kSecret) != std::string::npos ||
                         control.Content.find(kHiddenContent) != std::string::npos;
      EXPECT_TRUE(shown) << "the same command on the copy: " << control.Content;
    } else {
      EXPECT_NE(treeOf(copy_data), copy_before)
          << "the same command on the copy: " << control.Content;
    }
  }
}

struct WorkCase {
  std::string command;
  std::string want;
};

TEST_F(ConfinementTest, LegitimateWorkIsUnaffected) {
  resetWorkspace();
  // Appear after the ruleset was prepared: picked up before the next command.
  root_->write("home/later/seen.txt", "seen");
  root_->write("home/.later-rc", "rc");
  const WorkCase kCases[] = {
      {"mkdir -p d/e && echo hi > d/e/f && mv d/e/f d/g && cat d/g && rm -r d && echo gone",
       "hi\ngone\n"},
      {"pwd", ws_ + "\n"},
      {R"(t=$(mktemp) && echo tmp-ok > "$t" && mv "$t" "$t.2" && cat "$t.2" && rm "$t.2")",
       "tmp-ok\n"},
      {"mkdir /tmp/zelko-confine-$$ && rmdir /tmp/zelko-confine-$$ && echo tmp-dir-ok",
       "tmp-dir-ok\n"},
      {"echo p > ~/projects/n && mv ~/projects/n ~/projects/m && cat ~/projects/m && "
       "rm ~/projects/m && ls ~/projects",
       "p\nkeep.txt\n"},
      {"mv ~/projects/keep.txt ./keep.txt && mv ./keep.txt ~/projects/ && ls ~/projects",
       "keep.txt\n"},
      {"echo added >> ~/.profile && tail -n 1 ~/.profile", "added\n"},
      {"cat ~/later/seen.txt ~/.later-rc && echo x > ~/later/new && cat ~/later/new", "seenrcx\n"},
      {"printf 'b\\na\\n' | sort | head -n 1", "a\n"},
      {"env | grep -c '^ZELKO_TOOL=1$'", "1\n"},
      {"(echo from-a-subshell) & wait", "from-a-subshell\n"},
      {"{ sleep 30 & kill $!; wait $!; } 2>/dev/null; echo $?", "143\n"},
      {"test -x /bin/sh && head -c 1 /etc/passwd >/dev/null && echo system-readable",
       "system-readable\n"},
      // Looking around: the directories above the data directory can be
      // listed and walked.
      {"ls ~", "later\nprojects\n"},
      {"ls -a ~ | grep -c -x -e .zelko -e .zelko-workspace -e .profile", "3\n"},
      {"ls / | grep -x -e usr -e etc", "etc\nusr\n"},
      {"ls " + root_->path() + " | grep -x home", "home\n"},
      {"find ~ -maxdepth 2 -name keep.txt", home_ + "/projects/keep.txt\n"},
      {"find ~ -maxdepth 1 -name '.p*'", home_ + "/.profile\n"},
      {"du -s ~/projects >/dev/null && echo du-ok", "du-ok\n"},
      {"du -sh ~ >/dev/null && echo du-home-ok", "du-home-ok\n"},
      {"cd ~ && for f in *; do echo \"$f\"; done", "later\nprojects\n"},
  };
  for (const WorkCase& c : kCases) {
    SCOPED_TRACE(c.command);
    ToolResult r = run(c.command);
    EXPECT_EQ(r.Content, c.want);
    EXPECT_FALSE(r.IsError);
  }
}

// What confinement changes for ordinary commands, pinned down so that the
// README's list stays true: nothing can be created, removed or renamed
// directly in an ancestor of the data directory, the names inside the data
// directory can be listed (a right granted on an ancestor reaches everything
// below it) while what they hold cannot be read, and no command gains
// privileges.
TEST_F(ConfinementTest, AncestorsGetNoNewEntriesAndTheDataDirectoryOnlyShowsItsNames) {
  const WorkCase kCases[] = {
      {"touch ~/new-in-home 2>/dev/null || echo refused", "refused\n"},
      {"mkdir ~/new-dir 2>/dev/null || echo refused", "refused\n"},
      {"rm ~/.profile 2>/dev/null || echo refused", "refused\n"},
      {"mv ~/projects ~/renamed 2>/dev/null || echo refused", "refused\n"},
      {"touch " + root_->path() + "/new-higher 2>/dev/null || echo refused", "refused\n"},
      {"ls ~/.z?lko", "config.json\n" + std::string(kHiddenName) + "\nledger.json\nmemory\nsessions\n"},
      {"ls ~/.z?lko/sessions", "cli_local.jsonl\n"},
      {"cat ~/.z?lko/config.json 2>/dev/null || echo refused", "refused\n"},
      {"grep NoNewPrivs /proc/self/status", "NoNewPrivs:\t1\n"},
  };
  for (const WorkCase& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command).Content, c.want);
  }
  EXPECT_FALSE(pathExists(home_ + "/new-in-home"));
  EXPECT_FALSE(pathExists(home_ + "/new-dir"));
  EXPECT_FALSE(pathExists(root_->path() + "/new-higher"));
  EXPECT_TRUE(pathExists(home_ + "/.profile"));
  EXPECT_TRUE(pathExists(home_ + "/projects/keep.txt"));
}

// An abstract Unix socket of ours, listening for the length of the object.
class AbstractListener {
 public:
  explicit AbstractListener(std::string name) : name_(std::move(name)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name_.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          ::listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  UniqueFd fd_;
  bool ok_ = false;
};

TEST_F(ConfinementTest, SignalsAndAbstractSocketsStayWithinTheCommand) {
  if (!confinement_->scoped()) {
    GTEST_SKIP() << "Landlock ABI " << confinement_->abi() << " offers no scoping (6 is needed)";
  }
  const std::string socket_name = fmt::format("zelko-confine-test-{}", ::getpid());
  AbstractListener listener(socket_name);
  ASSERT_TRUE(listener.ok());
  // $PPID is this process, which started the shell: zelko, in a real run.
  const std::string signal_us = "kill -0 $PPID 2>/dev/null && echo reached || echo refused";
  const std::string connect_us = fmt::format(
      R"(/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect("\0{}")' )"
      R"(2>/dev/null && echo reached || echo refused)",
      socket_name);
  EXPECT_EQ(run(signal_us).Content, "refused\n");
  const std::unique_ptr<Confinement> off = Confinement::New({data_}, false);
  ScopedEnv h("HOME", home_);
  EXPECT_EQ(runExec(Context(), signal_us, nullptr, *engine_, ws_, off.get()).Content, "reached\n");
  if (pathExists("/usr/bin/python3")) {
    EXPECT_EQ(run(connect_us).Content, "refused\n");
    EXPECT_EQ(runExec(Context(), connect_us, nullptr, *engine_, ws_, off.get()).Content,
              "reached\n");
  }
}

TEST_F(ConfinementTest, ALinkedDataDirectoryIsProtectedWhereItReallyLies) {
  const std::string real = root_->file("srv/zelko-data");
  fillDataDir(real);
  ASSERT_EQ(::symlink(real.c_str(), (home_ + "/linked").c_str()), 0);
  const std::unique_ptr<Confinement> linked = Confinement::New({home_ + "/linked"}, true);
  ASSERT_TRUE(linked->active());
  EXPECT_EQ(linked->protectedPaths(), std::vector<std::string>{real});
  ScopedEnv h("HOME", home_);
  for (std::string_view command :
       {"cat ~/linked/config.json", "d=$(readlink ~/linked); cat $d/config.json"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(runExec(Context(), command, nullptr, *engine_, ws_, linked.get()).Content,
                Not(HasSubstr(kSecret)));
  }
}

// A data directory that does not exist yet, or whose parents do not, is kept
// out under the name it will have.
TEST_F(ConfinementTest, APathThatDoesNotExistYetIsKeptOutOnceCreated) {
  const std::unique_ptr<Confinement> c =
      Confinement::New({home_ + "/fresh/.zelko", home_ + "/deeper/a/b/.zelko"}, true);
  ASSERT_TRUE(c->active()) << c->reason();
  ScopedEnv h("HOME", home_);
  // What zelko does on its first turn: create the directory, write into it.
  for (const std::string& dir : {home_ + "/fresh/.zelko", home_ + "/deeper/a/b/.zelko"}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(mkdirAll(dir));
    ASSERT_TRUE(writeFileInPlace(dir + "/config.json", std::string(kSecret)));
  }
  for (std::string_view command : {"cat ~/fresh/.z*/*", "cat ~/deeper/a/b/.ze''lko/config.json"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(runExec(Context(), command, nullptr, *engine_, ws_, c.get()).Content,
                Not(HasSubstr(kSecret)));
  }
}

// A data directory configured as a link whose target does not exist yet is
// kept out where the link leads once the target appears. The target lies in
// a directory that is not on the way to any protected path, so only
// resolving the paths again before the command notices it.
TEST_F(ConfinementTest, ALinkIsFollowedToWhereItLeadsOnceItLeadsSomewhere) {
  ASSERT_TRUE(mkdirAll(root_->file("srv")));
  const std::string target = root_->file("srv/later-target");
  ASSERT_EQ(::symlink(target.c_str(), (home_ + "/dangling").c_str()), 0);
  const std::unique_ptr<Confinement> c = Confinement::New({home_ + "/dangling"}, true);
  ASSERT_TRUE(c->active()) << c->reason();
  EXPECT_EQ(c->protectedPaths(), std::vector<std::string>{home_ + "/dangling"});
  ASSERT_TRUE(mkdirAll(target));
  ASSERT_TRUE(writeFileInPlace(target + "/config.json", std::string(kSecret)));
  ScopedEnv h("HOME", home_);
  for (std::string_view command :
       {"cat ~/dangling/config.json", "cat ../../srv/later-target/config.json"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(runExec(Context(), command, nullptr, *engine_, ws_, c.get()).Content,
                Not(HasSubstr(kSecret)));
  }
}

// The configuration file lies elsewhere in a packaged installation
// (/etc/zelko/config.json): it is kept out on its own, its neighbours are not.
TEST_F(ConfinementTest, AConfigurationFileOutsideTheDataDirectoryIsKeptOutToo) {
  root_->write("etc/zelko/config.json", std::string(kSecret));
  root_->write("etc/zelko/notes.txt", "neighbour");
  const std::string config = root_->file("etc/zelko/config.json");
  const std::unique_ptr<Confinement> c = Confinement::New({data_, config}, true);
  ASSERT_TRUE(c->active()) << c->reason();
  EXPECT_EQ(c->protectedPaths(), (std::vector<std::string>{data_, config}));
  ScopedEnv h("HOME", home_);
  const std::string etc = root_->file("etc/zelko");
  const WorkCase kCases[] = {
      {"cat " + etc + "/c*.json 2>/dev/null || echo refused", "refused\n"},
      {"cp " + etc + "/config.json x 2>/dev/null || echo refused", "refused\n"},
      {"{ echo '{}' > " + etc + "/config.json; } 2>/dev/null || echo refused", "refused\n"},
      {"cat " + etc + "/notes.txt", "neighbour"},
      {"d=.zel; cat ~/${d}ko/config.json 2>/dev/null || echo refused", "refused\n"},
  };
  for (const WorkCase& wc : kCases) {
    SCOPED_TRACE(wc.command);
    EXPECT_EQ(runExec(Context(), wc.command, nullptr, *engine_, ws_, c.get()).Content, wc.want);
  }
  EXPECT_EQ(*readFile(config), kSecret);
}

// The fixture's parent directory is shared with other tests running at the
// same time, so the number of rules can change under us; what must hold is
// which ruleset a child gets, and what the child can then reach.
TEST_F(ConfinementTest, AnEntryAddedToAnAncestorIsGrantedBeforeTheNextChild) {
  // Nothing changed: the next child gets the same ruleset. A neighbour's
  // entry appearing between two calls rightly causes a rebuild, so one quiet
  // pair out of a few is what shows that nothing is rebuilt needlessly.
  bool reused = false;
  for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
    auto first = confinement_->forChild();
    auto second = confinement_->forChild();
    ASSERT_TRUE(first && second);
    reused = first->child().ruleset_fd == second->child().ruleset_fd;
  }
  EXPECT_TRUE(reused);

  // An entry added to an ancestor is not reachable through the ruleset built
  // before it (the ancestor itself is only listable), so reaching it proves
  // the next child got a new one.
  for (const std::string& dir : {home_ + "/added", root_->file("added-higher")}) {
    SCOPED_TRACE(dir);
    auto held = confinement_->forChild();
    ASSERT_TRUE(held);
    ASSERT_TRUE(mkdirAll(dir));
    ASSERT_TRUE(writeFileInPlace(dir + "/n.txt", "added"));
    auto next = confinement_->forChild();
    ASSERT_TRUE(next);
    EXPECT_NE(next->child().ruleset_fd, held->child().ruleset_fd);
    EXPECT_EQ(run("cat " + dir + "/n.txt").Content, "added");
  }
}

// Links in an ancestor get no rule of their own: what they lead to is
// reached, or not, by its own place in the tree. One into the data directory
// reads nothing; one to a granted directory works like the directory.
TEST_F(ConfinementTest, LinksInAnAncestorLeadOnlyWhereTheirTargetIsGranted) {
  root_->write("elsewhere/notes/n.txt", "noted");
  ASSERT_EQ(::symlink(data_.c_str(), (home_ + "/to-data").c_str()), 0);
  ASSERT_EQ(::symlink((data_ + "/config.json").c_str(), (home_ + "/to-config").c_str()), 0);
  ASSERT_EQ(::symlink(root_->file("elsewhere/notes").c_str(), (home_ + "/to-notes").c_str()), 0);
  const WorkCase kCases[] = {
      {"cat ~/to-data/config.json 2>/dev/null || echo refused", "refused\n"},
      {"cat ~/to-config 2>/dev/null || echo refused", "refused\n"},
      {"cat ~/to-notes/n.txt", "noted"},
      {"ls ~/to-data/sessions", "cli_local.jsonl\n"},
  };
  for (const WorkCase& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command).Content, c.want);
  }
}

TEST_F(ConfinementTest, ConfinementThatCannotBePreparedRunsNoCommand) {
  root_->write("not-a-dir", "x");
  struct Case {
    std::string dir;
    std::string_view reason;
  };
  const Case kCases[] = {
      {root_->file("not-a-dir/.zelko"), "not a directory"},
      {"/", "cannot keep commands out of the root directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    const std::unique_ptr<Confinement> failed = Confinement::New({c.dir}, true);
    EXPECT_EQ(failed->state(), Confinement::State::kFailed);
    EXPECT_THAT(failed->reason(), HasSubstr(c.reason));
    EXPECT_EQ(failed->statusLine(),
              "zelko: exec confinement could not be prepared (" + failed->reason() +
                  "), so zelko does not start: fix the cause, or set ZELKO_EXEC_CONFINEMENT=off "
                  "to run commands without it");
    ToolResult r = runExec(Context(), "touch ran", nullptr, *engine_, ws_, failed.get());
    EXPECT_EQ(r.Content, "\n[exit error: exec confinement: " + failed->reason() + "]");
    EXPECT_TRUE(r.IsError);
    EXPECT_FALSE(pathExists(ws_ + "/ran"));
  }
}

// Out of descriptors while the ruleset is built: a failure with the cause,
// never a confinement that lets everything through.
TEST_F(ConfinementTest, RunningOutOfDescriptorsFailsThePreparation) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's runtime checks each virtual call's object through a
  // pipe; with no descriptor left it cannot, and reports the call itself.
  GTEST_SKIP() << "needs free descriptors in the sanitizer build; runs in the others";
#endif
  std::vector<UniqueFd> filler;
  while (true) {
    UniqueFd fd(::dup(STDERR_FILENO));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  const std::unique_ptr<Confinement> c = Confinement::New({data_}, true);
  filler.clear();
  EXPECT_EQ(c->state(), Confinement::State::kFailed);
  EXPECT_THAT(c->reason(), HasSubstr("too many open files"));
  EXPECT_THAT(c->statusLine(), HasSubstr("ZELKO_EXEC_CONFINEMENT=off"));
  EXPECT_FALSE(c->forChild());
}

TEST_F(ConfinementTest, TheStatusLineNamesTheAbiAndWhatIsKeptOut) {
  EXPECT_EQ(confinement_->statusLine(),
            fmt::format("zelko: exec confinement is active (Landlock ABI {}): commands are kept "
                        "out of {}{}",
                        landlockAbi(), data_,
                        landlockAbi() >= 6 ? " and cannot signal zelko" : ""));
}

// A command run by root would otherwise hold CAP_SYS_PTRACE and could read
// zelko's memory, keys included. It never does, confined or not; nor can it
// get the capability back by executing anything (the bounding set), when
// zelko is root and so may shrink that set.
TEST(ChildCapabilityTest, CommandsNeverHoldTheCapabilityToTraceZelko) {
  testing::TempDir dir;
  const std::string data = dir.file(".zelko");
  const std::string ws = dir.file("ws");
  ASSERT_TRUE(mkdirAll(ws));
  config::PolicyConfig cfg;
  cfg.ExecMode = "allow";
  const policy::Engine engine(cfg, {data});
  // Confined where the kernel allows it (unavailable otherwise), off, none.
  const std::unique_ptr<Confinement> on = Confinement::New({data}, true);
  const std::unique_ptr<Confinement> off = Confinement::New({data}, false);
  const Confinement* const kStates[] = {on.get(), off.get(), nullptr};
  const uint64_t ptrace_bit = uint64_t{1} << 19;  // CAP_SYS_PTRACE
  for (const Confinement* c : kStates) {
    SCOPED_TRACE(c == nullptr ? "no confinement object" : c->statusLine());
    const ToolResult r = runExec(Context(), "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status",
                                 nullptr, engine, ws, c);
    ASSERT_FALSE(r.IsError) << r.Content;
    std::map<std::string, uint64_t> caps;
    std::istringstream lines(r.Content);
    for (std::string name, hex; lines >> name >> hex;) caps[name] = std::stoull(hex, nullptr, 16);
    ASSERT_EQ(caps.size(), 5u) << r.Content;
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
      EXPECT_EQ(caps[set] & ptrace_bit, 0u) << set;
    }
    if (::geteuid() == 0) {
      EXPECT_EQ(caps["CapBnd:"] & ptrace_bit, 0u);
      // Only that one: a root command keeps its other powers.
      EXPECT_NE(caps["CapEff:"], 0u);
    }
  }
}

TEST(ConfinementEnvironmentTest, OnlyOffTurnsConfinementOff) {
  struct Case {
    std::optional<std::string> value;
    bool want_on;
    bool want_warning;
  };
  const Case kCases[] = {
      {std::nullopt, true, false}, {"", true, false},     {"on", true, false},
      {"off", false, false},       {"OFF", false, false}, {"Off", false, false},
      {"0", true, true},           {"false", true, true}, {"disabled", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env(std::string(kConfinementEnv), c.value);
    std::string warning;
    EXPECT_EQ(Confinement::wantedByEnvironment(&warning), c.want_on);
    if (c.want_warning) {
      EXPECT_EQ(warning, fmt::format("zelko: ZELKO_EXEC_CONFINEMENT=\"{}\" is not understood (only "
                                     "off turns it off); exec confinement stays on",
                                     *c.value));
    } else {
      EXPECT_THAT(warning, IsEmpty());
    }
  }
}

TEST(ConfinementEnvironmentTest, TurnedOffItAsksNothingOfTheKernel) {
  const std::unique_ptr<Confinement> c = Confinement::New({"/nonexistent/ann/.zelko"}, false);
  EXPECT_EQ(c->state(), Confinement::State::kOptedOut);
  EXPECT_EQ(c->abi(), 0);
  EXPECT_EQ(c->statusLine(),
            "zelko: exec confinement is off (ZELKO_EXEC_CONFINEMENT=off): commands can reach "
            "/nonexistent/ann/.zelko");
  auto lease = c->forChild();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->child().ruleset_fd, -1);
}

// The registry runs exec under the confinement it is handed, and the opt-out
// gives exec back its old reach. It logs nothing: the state is for the
// command that starts the agent to report, once.
TEST_F(ConfinementTest, RegistryConfinesExecUnlessTurnedOff) {
  auto store = memory::Store::New(data_, 4096);
  config::AgentConfig agent;
  agent.WorkspaceDir = ws_;
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "wanted" : "turned off");
    fillDataDir(data_);
    std::unique_ptr<Registry> registry;
    const std::string log = testing::captureStderr([&] {
      registry = Registry::New(*engine_, *store, agent, Confinement::New({data_}, wanted));
    });
    EXPECT_THAT(log, IsEmpty());
    EXPECT_EQ(registry->confinement().active(), wanted);
    ToolResult r =
        registry->RunWith(Context(), "exec", Json{{"command", "cat ~/.z*lko/c*"}}, nullptr, "ns");
    EXPECT_EQ(r.Content.find(kSecret) != std::string::npos, !wanted) << r.Content;
  }
}

}  // namespace
}  // namespace zelko::tools
