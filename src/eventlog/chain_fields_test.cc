// The quick scan against the full decoder: whatever line the scan accepts,
// the decoder accepts with the same seq and prev; lines of the writer are
// accepted; and lines outside the writer's form are left to the decoder.

#include "eventlog/chain_fields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "eventlog/event.h"

namespace zelko::eventlog {
namespace {

// Lines as the writer writes them, with texts and meta of every kind of
// character the encoder escapes.
std::vector<std::string> writerLines() {
  const std::vector<std::string> texts = {"",
                                          "hello",
                                          "<tag> & \"quoted\" \\ back",
                                          "tab\there\nnew line\r\x01\x1f",
                                          "café ☕",
                                          "\u2028 and \u2029",
                                          "emoji \U0001F600 outside the BMP",
                                          std::string(300, 'x')};
  const std::vector<Json> metas = {
      Json(),
      Json{{"budget", 8000}, {"dropped_turns", 0}},
      Json{{"decision", "allow"}, {"reason", nullptr}, {"ok", true}, {"no", false}},
      Json{{"nested", {{"list", Json::array({1, -2.5, "s", Json::object(), Json::array()})}}}},
      Json{{"cost", 0.000123}, {"big", 1e21}, {"neg", -7}},
  };
  std::vector<std::string> lines;
  std::string prev;
  uint64_t seq = 0;
  for (const std::string& text : texts) {
    for (const Json& meta : metas) {
      Event e;
      e.Time = SystemTime(std::chrono::seconds(1'760'000'000 + seq));
      e.Seq = ++seq;
      e.Session = "telegram:42";
      e.Kind = "tool_result";
      e.Text = text;
      if (!meta.is_null()) e.Meta = Meta(meta);
      e.Prev = prev;
      std::string line;
      EXPECT_TRUE(appendEventLine(line, e));
      prev = std::string(64, 'a' + static_cast<char>(seq % 6));
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

TEST(ScanChainFieldsTest, ReadsEveryLineTheWriterWritesAsTheDecoderDoes) {
  EventDecoder decoder;
  for (const std::string& line : writerLines()) {
    SCOPED_TRACE(line);
    ChainFields got;
    ASSERT_TRUE(scanChainFields(line, got));
    Event want;
    ASSERT_TRUE(decoder.decode(line, want));
    EXPECT_EQ(got.seq, want.Seq);
    EXPECT_EQ(got.prev, want.Prev);
  }
}

TEST(ScanChainFieldsTest, LeavesLinesOutsideTheWritersFormToTheDecoder) {
  const std::string head = R"({"t":"2026-01-01T00:00:00Z","seq":3,"session":"s","kind":"k")";
  const std::vector<std::string> kCases = {
      head + R"( })",                                                      // white space
      R"({"seq":3,"t":"2026-01-01T00:00:00Z","session":"s","kind":"k"})",  // another order
      head + R"(,"prev":"a","prev":"b"})",                                 // a key twice
      R"({"T":"2026-01-01T00:00:00Z","seq":3,"session":"s","kind":"k"})",  // another case
      head + R"(,"text":"\ud83d\ude00"})",                                 // a surrogate pair
      head + R"(,"meta":{"n":12345678901234567890}})",                     // a long number
      head + R"(,"meta":{"n":1e400}})",                                    // a number out of range
      head + R"(,"meta":{"n":01}})",                                       // a leading zero
      head + R"(,"meta":{"n":1.}})",                            // no digit after the point
      head + "\x01" + "}",                                      // a control byte outside a text
      head + R"(,"text":")" + "\x01" + R"("})",                 // a raw control byte in a text
      head + R"(,"text":"\q"})",                                // an unknown escape
      head + R"(,"prev":"\u0061"})",                            // an escaped prev
      head + R"(,"prev":"caf)" + "\xc3\xa9" + R"("})",          // a prev that is not ASCII
      head + R"(}x)",                                           // bytes after the record
      head,                                                     // cut short
      R"({"t":"yesterday","seq":3,"session":"s","kind":"k"})",  // not a time
      R"({"t":"2026-01-01T00:00:00Z","seq":-3,"session":"s","kind":"k"})",
      R"({"t":"2026-01-01T00:00:00Z","seq":null,"session":"s","kind":"k"})",
      R"({"t":"2026-01-01T00:00:00Z","seq":3,"session":null,"kind":"k"})",
      head + R"(,"meta":)" + std::string(40, '[') + std::string(40, ']') + "}",  // deep
  };
  for (const std::string& line : kCases) {
    SCOPED_TRACE(line);
    ChainFields got;
    EXPECT_FALSE(scanChainFields(line, got));
  }
}

// A prev of any ASCII, hexadecimal or not, is read by the scan just as the
// decoder reads it; one with a byte above ASCII is left to the decoder, which
// would read an invalid sequence as U+FFFD.
TEST(ScanChainFieldsTest, ReadsAnAsciiPrevAsTheDecoderDoes) {
  const std::string head = R"({"t":"2026-01-01T00:00:00Z","seq":3,"session":"s","kind":"k")";
  struct Case {
    std::string prev;
    bool scanned;
  };
  const Case kCases[] = {
      {std::string(64, 'f'), true},
      {"ABCDEF" + std::string(58, '0'), true},
      {"x", true},
      {"tilde ~ and del \x7f", true},
      {std::string(63, 'a') + "\x7f", true},
      {std::string(7, 'a') + "\xff", false},
      {std::string(63, 'a') + "\xc3\xa9", false},
      {"\xc3\xa9" + std::string(62, 'a'), false},
  };
  EventDecoder decoder;
  for (const Case& c : kCases) {
    const std::string line = head + R"(,"prev":")" + c.prev + R"("})";
    SCOPED_TRACE(line);
    ChainFields got;
    ASSERT_EQ(scanChainFields(line, got), c.scanned);
    Event want;
    ASSERT_TRUE(decoder.decode(line, want));
    if (c.scanned) {
      EXPECT_EQ(got.seq, want.Seq);
      EXPECT_EQ(got.prev, want.Prev);
    }
  }
}

// Times at the edges of the calendar and of the writer's form: a line is
// read by the scan exactly when the decoder takes its time.
TEST(ScanChainFieldsTest, TakesATimeExactlyWhenTheDecoderDoes) {
  const std::vector<std::string> kTimes = {"2026-01-01T00:00:00Z",
                                           "2026-12-28T23:59:59Z",
                                           "0000-01-01T00:00:00Z",
                                           "2026-01-01T00:00:00.5Z",
                                           "2026-01-01T00:00:00.123456789Z",
                                           "2026-01-01T00:00:00.1234567890Z",  // ten digits
                                           "2026-01-01T00:00:00.Z",
                                           "2026-01-01T00:00:00xZ",
                                           "2026-01-01T00:00:00.12a4Z",
                                           "2024-02-29T12:00:00Z",
                                           "2025-02-29T12:00:00Z",
                                           "2026-04-30T00:00:00Z",
                                           "2026-04-31T00:00:00Z",
                                           "2026-12-31T00:00:00.25Z",
                                           "2026-00-10T00:00:00Z",
                                           "2026-13-10T00:00:00Z",
                                           "2026-01-00T00:00:00Z",
                                           "2026-01-01T24:00:00Z",
                                           "2026-01-01T23:60:00Z",
                                           "2026-01-01T23:59:60Z",
                                           "2026-01-01t00:00:00Z",
                                           "2026-01-01T00:00:00z",
                                           "2026-01-01T00:00:00+02:00",
                                           "2026-01-01T00:00:00.5-23:59",
                                           "2026-01-01 00:00:00Z",
                                           "2026/01/01T00:00:00Z",
                                           "2026-01-01T00:00:00",
                                           "2026-1-01T00:00:00Z",
                                           "2026-01-01T00:00:0AZ",
                                           "+026-01-01T00:00:00Z",
                                           "2026-01-01T00:00:00ZZ"};
  EventDecoder decoder;
  for (const std::string& t : kTimes) {
    SCOPED_TRACE(t);
    const std::string line = R"({"t":")" + t + R"(","seq":3,"session":"s","kind":"k","prev":")" +
                             std::string(64, 'a') + R"("})";
    Event want;
    const bool decodes = static_cast<bool>(decoder.decode(line, want));
    ChainFields got;
    EXPECT_EQ(scanChainFields(line, got), decodes);
    if (decodes) {
      EXPECT_EQ(got.seq, 3u);
      EXPECT_EQ(got.prev, want.Prev);
    }
  }
}

// Lines of the writer cut, spliced and changed at random: whenever the scan
// accepts one, the decoder accepts it with the same seq and prev.
TEST(ScanChainFieldsTest, NeverAcceptsALineTheDecoderWouldReadOtherwise) {
  const std::vector<std::string> lines = writerLines();
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::string bytes =
      "{}[]\":,\\u0123456789abcdefABCDEF.-+eE tnrl\x01\x7f\xc3\xa9\xed\xa0\x80";
  EventDecoder decoder;
  int accepted = 0;
  for (int round = 0; round < 50'000; ++round) {
    std::string line = lines[rng() % lines.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits && !line.empty(); ++i) {
      const size_t at = rng() % line.size();
      switch (rng() % 4) {
        case 0:
          line[at] = bytes[rng() % bytes.size()];
          break;
        case 1:
          line.insert(at, 1, bytes[rng() % bytes.size()]);
          break;
        case 2:
          line.erase(at, 1 + rng() % 8);
          break;
        default:
          line.insert(at, lines[rng() % lines.size()].substr(0, rng() % 40));
      }
    }
    ChainFields got;
    if (!scanChainFields(line, got)) continue;
    ++accepted;
    Event want;
    ASSERT_TRUE(decoder.decode(line, want)) << line;
    ASSERT_EQ(got.seq, want.Seq) << line;
    ASSERT_EQ(got.prev, want.Prev) << line;
  }
  EXPECT_GT(accepted, 1000);  // the check saw many accepted changes
}

}  // namespace
}  // namespace zelko::eventlog
