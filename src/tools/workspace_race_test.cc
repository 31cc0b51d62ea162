// A link swapped into a path while the file tools run must never be followed.
// One thread keeps exchanging a directory with a link to outside the
// workspace, and a file with a link to a secret outside, while this thread
// reads and writes through those names thousands of times.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"
#include "tools/file_tools.h"

namespace zelko::tools {
namespace {

constexpr int kMinRounds = 3000;
constexpr int kMaxRounds = 200000;
const std::string kDeep = "a/b/c/d/e/f/g/h/f.txt";

struct Outcomes {
  int ok = 0;
  int refused = 0;
  bool both() const { return ok > 0 && refused > 0; }
};

class WorkspaceRaceTest : public ::testing::TestWithParam<Workspace::Opener> {
 protected:
  void SetUp() override {
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    base_ = real;
    std::free(real);
    tmp_.write("ws/d/f.txt", "inside");
    // A deep twin on both sides: the more elements a check walks after "d",
    // the wider the window that a check-then-open design leaves open.
    tmp_.write("ws/d/" + kDeep, "inside");
    tmp_.write("outside/" + kDeep, "secret");
    tmp_.write("ws/leaf", "inside");
    tmp_.write("outside/secret.txt", "secret");
    ASSERT_EQ(::symlink((base_ + "/outside").c_str(), (base_ + "/ws/d.alt").c_str()), 0);
    ASSERT_EQ(::symlink((base_ + "/outside/secret.txt").c_str(), (base_ + "/ws/leaf.alt").c_str()),
              0);
  }

  // Exchanges each name with its ".alt" twin, atomically, until stopped.
  std::jthread startSwapping() {
    return std::jthread([ws = base_ + "/ws"](std::stop_token stop) {
      const std::string d = ws + "/d", d_alt = ws + "/d.alt";
      const std::string leaf = ws + "/leaf", leaf_alt = ws + "/leaf.alt";
      while (!stop.stop_requested()) {
        ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, d_alt.c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, leaf.c_str(), AT_FDCWD, leaf_alt.c_str(), RENAME_EXCHANGE);
      }
    });
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(listDirectory(base_ + "/outside").value(),
              (std::vector<std::string>{"a", "secret.txt"}));
    EXPECT_EQ(tmp_.read("outside/secret.txt"), "secret");
  }

  testing::TempDir tmp_;
  std::string base_;
};

INSTANTIATE_TEST_SUITE_P(Openers, WorkspaceRaceTest,
                         ::testing::Values(Workspace::Opener::kOpenat2, Workspace::Opener::kWalk),
                         [](const auto& info) {
                           return info.param == Workspace::Opener::kOpenat2 ? "Openat2" : "Walk";
                         });

TEST_P(WorkspaceRaceTest, ReadFileNeverReadsOutside) {
  const Workspace ws(base_ + "/ws", GetParam());
  Outcomes dir, leaf, deep;
  {
    std::jthread swapper = startSwapping();
    for (int i = 0;
         i < kMaxRounds && (i < kMinRounds || !dir.both() || !leaf.both() || !deep.both()); ++i) {
      for (auto [path, outcomes] : {std::pair{"d/f.txt", &dir}, std::pair{"leaf", &leaf},
                                    std::pair{"d/a/b/c/d/e/f/g/h/f.txt", &deep}}) {
        ToolResult r = readFile(ws, path);
        ASSERT_NE(r.Content, "secret") << path << " after " << i << " rounds";
        if (r.IsError) {
          ++outcomes->refused;
        } else {
          ASSERT_EQ(r.Content, "inside");
          ++outcomes->ok;
        }
      }
    }
  }
  // Both states were met many times, so the race was really run.
  EXPECT_TRUE(dir.both()) << dir.ok << " read, " << dir.refused << " refused";
  EXPECT_TRUE(leaf.both()) << leaf.ok << " read, " << leaf.refused << " refused";
  EXPECT_TRUE(deep.both()) << deep.ok << " read, " << deep.refused << " refused";
  expectOutsideUntouched();
}

TEST_P(WorkspaceRaceTest, WriteFileNeverWritesOutside) {
  const Workspace ws(base_ + "/ws", GetParam());
  Outcomes dir, sub, leaf;
  {
    std::jthread swapper = startSwapping();
    for (int i = 0;
         i < kMaxRounds && (i < kMinRounds || !dir.both() || !sub.both() || !leaf.both()); ++i) {
      for (auto [path, outcomes] :
           {std::pair{"d/w.txt", &dir}, std::pair{"d/sub/w.txt", &sub}, std::pair{"leaf", &leaf}}) {
        ToolResult r = writeFile(ws, path, "written");
        ++(r.IsError ? outcomes->refused : outcomes->ok);
      }
    }
  }
  EXPECT_TRUE(dir.both()) << dir.ok << " written, " << dir.refused << " refused";
  EXPECT_TRUE(sub.both()) << sub.ok << " written, " << sub.refused << " refused";
  EXPECT_TRUE(leaf.both()) << leaf.ok << " written, " << leaf.refused << " refused";
  expectOutsideUntouched();
}

}  // namespace
}  // namespace zelko::tools
