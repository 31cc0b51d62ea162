// Chain verification against files written by the real writer, then edited.

#include "eventlog/chain_verifier.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "eventlog/event_log.h"
#include "testing/temp_dir.h"

namespace zelko::eventlog {
namespace {

class VerifyChainTest : public ::testing::Test {
 protected:
  // Writes n records through the writer and returns the file's lines.
  std::vector<std::string> writeRecords(int n) {
    auto log = Open(dir_.path(), "s");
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

}  // namespace
}  // namespace zelko::eventlog
