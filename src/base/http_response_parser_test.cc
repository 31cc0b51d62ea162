/*
 * Tests HttpResponseParser by feeding fixed responses and checking what it ends with: state,
 * status, headers, body, truncation, reuse verdict, bytes taken and error text. Most checks go
 * through expectSameForEverySplit. It parses the whole input against an expected Outcome, then
 * parses the same bytes byte by byte and cut in two at every offset, and requires the same result
 * each time. Table-driven tests build Case values for runCases. Tests on large inputs use
 * parseEveryWayAlike, since a cut at every place costs one full parse per byte. A few tests drive
 * a parser directly to check feed's return value, started() and finish().
 */
#include "base/http_response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelko {
namespace {

using namespace std::string_literals;
using State = HttpResponseParser::State;

// Stands for "all of the input" in Outcome::consumed and Case::consumed; expectSameForEverySplit
// swaps it for input.size(), so a case need not count the bytes of a response that takes
// everything it is given.
constexpr size_t kWhole = static_cast<size_t>(-1);

// What a parser made of some bytes.
struct Outcome {
  State state = State::kHead;
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool truncated = false;
  bool reusable = false;
  // Sum of feed's return values; pieces after the one the parser stopped in are never fed, so this
  // counts only the bytes taken as part of the response.
  size_t consumed = 0;
  std::string error;
};

// Feeds `input` in pieces that end at `cuts` (ascending offsets), as a
// connection would deliver it, stopping where the parser stops taking bytes;
// then, when `closed`, reports the peer's close.
Outcome parse(std::string_view input, size_t cap, bool closed, const std::vector<size_t>& cuts) {
  HttpResponseParser parser(cap);
  Outcome out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The last piece always ends at input.size(), so with no cuts the input goes in one feed, and an
  // empty input still makes one feed of zero bytes.
  ends.push_back(input.size());
  for (size_t end : ends) {
    const std::string_view piece = input.substr(from, end - from);
    const size_t took = parser.feed(piece);
    EXPECT_LE(took, piece.size());
    out.consumed += took;
    from = end;
    // feed takes fewer bytes than offered only once the response is done or failed, so the rest of
    // the input is left unfed, as a caller would leave it for the next response.
    if (took < piece.size()) {
      EXPECT_TRUE(parser.state() == State::kDone || parser.state() == State::kError);
      break;
    }
  }
  // Reported after all feeding, as a close follows the last read; finish leaves a done or failed
  // parser as it is.
  if (closed) parser.finish();
  out.state = parser.state();
  out.status = parser.response().status;
  out.headers = parser.response().headers;
  out.body = parser.response().body;
  out.truncated = parser.response().truncated;
  out.reusable = parser.reusable();
  out.error = parser.error();
  return out;
}

// Cuts after every byte but the last: for size 4 that is {1, 2, 3}, four one-byte pieces; for size
// 0 or 1 there are no cuts and the input goes in one piece.
std::vector<size_t> everyByte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// The same bytes, delivered whole, a byte at a time, and cut in two at every
// place, must read the same: `want` for the whole, and everything the whole
// gave (headers included) for the others.
void expectSameForEverySplit(std::string_view input, size_t cap, bool closed,
                             const Outcome& want) {
  // Only this whole-input parse is held to `want`; the split parses are held to it instead, which
  // is how headers, absent from Case, still get compared.
  const Outcome whole = parse(input, cap, closed, {});
  EXPECT_EQ(whole.state, want.state) << whole.error;
  EXPECT_EQ(whole.error, want.error);
  // For an expected error only the whole parse's state and error text are compared, nothing from
  // response().
  if (want.state == State::kError) return;
  EXPECT_EQ(whole.status, want.status);
  EXPECT_EQ(whole.body, want.body);
  EXPECT_EQ(whole.truncated, want.truncated);
  EXPECT_EQ(whole.reusable, want.reusable);
  // A kWhole in want means every byte fed must be taken; otherwise the count is exact, e.g.
  // head204.size() when a next response follows.
  EXPECT_EQ(whole.consumed, want.consumed == kWhole ? input.size() : want.consumed);

  // One byte-by-byte split plus input.size() - 1 single cuts: a 40-byte input gets 1 + 39 = 40
  // more parses, each of the whole input.
  std::vector<std::vector<size_t>> splits = {everyByte(input.size())};
  for (size_t i = 1; i < input.size(); ++i) splits.push_back({i});
  for (const auto& cuts : splits) {
    SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "byte by byte");
    const Outcome got = parse(input, cap, closed, cuts);
    // ASSERT returns from the whole function on a state mismatch, so the remaining splits are not
    // tried.
    ASSERT_EQ(got.state, whole.state) << got.error;
    EXPECT_EQ(got.error, whole.error);
    EXPECT_EQ(got.status, whole.status);
    EXPECT_EQ(got.headers, whole.headers);
    EXPECT_EQ(got.body, whole.body);
    EXPECT_EQ(got.truncated, whole.truncated);
    EXPECT_EQ(got.reusable, whole.reusable);
    EXPECT_EQ(got.consumed, whole.consumed);
  }
}

// Designated initializers must name fields in this declaration order, or the case does not
// compile; the defaults describe a done 200 response with no body, no cap, no close and no reuse.
struct Case {
  std::string name{};
  std::string input{};
  // 0 is the parser's "no cap".
  size_t cap = 0;
  bool closed = false;  // the peer closes after the input
  State state = State::kDone;
  int status = 200;
  std::string body{};
  bool reusable = false;
  bool truncated = false;
  // Set it when bytes after the response are part of the input, or when the cap stops the body
  // before the input's end.
  size_t consumed = kWhole;  // of a response that is done
  std::string error{};
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome want;
    want.state = c.state;
    want.status = c.status;
    want.body = c.body;
    want.reusable = c.reusable;
    want.truncated = c.truncated;
    want.consumed = c.consumed;
    want.error = c.error;
    expectSameForEverySplit(c.input, c.cap, c.closed, want);
  }
}

// Covers an extension right after the size ("5;name=value"), blanks before one ("6 ; x") and a
// trailer, which headerLine reads with keep false, so it never reaches response().headers.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\nExpires: never\r\n\r\n";

TEST(HttpResponseParserTest, ReadsEachBodyFraming) {
  // "Equal list and repeated" reads 2, 2 and 02 all as 2, so there is no conflict. The largest
  // length, 2^64 - 1, parses without overflow, and its reserve is held to 1 MiB. With both
  // framings, the Transfer-Encoding branch runs before the Content-Length checks, so even -1 is no
  // error there, only a reason to refuse reuse. Another coding last hands the chunk bytes over raw
  // as the body.
  runCases({
      {.name = "content-length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       .body = "hello",
       .reusable = true},
      {.name = "zero content-length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       .reusable = true},
      {.name = "content-length as an equal list and repeated",
       .input = "HTTP/1.1 201 Created\r\nContent-Length: 2, 2\r\ncontent-length: 02\r\n\r\nok",
       .status = 201,
       .body = "ok",
       .reusable = true},
      {.name = "content-length body not complete yet",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       .state = State::kBody,
       .body = "hello"},
      {.name = "the largest content-length",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
       .state = State::kBody,
       .body = "abc"},
      {.name = "chunked with extensions and trailers",
       .input = kChunked,
       .body = "hello world",
       .reusable = true},
      {.name = "chunked as the last of several codings, any letter case",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: x, CHUNKED\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n",
       .body = "abc",
       .reusable = true},
      {.name = "chunk sizes in hex, either case, 16 digits at most",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "A\r\n0123456789\r\n000000000000000b\r\nabcdefghijk\r\n0\r\n\r\n",
       .body = "0123456789abcdefghijk",
       .reusable = true},
      {.name = "chunked, a chunk not complete yet",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab",
       .state = State::kBody,
       .body = "ab"},
      {.name = "another coding last: read until the close",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n",
       .closed = true,
       .body = "3\r\nabc\r\n"},
      {.name = "no framing: read until the close",
       .input = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it",
       .closed = true,
       .body = "all of it"},
      {.name = "no framing, still open",
       .input = "HTTP/1.1 200 OK\r\n\r\nsome",
       .state = State::kBody,
       .body = "some"},
      {.name = "transfer-encoding and content-length: chunked wins, no reuse",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n",
       .body = "abc"},
      {.name = "transfer-encoding and a bad content-length: chunked wins, no reuse",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: -1\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n",
       .body = "abc"},
  });
}

TEST(HttpResponseParserTest, DecidesWhetherTheConnectionMayBeReused) {
  // persistent is !close && (minor >= 1 || keep-alive): HTTP/1.0 needs keep-alive, and chunked
  // needs minor >= 1 as well. Connection tokens are compared whole, so "closed-ish" is not close.
  // A close in any Connection header wins over keep-alive in another.
  runCases({
      {.name = "HTTP/1.0",
       .input = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
       .body = "ok"},
      {.name = "HTTP/1.0 with keep-alive",
       .input = "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
       .body = "ok",
       .reusable = true},
      {.name = "HTTP/1.0 chunked, even with keep-alive",
       .input = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                "2\r\nok\r\n0\r\n\r\n",
       .body = "ok"},
      {.name = "close in a list, any letter case",
       .input = "HTTP/1.1 200 OK\r\nConnection: upgrade, CLOSE\r\nContent-Length: 2\r\n\r\nok",
       .body = "ok"},
      {.name = "close in a second Connection header",
       .input = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nconnection: close\r\n"
                "Content-Length: 2\r\n\r\nok",
       .body = "ok"},
      {.name = "a token that only contains close",
       .input = "HTTP/1.1 200 OK\r\nConnection: closed-ish\r\nContent-Length: 2\r\n\r\nok",
       .body = "ok",
       .reusable = true},
      {.name = "a later minor version is read as 1.1",
       .input = "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok",
       .body = "ok",
       .reusable = true},
  });
}

TEST(HttpResponseParserTest, ReadsStatusLines) {
  runCases({
      {.name = "no reason, no space",
       .input = "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
       .status = 404,
       .reusable = true},
      {.name = "empty reason",
       .input = "HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n",
       .status = 503,
       .reusable = true},
      {.name = "reason with spaces",
       .input = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       .status = 500,
       .reusable = true},
  });
  // Each fails a different test of statusLine's fixed layout. "HTTP/1.1 20" is under 12 bytes.
  // "2000" puts '0' at index 12, where a space or the end must be. "099" starts below 1. "HTTP/11"
  // lacks the dot at index 6. Tabs stand where index 8 or 12 needs a space.
  const std::vector<std::string> bad = {
      "HTTP/2 200 OK",  "http/1.1 200 OK", "HTTP/1.1 20",     "HTTP/1.1 2000 OK",
      "HTTP/1.1  200",  "HTTP/1.1 099 x",  "HTTP/1.1 abc",    "ICY 200 OK",
      "HTTP/1.1\t200",  "HTTP/1.x 200",    "HTTP/1.1 200\tOK", "",
      "HTTP/11 200 OK",
  };
  for (const std::string& line : bad) {
    // A complete head follows each line, so the error comes from the status line as soon as its LF
    // arrives, not from a close.
    const Outcome got = parse(line + "\r\nContent-Length: 0\r\n\r\n", 0, false, {});
    EXPECT_EQ(got.state, State::kError) << line;
    EXPECT_TRUE(got.error.starts_with("malformed status line")) << got.error;
  }
}

TEST(HttpResponseParserTest, KeepsHeaderNamesAsSentAndTrimsValues) {
  // Values lose leading and trailing spaces and tabs but keep inner ones. The name ends at the
  // first colon, so "a:b: c" stays whole. Bytes above 0x7f and 0x01 pass in a value, as
  // hasStrayControl refuses only CR and NUL.
  const std::string input =
      "HTTP/1.1 200 OK\r\nX-Spaced:  \t two words \t\r\nx-lower:v\r\nX-Empty:\r\n"
      "X-Colons: a:b: c\r\nX-Obs-Text: caf\xc3\xa9\x01\r\nContent-Length: 0\r\n\r\n";
  const Outcome got = parse(input, 0, false, {});
  ASSERT_EQ(got.state, State::kDone) << got.error;
  const HttpHeaders want = {{"X-Spaced", "two words"}, {"x-lower", "v"},
                            {"X-Empty", ""},           {"X-Colons", "a:b: c"},
                            {"X-Obs-Text", "caf\xc3\xa9\x01"}, {"Content-Length", "0"}};
  EXPECT_EQ(got.headers, want);
  // The whole parse's own outcome becomes the expectation, consumed and reusable stated outright,
  // so each split is also checked for the same headers.
  Outcome want_outcome = got;
  want_outcome.consumed = kWhole;
  want_outcome.reusable = true;
  expectSameForEverySplit(input, 0, false, want_outcome);
}

TEST(HttpResponseParserTest, SkipsInterimResponses) {
  const std::string input =
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const Outcome got = parse(input, 0, false, {});
  ASSERT_EQ(got.state, State::kDone) << got.error;
  // endOfHead clears the 100 and 103 heads, X-Interim and Link with them, before the final status
  // line, leaving only the final response's header.
  EXPECT_EQ(got.headers, (HttpHeaders{{"Content-Length", "2"}}));
  // The interim Content-Length and Connection: close are cleared with the interim headers, so the
  // final response stays reusable. A close right after an interim head finds the parser back at
  // the status line in kHead, which finish reports as an early close.
  runCases({
      {.name = "100 and 103, then 200", .input = input, .body = "ok", .reusable = true},
      {.name = "an interim response's framing headers do not count",
       .input = "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       .body = "ok",
       .reusable = true},
      {.name = "closed after the interim response",
       .input = "HTTP/1.1 100 Continue\r\n\r\n",
       .closed = true,
       .state = State::kError,
       .error = "connection closed before the response ended"},
      {.name = "101 is not for this client",
       .input = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       .state = State::kError,
       .error = "unexpected 101 Switching Protocols"},
  });
}

TEST(HttpResponseParserTest, ReadsNoBodyFor204And304) {
  const std::string head204 = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string head304len = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n";
  // endOfHead finishes 204 and 304 at the blank line, so feed stops right after it and leaves the
  // next bytes. Any Transfer-Encoding, a non-zero length, or a bad or conflicting one marks those
  // bytes as possibly coming and refuses reuse, but never fails.
  runCases({
      {.name = "204", .input = head204, .status = 204, .reusable = true},
      {.name = "204 followed by more bytes: they are left",
       .input = head204 + "HTTP/1.1 200 OK\r\n",
       .status = 204,
       .reusable = true,
       .consumed = head204.size()},
      {.name = "304 with zero length",
       .input = "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n",
       .status = 304,
       .reusable = true},
      {.name = "304 announcing a length: done, but the bytes may follow",
       .input = head304len + "hello",
       .status = 304,
       .consumed = head304len.size()},
      {.name = "204 announcing chunks",
       .input = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
       .status = 204},
      {.name = "204 with a broken length is still done, not reused",
       .input = "HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n",
       .status = 204},
  });
}

TEST(HttpResponseParserTest, CutsABodyLongerThanTheCap) {
  const std::string length_head = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
  // A body that ends exactly at the cap is not truncated. A length body ends when remaining_
  // reaches 0, a chunked one at its zero-size chunk, and a close-delimited one at finish, with no
  // byte past the cap ever fed.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\n\r\n";
  // Counts: "5;name=value\r\n" plus "hello\r\n" is 21 bytes, and "6 ; x\r\n" is 7. With cap 7, two
  // more data bytes fill the body. With cap 5, the chunk ends at the cap and its CRLF is read; the
  // next non-zero size line then ends the response as truncated. The close-delimited head is 19
  // bytes, so cap 3 takes 22.
  runCases({
      {.name = "inside a content-length body",
       .input = length_head + "hello world",
       .cap = 7,
       .body = "hello w",
       .truncated = true,
       .consumed = length_head.size() + 7},
      {.name = "content-length body exactly at the cap",
       .input = length_head + "hello world",
       .cap = 11,
       .body = "hello world",
       .reusable = true},
      {.name = "inside a chunk",
       .input = chunked_head + chunks,
       .cap = 7,
       .body = "hello w",
       .truncated = true,
       .consumed = chunked_head.size() + 21 + 7 + 2},
      {.name = "at the end of a chunk, with another announced",
       .input = chunked_head + chunks,
       .cap = 5,
       .body = "hello",
       .truncated = true,
       .consumed = chunked_head.size() + 21 + 7},
      // Known to be longer as soon as the framing says more is coming: the
      // caller need not wait for a byte that may never arrive.
      {.name = "content-length, the input ends at the cap",
       .input = length_head + "hello w",
       .cap = 7,
       .body = "hello w",
       .truncated = true},
      {.name = "chunked, the input ends with the size line of a chunk past the cap",
       .input = chunked_head + "5\r\nhello\r\n6\r\n",
       .cap = 5,
       .body = "hello",
       .truncated = true},
      {.name = "chunked body exactly at the cap",
       .input = chunked_head + chunks,
       .cap = 11,
       .body = "hello world",
       .reusable = true},
      {.name = "until the close",
       .input = "HTTP/1.1 200 OK\r\n\r\nhello world",
       .cap = 3,
       .body = "hel",
       .truncated = true,
       .consumed = 19 + 3},
      {.name = "until the close, exactly at the cap",
       .input = "HTTP/1.1 200 OK\r\n\r\nhello",
       .cap = 5,
       .closed = true,
       .body = "hello"},
  });
}

TEST(HttpResponseParserTest, RefusesBadContentLengths) {
  // Each value fails parseLength's digits-only, overflow-checked reading; 18446744073709551616 is
  // 2^64, one past the largest uint64_t.
  for (const std::string value :
       {"-1", "0x10", "+5", "5a", "", "1 2", "5,", "18446744073709551616",
        "99999999999999999999999", "1e3"}) {
    SCOPED_TRACE(value);
    const Outcome got =
        parse("HTTP/1.1 200 OK\r\nContent-Length: " + value + "\r\n\r\nhello", 0, false, {});
    EXPECT_EQ(got.state, State::kError);
    EXPECT_EQ(got.error, "invalid Content-Length");
  }
  // With no Transfer-Encoding, lengths that differ fail whether they come in two headers or in one
  // list.
  runCases({
      {.name = "differing repeated headers",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       .state = State::kError,
       .error = "conflicting Content-Length values"},
      {.name = "differing values in a list",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!",
       .state = State::kError,
       .error = "conflicting Content-Length values"},
  });
}

TEST(HttpResponseParserTest, RefusesMalformedChunks) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "5\r\r\n" leaves "5\r" once one CR is stripped, a stray control. After "abc", a second CR or
  // any byte but CR-LF fails in kChunkDataEnd. "abc\n\n" takes the bare LF as the chunk's end, so
  // the second LF is read as an empty size line. Seventeen digits fail on the digit count, leading
  // zeros included. The 5004-byte extension line is over kMaxChunkLineBytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zz\r\n", "malformed chunk size"},
      {"\r\n", "malformed chunk size"},
      {"-1\r\n", "malformed chunk size"},
      {"0x5\r\nhello\r\n", "malformed chunk size"},
      {"5 x\r\nhello\r\n", "malformed chunk size"},
      {"5\r\r\nhello\r\n", "malformed chunk size"},
      {";x\r\n", "malformed chunk size"},
      {"10000000000000000\r\n", "chunk size too large"},
      {"00000000000000005\r\n", "chunk size too large"},
      {"3\r\nhello\r\n0\r\n\r\n", "malformed chunked body: chunk data longer than its size"},
      {"3\r\nabc\r\r\n", "malformed chunked body: chunk data longer than its size"},
      {"3\r\nabc\n\n", "malformed chunk size"},
      {"3\r\nabc\r\n0\r\nno colon\r\n\r\n", "header line without a colon"},
      {"3\r\nabc\r\n0\r\n folded\r\n\r\n", "obsolete line folding in the response head"},
      {"5;" + std::string(5000, 'e') + "\r\nhello\r\n", "chunk size line too long"},
  };
  for (const auto& [chunks, error] : cases) {
    SCOPED_TRACE(chunks.substr(0, 40));
    Outcome want;
    want.state = State::kError;
    want.error = error;
    expectSameForEverySplit(head + chunks, 0, false, want);
  }
}

TEST(HttpResponseParserTest, RefusesMalformedHeaderLines) {
  // "X\x01" and "A: 1" are two literals because a hex escape would otherwise take the following A
  // as a hex digit. The s suffix keeps the bytes after the NUL in the std::string. "X-A: 1\r\r\n"
  // keeps one CR after the line end's CR is stripped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"X-A: 1\r\n  continued\r\n", "obsolete line folding in the response head"},
      {"\tX-A: 1\r\n", "obsolete line folding in the response head"},
      {"X-A : 1\r\n", "invalid header name"},
      {": 1\r\n", "invalid header name"},
      {"X A: 1\r\n", "invalid header name"},
      {"X\x01"
       "A: 1\r\n",
       "invalid header name"},
      {"X-\xc3\xa9: 1\r\n", "invalid header name"},
      {"X-A 1\r\n", "header line without a colon"},
      {"X-A: a\rb\r\n", "CR or NUL inside a line of the response head"},
      {"X-A: a\0b\r\n"s, "CR or NUL inside a line of the response head"},
      {"X-A: 1\r\r\n", "CR or NUL inside a line of the response head"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    Outcome want;
    want.state = State::kError;
    want.error = error;
    // The bad line sits between the status line and Content-Length: 0, so a head that got past it
    // would end done rather than in error.
    expectSameForEverySplit("HTTP/1.1 200 OK\r\n" + line + "Content-Length: 0\r\n\r\n", 0,
                            false, want);
  }
}

// A head of exactly `size` bytes: status line, one filler header, blank line.
std::string headOfSize(size_t size) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string name = "X-Fill: ";
  // The filler is size minus 17 for the status line, 8 for "X-Fill: " and 4 for the two closing
  // line ends, so size must be at least 29. nextLine counts each line with its line end, so
  // section_bytes_ sums to exactly size.
  return status + name + std::string(size - status.size() - name.size() - 4, 'f') + "\r\n\r\n";
}

// Too big for a cut at every place: whole, byte by byte, and a few cuts.
Outcome parseEveryWayAlike(const std::string& input) {
  const Outcome whole = parse(input, 0, false, {});
  // Cuts at 1000 and three bytes before the end put one split inside the filler line and one
  // inside the final line ends.
  for (const auto& cuts : {everyByte(input.size()), std::vector<size_t>{1000},
                           std::vector<size_t>{input.size() - 3}}) {
    const Outcome got = parse(input, 0, false, cuts);
    EXPECT_EQ(got.state, whole.state);
    EXPECT_EQ(got.error, whole.error);
    if (whole.state == State::kDone) {
      EXPECT_EQ(got.consumed, whole.consumed);
    }
  }
  return whole;
}

TEST(HttpResponseParserTest, LimitsTheHead) {
  const size_t limit = HttpResponseParser::kMaxHeadBytes;
  // No framing: the head is read and the body runs until the close.
  EXPECT_EQ(parseEveryWayAlike(headOfSize(limit)).state, State::kBody);
  // At 65537 bytes, the status and filler lines fit, 65535 bytes together, and the 2-byte blank
  // line is then over the 1 byte left.
  const Outcome over = parseEveryWayAlike(headOfSize(limit + 1));
  EXPECT_EQ(over.state, State::kError);
  EXPECT_EQ(over.error, "response head larger than 65536 bytes");

  // One endless line is refused once it passes the limit, not at its end.
  HttpResponseParser endless(0);
  const std::string filler(limit, 'a');
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  // The status line's 17 bytes are counted and "X: " is held in line_. The 65536-byte filler then
  // gives 3 + 65536 > 65536 - 17, so nextLine refuses it with no LF in sight.
  EXPECT_EQ(endless.feed(start), start.size());
  endless.feed(filler);
  EXPECT_EQ(endless.state(), State::kError);

  std::string lines;
  // 200 lines is kMaxHeaderLines exactly and passes; the 204 status lets the head end as done
  // without any body framing.
  for (int i = 0; i < 200; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parseEveryWayAlike("HTTP/1.1 204 No Content\r\n" + lines + "\r\n").state,
            State::kDone);
  const Outcome too_many =
      parseEveryWayAlike("HTTP/1.1 204 No Content\r\n" + lines + "X-200: v\r\n\r\n");
  EXPECT_EQ(too_many.state, State::kError);
  EXPECT_EQ(too_many.error, "more than 200 header lines");
}

TEST(HttpResponseParserTest, LimitsTheTrailersLikeAHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  std::string lines;
  // The zero-size chunk reset the line counter, so 201 trailer lines trip it afresh and the
  // message names trailers.
  for (int i = 0; i < 201; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  const Outcome too_many = parseEveryWayAlike(head + lines + "\r\n");
  EXPECT_EQ(too_many.error, "more than 200 trailer lines");

  const Outcome too_big =
      parseEveryWayAlike(head + "X: " + std::string(HttpResponseParser::kMaxHeadBytes, 't') +
                         "\r\n\r\n");
  EXPECT_EQ(too_big.error, "trailer section larger than 65536 bytes");

  // The head's size does not count against the trailers.
  const std::string big_head = headOfSize(HttpResponseParser::kMaxHeadBytes);
  // headOfSize ends with filler and "\r\n\r\n". Swapping its last 32 bytes for the 32 of
  // "\r\nTransfer-Encoding: chunked\r\n\r\n" keeps the head at exactly 65536. The zero-size chunk
  // then resets section_bytes_, so the 60005-byte trailer line fits.
  const std::string chunked = big_head.substr(0, big_head.size() - 32) +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(chunked.size(), HttpResponseParser::kMaxHeadBytes);
  const Outcome fine =
      parseEveryWayAlike(chunked + "1\r\na\r\n0\r\nX: " + std::string(60000, 't') + "\r\n\r\n");
  EXPECT_EQ(fine.state, State::kDone) << fine.error;
}

TEST(HttpResponseParserTest, LeavesTheBytesAfterTheResponse) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n";
  // Each case leaves a whole next response unread, and consumed stops at the end of the first.
  // With garbage after the body, reusable() stays true; that the bytes came shows only in consumed
  // falling short of the input.
  runCases({
      {.name = "after a content-length body",
       .input = length + next,
       .body = "ok",
       .reusable = true,
       .consumed = length.size()},
      {.name = "after a chunked body",
       .input = chunked + next,
       .body = "ok",
       .reusable = true,
       .consumed = chunked.size()},
      {.name = "a body longer than its length",
       .input = length + "garbage",
       .body = "ok",
       .reusable = true,
       .consumed = length.size()},
  });
  // Once done, nothing more is taken.
  HttpResponseParser parser(0);
  EXPECT_EQ(parser.feed(length), length.size());
  // feed's loop runs only in kHead or kBody, so a done parser returns 0 for any input.
  EXPECT_EQ(parser.feed(next), 0u);
  EXPECT_EQ(parser.state(), State::kDone);
}

TEST(HttpResponseParserTest, ReadsBareLineFeedsAsLineEnds) {
  // In the mixed case, a header line ends in a bare LF and the blank line in CRLF. nextLine strips
  // one CR before the LF, so "\r\n" still reads as the empty line that ends the head. Chunk data
  // may end in a bare LF too, which kChunkDataEnd accepts.
  runCases({
      {.name = "head",
       .input = "HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok",
       .body = "ok",
       .reusable = true},
      {.name = "chunked framing and trailers",
       .input = "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n1;e\r\n!\n0\nT: 1\n\n",
       .body = "ok!",
       .reusable = true},
      {.name = "mixed",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok",
       .body = "ok",
       .reusable = true},
  });
}

TEST(HttpResponseParserTest, ReportsTheCloseAccordingToWhereItCame) {
  const std::string early = "connection closed before the response ended";
  // Only a body in kCloseBody is complete at the close. Anywhere else, a lone CR after chunk data
  // or a head still waiting for its blank line included, the close is an early-close error. A
  // parser already done or failed keeps its result.
  runCases({
      {.name = "in the status line",
       .input = "HTTP/1.1 20",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "in the headers",
       .input = "HTTP/1.1 200 OK\r\nContent-Len",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "before the blank line",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "in a content-length body",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "in a chunk size",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "in a chunk",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "after a chunk's data",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "in the trailers",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n",
       .closed = true,
       .state = State::kError,
       .error = early},
      {.name = "a body that runs until the close",
       .input = "HTTP/1.1 200 OK\r\n\r\nhello",
       .closed = true,
       .body = "hello"},
      {.name = "an empty body that runs until the close",
       .input = "HTTP/1.1 200 OK\r\n\r\n",
       .closed = true},
      {.name = "after the response is done",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       .closed = true,
       .body = "ok",
       .reusable = true},
      {.name = "after an error",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
       .closed = true,
       .state = State::kError,
       .error = "invalid Content-Length"},
  });

  HttpResponseParser nothing(0);
  EXPECT_FALSE(nothing.started());
  // An empty feed does not count as a start, so finish reports that no byte ever arrived.
  EXPECT_EQ(nothing.feed(""), 0u);
  EXPECT_FALSE(nothing.started());
  nothing.finish();
  EXPECT_EQ(nothing.state(), State::kError);
  EXPECT_EQ(nothing.error(), "Empty reply from server");

  HttpResponseParser one_byte(0);
  // One byte of a status line is enough for started() and for the early-close message.
  EXPECT_EQ(one_byte.feed("H"), 1u);
  EXPECT_TRUE(one_byte.started());
  one_byte.finish();
  EXPECT_EQ(one_byte.error(), early);
}

TEST(HttpResponseParserTest, ErrorsQuoteOnlyAFewPrintableCharacters) {
  // A 508-byte status line that begins and ends with a control byte; statusLine refuses it and
  // quotes its start.
  const std::string hostile = "\x1b]52;c;" + std::string(500, 'A') + "\x07";
  const Outcome got = parse(hostile + "\r\n\r\n", 0, false, {});
  ASSERT_EQ(got.state, State::kError);
  EXPECT_LT(got.error.size(), 60u) << got.error;
  for (char c : got.error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << got.error;
  // peerExcerpt keeps 20 characters: the leading control byte as '?', the six printable ones after
  // it and 13 A's. It adds "..." because more followed, for a message of 47 characters.
  EXPECT_EQ(got.error, "malformed status line \"?]52;c;AAAAAAAAAAAAA...\"");
}

}  // namespace
}  // namespace zelko
