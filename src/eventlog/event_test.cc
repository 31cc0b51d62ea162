// The record's line form: exact bytes out, tolerant but type-checked decoding in.

#include "eventlog/event.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>

namespace zelko::eventlog {
namespace {

using namespace std::chrono;

// Builds an instant from whole Unix seconds plus nanoseconds. duration_cast to the clock's own
// tick truncates any part finer than that tick.
SystemTime at(int64_t unix_seconds, int64_t nanos = 0) {
  return SystemTime(
      duration_cast<SystemTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// Returns the encoded line, which carries no trailing "\n" since the expected strings below end at
// "}". A failed encode is reported as a test failure, and the string comes back as it was before
// the call (see the "keep" check further down).
std::string lineOf(const Event& e) {
  std::string out;
  auto s = appendEventLine(out, e);
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

// Sets only the four fields every line carries. Text, meta and prev stay empty, so the bare-record
// test shows the smallest line the encoder writes.
Event baseEvent() {
  Event e;
  e.Time = at(1767258331);  // 2026-01-01T09:05:31Z
  e.Seq = 7;
  e.Session = "cli:local";
  e.Kind = "user_message";
  return e;
}

// ASCII letters, digits, '-', '_' and ':' survive. Each other character becomes one '_': a
// two-byte UTF-8 character gives one, each invalid byte gives one. An empty name becomes
// "session". The "../x" case shows that '.' and '/' cannot survive into a file name.
TEST(SanitizeSessionTest, KeepsSafeAsciiAndReplacesEachOtherCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"cli:local", "cli:local"},
      {"telegram:-100123", "telegram:-100123"},
      {"a/b.c", "a_b_c"},
      {"\xc3\xbc", "_"},  // ü: two bytes, one character
      {"a\xff\xfe"
       "b",
       "a__b"},  // each invalid byte counts as one
      {"../x", "___x"},
      {"", "session"},
      {"with space", "with_space"},
      {"A-Z_0:9", "A-Z_0:9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeSession(c.in), c.want);
  }
}

// Works with or without a trailing slash on the data directory. Because the name is sanitised
// first, "a/b" lands in one file rather than a subdirectory.
TEST(SessionPathTest, PlacesTheSanitisedNameUnderSessions) {
  EXPECT_EQ(sessionPath("/d", "cli:local"), "/d/sessions/cli:local.jsonl");
  EXPECT_EQ(sessionPath("/d/", "telegram:42"), "/d/sessions/telegram:42.jsonl");
  EXPECT_EQ(sessionPath("/d", "a/b"), "/d/sessions/a_b.jsonl");
  EXPECT_EQ(sessionPath("/d", ""), "/d/sessions/session.jsonl");
}

TEST(AppendEventLineTest, WritesOnlyTheFourFixedKeysForABareRecord) {
  EXPECT_EQ(lineOf(baseEvent()),
            R"({"t":"2026-01-01T09:05:31Z","seq":7,"session":"cli:local","kind":"user_message"})");
}

// Keys come out in the fixed order t, seq, session, kind, text, meta, prev, whatever order the
// fields were set in. Meta keys come out sorted. The fraction 120000000 ns prints as ".12", with
// trailing zeros dropped.
TEST(AppendEventLineTest, WritesEveryFieldInOrderWithSortedMeta) {
  Event e = baseEvent();
  e.Time = at(1767258331, 120000000);
  e.Kind = "provider_request";
  e.Text = "x";
  e.Meta = Json::object({{"turn", 0}, {"budget", 8000}, {"provider", "anthropic"}});
  e.Prev = std::string(64, 'a');
  EXPECT_EQ(lineOf(e), R"({"t":"2026-01-01T09:05:31.12Z","seq":7,"session":"cli:local",)"
                       R"("kind":"provider_request","text":"x",)"
                       R"("meta":{"budget":8000,"provider":"anthropic","turn":0},)"
                       R"("prev":")" +
                           std::string(64, 'a') + R"("})");
}

TEST(AppendEventLineTest, EscapesTextSoTheRecordStaysOneSafeLine) {
  struct Case {
    std::string text, want;
  };
  const Case kCases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"q\"\\", R"("q\"\\")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Event e = baseEvent();
    e.Text = c.text;
    const std::string line = lineOf(e);
    EXPECT_NE(line.find(R"("text":)" + c.want), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// A double with no fraction prints as an integer (2.0 gives "2"). Plain decimal is used from 1e-6
// up to below 1e21, and exponent form outside that range: 1e-7 gives "1e-7" and 1e21 gives
// "1e+21". The largest uint64 prints in full, not rounded through a double.
TEST(AppendEventLineTest, WritesIntegersAndFractionsInTheirShortestForms) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case kCases[] = {
      {Json(42), "42"},
      {Json(-3), "-3"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(2.0), "2"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(1e-7), "1e-7"},
      {Json(1e-6), "0.000001"},
      {Json(1e21), "1e+21"},
      {Json(123456789.0), "123456789"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Event e = baseEvent();
    e.Meta = Json::object({{"n", c.value}});
    EXPECT_NE(lineOf(e).find(R"("meta":{"n":)" + c.want + "}"), std::string::npos) << lineOf(e);
  }
}

// An empty object is left out entirely. A NaN or infinity at any depth, and meta that is not an
// object, are refused. Because the buffer still reads "keep", a refused record appends nothing,
// which is how Log::Append can fail without using up a sequence number.
TEST(AppendEventLineTest, LeavesOutEmptyMetaAndRefusesValuesWithoutJsonForm) {
  Event e = baseEvent();
  e.Meta = Json::object();
  EXPECT_EQ(lineOf(e).find("meta"), std::string::npos);

  for (const Json& bad :
       {Json::object({{"r", std::numeric_limits<double>::quiet_NaN()}}),
        Json::object({{"r", Json::array({std::numeric_limits<double>::infinity()})}}),
        Json::array({1, 2}), Json("text")}) {
    SCOPED_TRACE(bad.dump());
    e.Meta = bad;
    std::string out = "keep";
    EXPECT_FALSE(appendEventLine(out, e));
    EXPECT_EQ(out, "keep");
  }
}

// Writing and then decoding gives back every field. A "Z" suffix decodes to a zone offset of 0.
TEST(EventDecoderTest, ReadsBackWhatWasWritten) {
  Event e = baseEvent();
  e.Time = at(1767258331, 5);
  e.Text = "héllo <tag>\n";
  e.Meta = Json::object({{"tokens", 1200}, {"ratio", 2.5}, {"what", "history"}, {"nil", nullptr}});
  e.Prev = std::string(64, 'f');
  EventDecoder d;
  Event got;
  ASSERT_TRUE(d.decode(lineOf(e), got));
  EXPECT_EQ(got.Time, e.Time);
  EXPECT_EQ(got.ZoneOffset, 0);
  EXPECT_EQ(got.Seq, 7u);
  EXPECT_EQ(got.Session, "cli:local");
  EXPECT_EQ(got.Kind, "user_message");
  EXPECT_EQ(got.Text, e.Text);
  EXPECT_EQ(got.Prev, e.Prev);
  // Numbers come back as floating-point values.
  const Json& meta = got.Meta.json();
  // The integer 1200 that was written comes back as a floating-point value equal to it.
  EXPECT_TRUE(meta.at("tokens").is_number_float());
  EXPECT_EQ(meta.at("tokens").get<double>(), 1200.0);
  EXPECT_EQ(meta.at("ratio").get<double>(), 2.5);
  EXPECT_EQ(meta.at("what"), "history");
  EXPECT_TRUE(meta.at("nil").is_null());
  // find gives null for a key the meta does not hold, rather than failing.
  EXPECT_EQ(got.Meta.find("absent"), nullptr);
}

// -0.0 is written as "0". The decode-then-encode loop must reach a fixed point on the second pass,
// because each "prev" hash covers exact line bytes.
TEST(EventDecoderTest, ReencodesNegativeZeroAsZeroAndThatLineToItself) {
  Event e = baseEvent();
  e.Meta = Json::object({{"x", -0.0}});
  const std::string written = lineOf(e);
  EXPECT_NE(written.find(R"("meta":{"x":0})"), std::string::npos) << written;

  // Lines of older writers spell it "-0"; they read as zero and re-encode to
  // one fixed form.
  const std::string older = R"({"t":"2026-01-01T09:05:31Z","seq":7,"session":"cli:local",)"
                            R"("kind":"user_message","meta":{"a":-0,"b":-0.0,"c":[-0e1]}})";
  EventDecoder d;
  for (const std::string& line : {written, older}) {
    SCOPED_TRACE(line);
    Event got;
    ASSERT_TRUE(d.decode(line, got));
    const std::string once = lineOf(got);
    Event again;
    ASSERT_TRUE(d.decode(once, again));
    EXPECT_EQ(lineOf(again), once);
  }
  Event got;
  ASSERT_TRUE(d.decode(older, got));
  EXPECT_NE(lineOf(got).find(R"("meta":{"a":0,"b":0,"c":[0]})"), std::string::npos);
}

TEST(EventDecoderTest, ReadsIntegersBeyond64BitsInMetaAsTheNumbersTheWriterMeant) {
  // The writer prints a double below 1e21 in plain decimal, so a value such
  // as 1e20 comes out as an integer literal wider than 64 bits; reading that
  // line back must give the same record and the same bytes.
  struct Case {
    double value;
    std::string literal;
  };
  const Case kCases[] = {
      {1e20, "100000000000000000000"},
      {-1e20, "-100000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {-18446744073709551616.0, "-18446744073709552000"},
  };
  EventDecoder d;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.literal);
    Event e = baseEvent();
    e.Text = "\"" + c.literal + "\\\"" + c.literal;  // the same digits inside a string stay text
    e.Meta = Json::object({{"n", c.value}, {"list", Json::array({c.value, 1})}});
    const std::string written = lineOf(e);
    ASSERT_NE(written.find(R"("n":)" + c.literal + "}"), std::string::npos) << written;
    Event got;
    auto s = d.decode(written, got);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(got.Text, e.Text);
    ASSERT_NE(got.Meta.find("n"), nullptr);
    EXPECT_EQ(got.Meta.find("n")->get<double>(), c.value);
    EXPECT_EQ(lineOf(got), written);
    Event chain;
    // The kChain field set still reads seq from a line whose meta holds a literal wider than 64
    // bits.
    EXPECT_TRUE(d.decode(written, chain, EventDecoder::Fields::kChain));
    EXPECT_EQ(chain.Seq, e.Seq);
  }
  // A sequence number is an integer: one that does not fit stays refused.
  Event got;
  EXPECT_FALSE(d.decode(R"({"seq":100000000000000000000,"meta":{"n":100000000000000000000}})", got));
}

// Key matching ignores case ("SEQ", "Kind") and unknown keys are skipped. A null "t" leaves the
// time at its default. Even "{}" decodes, with seq 0, so a successful decode does not imply a real
// sequence number.
TEST(EventDecoderTest, IgnoresUnknownKeysMatchesCaseAndLeavesMissingFieldsEmpty) {
  EventDecoder d;
  Event got;
  ASSERT_TRUE(d.decode(R"({"SEQ":3,"Kind":"error","extra":{"x":[1,2]},"t":null})", got));
  EXPECT_EQ(got.Seq, 3u);
  EXPECT_EQ(got.Kind, "error");
  EXPECT_EQ(got.Session, "");
  EXPECT_TRUE(got.Meta.json().is_null());
  EXPECT_EQ(got.Time, SystemTime{});

  ASSERT_TRUE(d.decode(R"({})", got));
  EXPECT_EQ(got.Seq, 0u);
}

// Accepts a lowercase 't' separator. 11:05:31.5 at +02:00 minus 7200 s is the base instant plus
// half a second; the offset is kept in seconds.
TEST(EventDecoderTest, KeepsTheZoneOfTheTimeAsWritten) {
  EventDecoder d;
  Event got;
  ASSERT_TRUE(d.decode(R"({"t":"2026-01-01t11:05:31.5+02:00","seq":1})", got));
  EXPECT_EQ(got.Time, at(1767258331, 500000000));
  EXPECT_EQ(got.ZoneOffset, 7200);
}

// Each line is refused with a non-empty message. The reasons are broken or trailing JSON, a
// non-object, a malformed or non-string time, a negative, fractional, string or over-64-bit seq,
// and wrong types for session, kind, text, meta or prev.
TEST(EventDecoderTest, RefusesLinesThatAreNotRecords) {
  const std::string kBad[] = {
      "",
      "not json",
      R"({"seq":1)",
      R"({"seq":1} trailing)",
      R"([1,2])",
      R"({"t":"yesterday","seq":1})",
      R"({"t":12,"seq":1})",
      R"({"t":"2026-01-01T09:05:31,5Z","seq":1})",
      R"({"seq":-1})",
      R"({"seq":1.5})",
      R"({"seq":"1"})",
      R"({"seq":18446744073709551616})",
      R"({"session":5})",
      R"({"kind":["a"]})",
      R"({"text":true})",
      R"({"meta":[1]})",
      R"({"meta":"x"})",
      R"({"prev":1})",
  };
  EventDecoder d;
  for (const std::string& line : kBad) {
    SCOPED_TRACE(line);
    Event got;
    auto s = d.decode(line, got);
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().message().empty());
  }
}

// Invalid UTF-8 inside a JSON string is not an error. Each bad byte reads as the three-byte UTF-8
// form of U+FFFD.
TEST(EventDecoderTest, ReadsInvalidUtf8InsideStringsAsReplacementCharacters) {
  EventDecoder d;
  Event got;
  ASSERT_TRUE(
      d.decode("{\"seq\":1,\"text\":\"a\xff"
               "b\"}",
               got));
  EXPECT_EQ(got.Text,
            "a\xef\xbf\xbd"
            "b");
}

// user_message maps to "user" and assistant_message to "assistant". tool_call and error events are
// dropped, and the remaining order is kept.
TEST(TurnsFromEventsTest, KeepsOnlyUserAndAssistantMessagesInOrder) {
  std::vector<Event> events(4);
  events[0].Kind = "user_message";
  events[0].Text = "hi";
  events[1].Kind = "tool_call";
  events[1].Text = "ls";
  events[2].Kind = "assistant_message";
  events[2].Text = "hello";
  events[3].Kind = "error";
  EXPECT_EQ(TurnsFromEvents(std::move(events)), (std::vector<Turn>{{"user", "hi"}, {"assistant", "hello"}}));
}

}  // namespace
}  // namespace zelko::eventlog
