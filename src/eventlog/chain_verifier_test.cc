// Chain verification against files written by the real writer, then edited.

#include "eventlog/chain_verifier.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "eventlog/event.h"
#include "eventlog/event_log.h"
#include "testing/temp_dir.h"

namespace zelko::eventlog {
namespace {

class VerifyChainTest : public ::testing::Test {
 protected:
  // Writes n records through the writer and returns the file's lines.
  std::vector<std::string> writeRecords(int n) {
    auto log = Log::New(dir_.path(), "s");
    EXPECT_TRUE(log);
    for (int i = 1; i <= n; ++i) EXPECT_TRUE((*log)->Append("user_message", fmt::format("m{}", i)));
    EXPECT_TRUE((*log)->Close());
    return lines();
  }
  std::vector<std::string> lines() {
    const std::string content = *readFile(sessionPath(dir_.path(), "s"));
    std::vector<std::string_view> pieces = splitString(content, '\n');
    if (pieces.back().empty()) pieces.pop_back();  // after the last "\n"
    return {pieces.begin(), pieces.end()};
  }
  void rewrite(const std::vector<std::string>& lines, const std::string& sep = "\n") {
    std::string content;
    for (const std::string& l : lines) content += l + sep;
    ASSERT_TRUE(writeFileInPlace(sessionPath(dir_.path(), "s"), content));
  }
  ChainVerdict verify() { return VerifyChain(dir_.path(), "s"); }

  testing::TempDir dir_;
};

TEST_F(VerifyChainTest, AcceptsAFileWrittenByTheWriter) {
  writeRecords(5);
  ChainVerdict v = verify();
  EXPECT_FALSE(v.error);
  EXPECT_EQ(v.records, 5);
  EXPECT_EQ(v.chained, 4);
  EXPECT_EQ(v.break_detail, "");
}

TEST_F(VerifyChainTest, CountsASingleRecordAsUnchained) {
  writeRecords(1);
  ChainVerdict v = verify();
  EXPECT_EQ(v.records, 1);
  EXPECT_EQ(v.chained, 0);
  EXPECT_EQ(v.break_detail, "");
}

TEST_F(VerifyChainTest, ReportsTheRecordAfterAnEditedLine) {
  auto original = writeRecords(4);
  auto edited = original;
  edited[1].replace(edited[1].find("m2"), 2, "M2");
  rewrite(edited);
  ChainVerdict v = verify();
  EXPECT_EQ(v.break_seq, 3u);
  EXPECT_EQ(v.records, 4);
  EXPECT_EQ(v.break_detail, "record seq=3 expected prev=" + sha256Hex(edited[1]).substr(0, 12) +
                                "… but carries prev=" + sha256Hex(original[1]).substr(0, 12) +
                                "… — the log was edited, reordered, or truncated at or before this "
                                "point");
}

TEST_F(VerifyChainTest, ReportsDeletionsAndSwapsAtTheFirstRecordAfterTheChange) {
  auto lines = writeRecords(5);
  rewrite({lines[0], lines[1], lines[3], lines[4]});
  EXPECT_EQ(verify().break_seq, 4u);
  rewrite({lines[0], lines[2], lines[1], lines[3], lines[4]});
  EXPECT_EQ(verify().break_seq, 3u);
}

TEST_F(VerifyChainTest, CannotSeeAnEditOfTheLastRecord) {
  auto lines = writeRecords(3);
  lines[2].replace(lines[2].find("m3"), 2, "XX");
  rewrite(lines);
  EXPECT_EQ(verify().break_detail, "");
}

TEST_F(VerifyChainTest, ReportsARecordWithoutPrevAfterTheChainBegan) {
  auto lines = writeRecords(3);
  lines.push_back(R"({"t":"2026-01-01T00:00:00Z","session":"s","kind":"error"})");
  rewrite(lines);
  ChainVerdict v = verify();
  EXPECT_EQ(v.break_seq, 0u);  // no seq, still a break
  EXPECT_NE(v.break_detail.find("record seq=0 expected prev=" + sha256Hex(lines[2]).substr(0, 12) +
                                "… but carries prev=(none) — "),
            std::string::npos)
      << v.break_detail;
}

TEST_F(VerifyChainTest, SkipsBlankAndUndecodableLines) {
  auto lines = writeRecords(3);
  rewrite({lines[0], "", "   \t", lines[1], "", lines[2]});
  ChainVerdict v = verify();
  EXPECT_EQ(v.break_detail, "");
  EXPECT_EQ(v.records, 3);
  // A CRLF file hashes each line without its "\r".
  rewrite(lines, "\r\n");
  EXPECT_EQ(verify().break_detail, "");
  // An inserted line that does not decode is skipped, and the chain holds.
  rewrite({lines[0], "garbage", lines[1], lines[2]});
  v = verify();
  EXPECT_EQ(v.break_detail, "");
  EXPECT_EQ(v.records, 3);
}

TEST_F(VerifyChainTest, ChecksALogContinuedAfterUnchainedRecordsFromTheFirstLink) {
  const std::string old1 = R"({"t":"2025-01-01T00:00:00Z","seq":1,"kind":"user_message"})";
  const std::string old2 = R"({"t":"2025-01-01T00:00:01Z","seq":2,"kind":"assistant_message"})";
  dir_.write("sessions/s.jsonl", old1 + "\n" + old2 + "\n");
  EXPECT_EQ(verify().chained, 0);
  auto lines = writeRecords(2);  // the writer continues the file, chaining to old2
  ChainVerdict v = verify();
  EXPECT_EQ(v.records, 4);
  EXPECT_EQ(v.chained, 2);
  EXPECT_EQ(v.break_detail, "");
}

TEST_F(VerifyChainTest, HoldsWhenTheWriterContinuesAFileWithCrlfLineEnds) {
  auto lines = writeRecords(2);
  rewrite(lines, "\r\n");
  writeRecords(1);  // chained to the last line as verify reads it, without its "\r"
  ChainVerdict v = verify();
  EXPECT_EQ(v.records, 3);
  EXPECT_EQ(v.chained, 2);
  EXPECT_EQ(v.break_detail, "");
}

TEST_F(VerifyChainTest, KeepsVerifyingOlderRecordsThatHoldNegativeZero) {
  // Older writers spelt a negative zero "-0"; records are hashed as they
  // stand, so such a line links and is linked to like any other.
  const std::string first =
      R"({"t":"2026-01-01T00:00:00Z","seq":1,"session":"s","kind":"tool_result","meta":{"x":-0}})";
  const std::string second = R"({"t":"2026-01-01T00:00:01Z","seq":2,"session":"s","kind":"error",)"
                             R"("meta":{"r":-0},"prev":")" +
                             sha256Hex(first) + R"("})";
  dir_.write("sessions/s.jsonl", first + "\n" + second + "\n");
  writeRecords(1);
  ChainVerdict v = verify();
  EXPECT_EQ(v.records, 3);
  EXPECT_EQ(v.chained, 2);
  EXPECT_EQ(v.break_detail, "");
}

TEST_F(VerifyChainTest, ReportsMissingFilesAndOverlongLinesAsErrors) {
  ChainVerdict missing = VerifyChain(dir_.path(), "nobody");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->is(ErrorKind::kNotFound));

  auto lines = writeRecords(2);
  rewrite({lines[0], std::string(8 * 1024 * 1024, 'x'), lines[1]});
  ChainVerdict v = verify();
  ASSERT_TRUE(v.error);
  EXPECT_EQ(v.records, 1);
}

// The verdict of the rules applied literally to a whole file held in memory:
// every line decoded in full, one after another.
ChainVerdict referenceVerdict(const std::string& content) {
  ChainVerdict v;
  EventDecoder decoder;
  std::string expected;
  bool chain_seen = false;
  size_t at = 0;
  while (at < content.size()) {
    size_t nl = content.find('\n', at);
    std::string_view line(content.data() + at,
                          (nl == std::string::npos ? content.size() : nl) - at);
    at = nl == std::string::npos ? content.size() : nl + 1;
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trimSpace(line).empty()) continue;
    Event e;
    if (!decoder.decode(line, e)) continue;
    ++v.records;
    if (!e.Prev.empty()) {
      ++v.chained;
      chain_seen = true;
    }
    if (chain_seen && v.break_detail.empty() && e.Prev != expected) {
      auto shorten = [](const std::string& h) {
        return h.empty() ? std::string("(none)") : h.size() > 12 ? h.substr(0, 12) + "…" : h;
      };
      v.break_seq = e.Seq;
      v.break_detail = fmt::format(
          "record seq={} expected prev={} but carries prev={} — the log was edited, reordered, "
          "or truncated at or before this point",
          e.Seq, shorten(expected), shorten(e.Prev));
    }
    expected = sha256Hex(line);
  }
  return v;
}

// Checks the verdict on a file against the literal rules applied to its
// content.
void expectTheLiteralVerdict(const std::string& content, const ChainVerdict& got) {
  const ChainVerdict want = referenceVerdict(content);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.records, want.records);
  EXPECT_EQ(got.chained, want.chained);
  EXPECT_EQ(got.break_detail, want.break_detail);
  if (!want.break_detail.empty()) {
    EXPECT_EQ(got.break_seq, want.break_seq);
  }
}

// Files of a few MiB, which the verifier cuts into pieces walked at once,
// with lines edited, dropped, swapped, blanked and added at random places
// (near the middle and near each whole MiB too, where such a file is cut):
// the verdict is the one of the literal rules.
TEST_F(VerifyChainTest, GivesTheVerdictOfTheLiteralRulesOnLargeEditedFiles) {
  std::vector<std::string> lines;
  std::string prev;
  for (uint64_t seq = 1; lines.size() < 12'000; ++seq) {
    std::string line =
        fmt::format(R"({{"t":"2026-01-01T00:00:00Z","seq":{},"session":"s","kind":"tool_result",)"
                    R"("text":"{}","meta":{{"n":{}}})",
                    seq, std::string(100 + seq % 200, 'a' + static_cast<char>(seq % 26)), seq * 7);
    if (!prev.empty()) line += R"(,"prev":")" + prev + "\"";
    line += "}";
    prev = sha256Hex(line);
    lines.push_back(std::move(line));
  }
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> edited = lines;
    // Half the rounds edit only the lines around the one that holds the
    // file's middle byte or its first byte past a whole MiB, where the file
    // may be cut.
    auto place = [&] {
      if (round % 2 == 0) return rng() % (edited.size() - 1);
      size_t bytes = 0;
      for (const std::string& l : edited) bytes += l.size() + 1;
      const size_t targets[] = {bytes / 2, 1 << 20, 2 << 20};
      const size_t target = targets[rng() % std::size(targets)];
      size_t at = 0;
      for (size_t seen = 0; seen + edited[at].size() + 1 <= target; ++at) {
        seen += edited[at].size() + 1;
      }
      return at - 1 + rng() % 3;
    };
    const int edits = round % 6;  // round 0 and 6 leave the file as written
    for (int i = 0; i < edits; ++i) {
      const size_t at = place();
      switch (rng() % 7) {
        case 0:  // a flipped bit in a record (not in a line inserted earlier)
          if (edited[at].size() >= 60) edited[at][20 + rng() % 40] ^= 1;
          break;
        case 1:
          edited.erase(edited.begin() + static_cast<long>(at));
          break;
        case 2:
          std::swap(edited[at], edited[at + 1]);
          break;
        case 3:
          edited.insert(edited.begin() + static_cast<long>(at), rng() % 2 ? "" : "  \t");
          break;
        case 4:
          edited.insert(edited.begin() + static_cast<long>(at), "not a record");
          break;
        case 5:  // one or two records in a row lose their link
          for (size_t j = at, end = at + 1 + rng() % 2; j < end; ++j) {
            edited[j] = edited[j].substr(0, edited[j].find(R"(,"prev")")) + "}";
          }
          break;
        default:
          edited[at] += "\r";
      }
    }
    std::string content;
    for (const std::string& l : edited) content += l + "\n";
    if (round % 4 == 3) content.pop_back();  // no "\n" after the last line
    dir_.write("sessions/s.jsonl", content);
    expectTheLiteralVerdict(content, verify());
  }
}

// Records longer than the pieces a file is cut into: some pieces then start
// in the middle of a file and hold a single line, or none at all, and the
// chain must still be joined across them as one walk would.
TEST_F(VerifyChainTest, GivesTheVerdictOfTheLiteralRulesWhenRecordsSpanSeveralPieces) {
  auto log = Log::New(dir_.path(), "s");
  ASSERT_TRUE(log);
  for (int i = 0; i < 12; ++i) {
    const size_t size = i % 3 == 1 ? (3 << 20) / 2 : 40;
    ASSERT_TRUE((*log)->Append("tool_result", std::string(size, 'a' + static_cast<char>(i))));
  }
  ASSERT_TRUE((*log)->Close());
  const std::vector<std::string> original = lines();
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;
  };
  const std::vector<Case> kCases = {
      {"as written", [](auto&) {}},
      {"a long record edited", [](auto& l) { l[4][5000] = 'Z'; }},
      {"a short record edited", [](auto& l) { l[5][60] = 'Z'; }},
      {"a long record dropped", [](auto& l) { l.erase(l.begin() + 7); }},
      {"two long records swapped", [](auto& l) { std::swap(l[4], l[7]); }},
      {"a long record unlinked",
       [](auto& l) { l[10] = l[10].substr(0, l[10].find(R"(,"prev")")) + "}"; }},
      {"a record after a long one unlinked",
       [](auto& l) { l[8] = l[8].substr(0, l[8].find(R"(,"prev")")) + "}"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> edited = original;
    c.edit(edited);
    rewrite(edited);
    std::string content;
    for (const std::string& l : edited) content += l + "\n";
    const ChainVerdict got = verify();
    expectTheLiteralVerdict(content, got);
    EXPECT_EQ(c.name == "as written", got.break_detail.empty());
  }
}

// A line too long to verify ends the walk there, wherever it lies: records
// after it are not counted, even when another thread has read them already.
TEST_F(VerifyChainTest, CountsNothingAfterAnOverlongLineInALargeFile) {
  std::vector<std::string> lines = writeRecords(3);
  const std::string filler(1 << 20, 'x');  // one line, not a record
  const std::string overlong(8 * 1024 * 1024, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int64_t records;
  };
  std::vector<std::string> fillers(10, filler);
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // About 18 MiB: the file is cut in the fillers, after the overlong line in
  // the first case and before it in the second.
  const std::vector<Case> kCases = {
      {"in the first half", join({lines[0], overlong}, join(fillers, {lines[1], lines[2]})), 1},
      {"in the second half", join({lines[0]}, join(fillers, {lines[1], overlong, lines[2]})), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rewrite(c.lines);
    ChainVerdict v = verify();
    ASSERT_TRUE(v.error);
    EXPECT_EQ(v.records, c.records);
  }
}

}  // namespace
}  // namespace zelko::eventlog
