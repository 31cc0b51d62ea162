// libFuzzer target: arbitrary bytes as a server's reply. The first byte
// chooses the body cap, the second whether the peer closes after the last byte
// and how the rest is cut into pieces; the rest is the reply. However the
// reply is cut, the parser must read it as it reads the whole (same state,
// error, status, headers, body, reuse, bytes taken), never take more than it
// is given, never leave an error or a finished response for another state,
// keep the body within the cap, and find the same end in just the bytes it
// took: a response's end must depend on its own bytes only, or the next
// response on the connection would be read from the wrong place.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_response_parser.h"
#include "testing/fuzzing.h"

namespace {

using zelko::HttpResponseParser;
using State = HttpResponseParser::State;

struct Outcome {
  State state = State::kHead;
  int status = 0;
  zelko::HttpHeaders headers;
  std::string body;
  bool truncated = false;
  bool reusable = false;
  size_t consumed = 0;
  std::string error;
};

bool isFinal(State s) { return s == State::kDone || s == State::kError; }

// The next piece is as long as the byte it starts with says, mixed with
// `stride`; stride 0 gives the whole reply at once, 1 a byte at a time.
size_t pieceSize(std::string_view reply, size_t at, unsigned stride) {
  if (stride == 0) return reply.size() - at;
  if (stride == 1) return 1;
  return 1 + (static_cast<unsigned char>(reply[at]) ^ stride) % (stride * 2);
}

Outcome parse(std::string_view reply, size_t cap, bool closed, unsigned stride) {
  HttpResponseParser parser(cap);
  Outcome out;
  size_t at = 0;
  while (at < reply.size()) {
    const std::string_view piece = reply.substr(at, pieceSize(reply, at, stride));
    const State before = parser.state();
    const size_t took = parser.feed(piece);
    ZELKO_FUZZ_CHECK(took <= piece.size());
    ZELKO_FUZZ_CHECK(took == piece.size() || isFinal(parser.state()));
    ZELKO_FUZZ_CHECK(!isFinal(before) || (parser.state() == before && took == 0));
    ZELKO_FUZZ_CHECK(parser.started());
    if (cap != 0) ZELKO_FUZZ_CHECK(parser.response().body.size() <= cap);
    out.consumed += took;
    at += piece.size();
    if (took < piece.size()) break;
  }
  const State before_close = parser.state();
  if (closed) parser.finish();
  if (isFinal(before_close)) ZELKO_FUZZ_CHECK(parser.state() == before_close);
  if (closed) ZELKO_FUZZ_CHECK(isFinal(parser.state()));

  out.state = parser.state();
  out.status = parser.response().status;
  out.headers = parser.response().headers;
  out.body = parser.response().body;
  out.truncated = parser.response().truncated;
  out.reusable = parser.reusable();
  out.error = parser.error();
  ZELKO_FUZZ_CHECK((out.state == State::kError) == !out.error.empty());
  ZELKO_FUZZ_CHECK(out.error.size() <= 80);
  for (char c : out.error) ZELKO_FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  ZELKO_FUZZ_CHECK(!out.reusable || (out.state == State::kDone && !out.truncated));
  ZELKO_FUZZ_CHECK(!out.truncated || out.state == State::kDone);
  if (cap != 0) ZELKO_FUZZ_CHECK(out.body.size() <= cap);
  return out;
}

void checkSame(const Outcome& a, const Outcome& b) {
  ZELKO_FUZZ_CHECK(a.state == b.state);
  ZELKO_FUZZ_CHECK(a.error == b.error);
  if (a.state == State::kError) return;  // how much of a bad reply was taken varies
  ZELKO_FUZZ_CHECK(a.status == b.status);
  ZELKO_FUZZ_CHECK(a.headers == b.headers);
  ZELKO_FUZZ_CHECK(a.body == b.body);
  ZELKO_FUZZ_CHECK(a.truncated == b.truncated);
  ZELKO_FUZZ_CHECK(a.reusable == b.reusable);
  ZELKO_FUZZ_CHECK(a.consumed == b.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = data[0] % 4 == 0 ? 0 : data[0] >> 2;
  const bool closed = (data[1] & 1) != 0;
  const unsigned stride = data[1] >> 1;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = parse(reply, cap, closed, 0);
  checkSame(whole, parse(reply, cap, closed, stride));
  if (reply.size() <= 1024) checkSame(whole, parse(reply, cap, closed, 1));

  // A finished response ends where its own bytes say: given only what it
  // took, a parser finds the same end. The one exception is a body that runs
  // until the close and was cut at the cap: only the byte past the cap, which
  // is not taken, shows that it was longer.
  if (whole.state == State::kDone && whole.consumed < reply.size()) {
    const Outcome prefix = parse(reply.substr(0, whole.consumed), cap, false, 0);
    if (whole.truncated && prefix.state == State::kBody) {
      ZELKO_FUZZ_CHECK(prefix.body == whole.body && prefix.body.size() == cap);
    } else {
      checkSame(whole, prefix);
    }
  }
  return 0;
}
