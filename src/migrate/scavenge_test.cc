// The walk over real trees written into temporary directories: order,
// bounds, links, FIFOs and broken input, and the detection of the product.

#include "migrate/scavenge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::migrate {
namespace {

using testing::TempDir;

// ASSERT_EQ in a helper returns only from the helper, so a failed symlink marks the test failed
// while the caller keeps running; the message names the path of the link.
void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// TempDir::write creates missing parent directories, so an empty ".keep" makes `rel` exist;
// ".keep" matches no reader, so it never adds to Scavenged::files.
void mkdirs(const TempDir& dir, const std::string& rel) {
  dir.write(rel + "/.keep", "");
}

// No `into` is passed, so no wanted filters apply and every key is kept; on failure the error is
// recorded and an empty result returned, so the later expectations still run.
Scavenged mustScavenge(const std::string& root) {
  auto s = scavenge(root);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : Scavenged{};
}

TEST(ScavengeTest, VisitsEntriesInByteOrderSoTheFirstFileWins) {
  TempDir root;
  root.write("a.json", R"({"model": "from a"})");
  root.write("B.json", R"({"model": "from B", "provider": "from B"})");  // "B" < "a"
  root.write("sub/a.json", R"({"provider": "from sub", "persona": "from sub"})");
  root.write("persona.md", "persona text");
  root.write("system.md", "system text");
  root.write("USER.md", "user notes");
  root.write("MEMORY.md", "memory notes");
  Scavenged s = mustScavenge(root.path());
  // B.json is visited before a.json, so its "model" and "provider" are stored first; a.json's
  // "model" and sub/a.json's "provider" meet keys already taken.
  EXPECT_EQ(s.kv.at("model"), "from B");
  EXPECT_EQ(s.kv.at("provider"), "from B");
  // Only sub/a.json sets the "persona" key, so its value stands; this key is separate from
  // persona.md, which feeds the prompt.
  EXPECT_EQ(s.kv.at("persona"), "from sub");
  EXPECT_EQ(s.prompt, "persona text");
  // "persona.md" sorts before "system.md", so it is the first non-empty prompt file; system.md is
  // still read and counted but leaves the prompt alone.
  EXPECT_EQ(s.promptSrc, "persona.md");
  // MEMORY.md precedes USER.md because 'M' (0x4D) sorts below 'U' (0x55).
  EXPECT_EQ(s.memory,
            "<!-- imported from MEMORY.md -->\nmemory notes\n\n"
            "<!-- imported from USER.md -->\nuser notes");
  // Seven: B.json, MEMORY.md, USER.md, a.json, persona.md, sub/a.json and system.md, each counted
  // whether or not it changed anything.
  EXPECT_EQ(s.files, 7);
}

TEST(ScavengeTest, NeverEntersDependencyAndBuildTrees) {
  TempDir root;
  for (const char* skipped :
       {"node_modules", ".git", "venv", ".venv", "__pycache__", "dist", "build", ".cache"}) {
    // Each skipped tree holds a settings file and a memory file one level further down, so neither
    // the directory nor anything below it may be entered.
    root.write(std::string(skipped) + "/settings.json", R"({"model": "skipped"})");
    root.write(std::string(skipped) + "/deeper/MEMORY.md", "skipped");
  }
  // Only directory names count, exactly and with their case.
  root.write("Build/a.json", R"({"provider": "Build is entered"})");
  root.write("build.json", R"({"persona": "a file named like a skipped dir"})");
  Scavenged s = mustScavenge(root.path());
  EXPECT_FALSE(s.kv.contains("model"));
  EXPECT_EQ(s.memory, "");
  EXPECT_EQ(s.kv.at("provider"), "Build is entered");
  EXPECT_EQ(s.kv.at("persona"), "a file named like a skipped dir");
  // Build/a.json and build.json are the only recognised files reached.
  EXPECT_EQ(s.files, 2);
}

TEST(ScavengeTest, TheRootIsWalkedWhateverItsName) {
  TempDir parent;
  parent.write("build/config.json", R"({"model": "m"})");
  // The path named "build" is itself the root; isNeverEntered applies only to directories found
  // below it.
  EXPECT_EQ(mustScavenge(parent.file("build")).kv.at("model"), "m");
}

TEST(ScavengeTest, EntersSevenLevelsBelowTheRootAndNoDeeper) {
  TempDir root;
  // Directory "1" is one level below the root, so "7" is the seventh and deepest entered; "8" is
  // listed but never entered, hiding level8.json and everything under it.
  root.write("1/2/3/4/5/6/7/level7.json", R"({"model": "seven"})");
  root.write("1/2/3/4/5/6/7/8/level8.json", R"({"provider": "eight"})");
  root.write("1/2/3/4/5/6/7/8/9/level9.json", R"({"persona": "nine"})");
  Scavenged s = mustScavenge(root.path());
  EXPECT_EQ(s.kv.at("model"), "seven");
  EXPECT_FALSE(s.kv.contains("provider"));
  EXPECT_FALSE(s.kv.contains("persona"));
  EXPECT_EQ(s.files, 1);
}

TEST(ScavengeTest, StopsAfterEightHundredRecognisedFiles) {
  TempDir root;
  // Ten directories d0 to d9 of a hundred files each; zero-padded numbers make byte order equal
  // numeric order, so recognised files arrive as k0, k1, and so on.
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%04d.json", i / 100, i);
    root.write(name, "{\"k" + std::to_string(i) + "\": 1}");
    // Unrecognised files in between are not counted.
    std::snprintf(name, sizeof name, "d%d/f%04d.txt", i / 100, i);
    root.write(name, "");
  }
  Scavenged s = mustScavenge(root.path());
  // The 800th recognised file is d7/f0799.json; the walk stops there, before d8 and d9, and the
  // interleaved .txt files never advance the count.
  EXPECT_EQ(s.files, 800);
  EXPECT_TRUE(s.kv.contains("k799"));
  EXPECT_FALSE(s.kv.contains("k800"));
  EXPECT_EQ(s.kv.size(), 800u);
}

TEST(ScavengeTest, ReadsAtMostTheFirstHalfMebibyteOfAFile) {
  TempDir root;
  // Two MiB of filler is four times kMaxFileBytes, so each file below is cut well inside its
  // content.
  const std::string filler(2 * 1024 * 1024, 'x');
  root.write("big.json", R"({"model": ")" + filler + R"("})");  // cut: no longer parses
  root.write(".env", "FIRST=1\n" + filler + "\nAFTER_THE_CUT=1\n");
  root.write("MEMORY.md", filler);
  Scavenged s = mustScavenge(root.path());
  EXPECT_FALSE(s.kv.contains("model"));
  // FIRST sits on the first line, inside the read; the truncated filler line has no "=" and is
  // skipped, and AFTER_THE_CUT is never read.
  EXPECT_TRUE(s.env.contains("FIRST"));
  EXPECT_FALSE(s.env.contains("AFTER_THE_CUT"));
  // The memory holds exactly the first kMaxFileBytes of the file, since that plus the header stays
  // under Scavenged::kMaxMemoryKept.
  EXPECT_EQ(s.memory, "<!-- imported from MEMORY.md -->\n" + filler.substr(0, kMaxFileBytes));
  EXPECT_EQ(s.files, 3);
}

TEST(ScavengeTest, AFifoIsCountedButNeverOpened) {
  TempDir root;
  // Each FIFO's name matches a reader (JSON, memory, .env, YAML), so a name check alone would send
  // it to be opened.
  for (const char* name : {"x.json", "MEMORY.md", ".env", "zz.yaml"}) {
    ASSERT_EQ(::mkfifo(root.file(name).c_str(), 0600), 0);
  }
  root.write("y.json", R"({"model": "after the fifos"})");
  // A link inside the root whose target is a FIFO must be passed over as well.
  link("x.json", root.file("via-link.json"));
  Scavenged s = mustScavenge(root.path());  // a blocking open would hang here
  EXPECT_EQ(s.kv.at("model"), "after the fifos");
  EXPECT_EQ(s.memory, "");
  // Six: the four FIFOs, y.json and via-link.json are all counted by name, though only y.json is
  // read.
  EXPECT_EQ(s.files, 6);
}

TEST(ScavengeTest, NeverReadsThroughALinkThatLeavesTheRoot) {
  TempDir outside;
  outside.write("secret.md", "OUTSIDE NOTES");
  outside.write("settings.json", R"({"model": "outside"})");
  outside.write("dir/MEMORY.md", "OUTSIDE DIR");
  TempDir root;
  mkdirs(root, "sub");
  link(outside.file("secret.md"), root.file("MEMORY.md"));                 // absolute, out
  link("/etc/passwd", root.file("prompt.md"));                             // absolute, system
  // A relative target that leaves the root through ".." from sub; it is refused although relative.
  link("../../" + baseName(outside.path()) + "/settings.json", root.file("sub/a.json"));
  link(outside.file("dir"), root.file("linked-dir"));                      // not descended
  link("/dev/zero", root.file("zero.json"));
  Scavenged s = mustScavenge(root.path());
  EXPECT_EQ(s.memory, "");
  EXPECT_EQ(s.prompt, "");
  EXPECT_TRUE(s.kv.empty());
  // Four link names are recognised (MEMORY.md, prompt.md, sub/a.json, zero.json) and counted
  // though none is read; linked-dir and sub/.keep match no reader.
  EXPECT_EQ(s.files, 4);
}

TEST(ScavengeTest, ReadsThroughALinkWhoseTargetStaysInside) {
  TempDir root;
  root.write("notes/real-notes.txt", "inside notes");
  root.write("conf/real.txt", R"({"model": "inside"})");
  // The reader follows the link's own name: MEMORY.md is read as memory though its target ends in
  // .txt, and the header names the link.
  link("notes/real-notes.txt", root.file("MEMORY.md"));     // relative
  // Likewise zz.json is read as JSON though it points at conf/real.txt.
  link(root.file("conf/real.txt"), root.file("zz.json"));  // absolute, still inside
  link("conf", root.file("conf-link"));                     // a link to a directory: a file
  Scavenged s = mustScavenge(root.path());
  EXPECT_EQ(s.memory, "<!-- imported from MEMORY.md -->\ninside notes");
  EXPECT_EQ(s.kv.at("model"), "inside");
  // Only MEMORY.md and zz.json count; conf/real.txt is reached through conf itself, where its name
  // matches no reader, and conf-link is not entered.
  EXPECT_EQ(s.files, 2);
}

TEST(ScavengeTest, LinkCyclesEndTheWalkNormally) {
  TempDir root;
  root.write("d/config.json", R"({"model": "once"})");
  // These point back at d and at the root; because links are never descended, config.json is
  // reached only once.
  link(".", root.file("d/self"));
  link("..", root.file("d/parent"));
  // loop1.json, loop2.json and me.json name JSON files but resolve to no regular file, so they are
  // counted and contribute nothing.
  link("loop2.json", root.file("loop1.json"));
  link("loop1.json", root.file("loop2.json"));
  link("me.json", root.file("me.json"));
  Scavenged s = mustScavenge(root.path());
  EXPECT_EQ(s.kv.at("model"), "once");
  EXPECT_EQ(s.files, 4);
}

TEST(ScavengeTest, InvalidUtf8InNamesAndContentsIsCarriedNotFatal) {
  TempDir root;
  // The lower-cased name still starts with "memory" and ends with ".md", so it is classified as
  // memory, and name and contents reach the header and text byte for byte.
  root.write("memory\xff.md", "notes \xfe\xff end");
  root.write(".env", "TOKEN_\xff=va\xc3lue\n");
  // JSON with invalid UTF-8 contributes nothing, while the .env and memory readers keep such
  // bytes.
  root.write("bad.json", "{\"model\": \"\xff\"}");
  Scavenged s = mustScavenge(root.path());
  EXPECT_EQ(s.memory, "<!-- imported from memory\xff.md -->\nnotes \xfe\xff end");
  EXPECT_EQ(s.env.at("TOKEN_\xff"), "va\xc3lue");
  EXPECT_FALSE(s.kv.contains("model"));
  EXPECT_EQ(s.files, 3);
}

TEST(ScavengeTest, FailsOnlyWhenTheRootCannotBeOpened) {
  TempDir dir;
  dir.write("file.json", "{}");
  auto missing = scavenge(dir.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("missing") + ": no such file or directory");
  // A regular file as root fails rather than being walked as an empty tree.
  auto not_dir = scavenge(dir.file("file.json"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "open " + dir.file("file.json") + ": not a directory");
}

TEST(ScavengeTest, AnEmptyTreeFindsNothing) {
  TempDir root;
  // Only .keep files exist, and they match no reader.
  mkdirs(root, "a/b");
  Scavenged s = mustScavenge(root.path());
  EXPECT_EQ(s.files, 0);
  EXPECT_TRUE(s.kv.empty());
  EXPECT_TRUE(s.env.empty());
}

// The cases show agents/ deciding for OpenClaw only beside canvas, browser or FLEET.md;
// pnpm-lock.yaml, extensions, gateway and package.json winning over Hermes signs; and
// run_agent.py, hermes_cli, a non-empty HERMES_HOME or both USER.md and MEMORY.md meaning Hermes.
TEST(DetectTest, ThePresenceOfTellTaleEntriesDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // a trailing "/" makes a directory
    std::string env;                    // written as .env when not empty
    Source want;
  };
  const Case kCases[] = {
      {"agents and canvas beat run_agent.py", {"agents/", "canvas/", "run_agent.py"}, "",
       Source::kOpenClaw},
      {"agents and browser", {"agents/", "browser/"}, "", Source::kOpenClaw},
      {"agents and FLEET.md", {"agents/", "FLEET.md"}, "", Source::kOpenClaw},
      {"agents alone is not enough", {"agents/", "hermes_cli/"}, "", Source::kHermes},
      {"pnpm lock file", {"pnpm-lock.yaml", "run_agent.py"}, "", Source::kOpenClaw},
      {"extensions", {"extensions/"}, "", Source::kOpenClaw},
      {"gateway", {"gateway/"}, "", Source::kOpenClaw},
      {"package.json", {"package.json", "USER.md", "MEMORY.md"}, "", Source::kOpenClaw},
      {"run_agent.py", {"run_agent.py"}, "", Source::kHermes},
      {"hermes_cli", {"hermes_cli/"}, "", Source::kHermes},
      {"HERMES_HOME in .env", {}, "HERMES_HOME=/opt/hermes\n", Source::kHermes},
      {"empty HERMES_HOME", {}, "HERMES_HOME=\n", Source::kOpenClaw},
      {"USER.md and MEMORY.md", {"USER.md", "MEMORY.md"}, "", Source::kHermes},
      {"MEMORY.md alone", {"MEMORY.md"}, "", Source::kOpenClaw},
      {"names are case-sensitive", {"user.md", "memory.md"}, "", Source::kOpenClaw},
      {"empty directory", {}, "", Source::kOpenClaw},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const std::string& e : c.entries) {
      if (e.ends_with('/')) {
        // The trailing "/" is dropped, and the .keep that mkdirs writes lands inside the new
        // directory, not directly in the root.
        mkdirs(root, e.substr(0, e.size() - 1));
      } else {
        root.write(e, "x");
      }
    }
    if (!c.env.empty()) root.write(".env", c.env);
    // detect takes .env values from the scavenged result, so the same root is walked first.
    EXPECT_EQ(detect(root.path(), mustScavenge(root.path())), c.want);
  }
}

TEST(DetectTest, LinksAreFollowedForTheLookUp) {
  TempDir elsewhere;
  elsewhere.write("hermes_cli/main.py", "");
  TempDir root;
  // The link leaves the root, which the walk would never read through, yet detect follows it and
  // finds a directory.
  link(elsewhere.file("hermes_cli"), root.file("hermes_cli"));
  link(root.file("missing"), root.file("run_agent.py"));  // dangling: does not exist
  // Scavenged{} carries no .env values, so only the entries decide.
  EXPECT_EQ(detect(root.path(), Scavenged{}), Source::kHermes);
  ASSERT_EQ(::unlink(root.file("hermes_cli").c_str()), 0);
  // With hermes_cli gone only the dangling run_agent.py remains, which does not count as present,
  // so the default applies.
  EXPECT_EQ(detect(root.path(), Scavenged{}), Source::kOpenClaw);
}

TEST(SourceTest, OnlyTheExactLowerCaseWordsParse) {
  EXPECT_EQ(parseSource("auto"), Source::kAuto);
  EXPECT_EQ(parseSource("openclaw"), Source::kOpenClaw);
  EXPECT_EQ(parseSource("hermes"), Source::kHermes);
  // Other case, surrounding space, the empty string and partial words all fail.
  for (std::string_view bad : {"OpenClaw", "HERMES", "", " hermes", "claw"}) {
    EXPECT_EQ(parseSource(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(sourceName(Source::kOpenClaw), "openclaw");
}

}  // namespace
}  // namespace zelko::migrate
