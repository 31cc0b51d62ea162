// The reader walks the response as a sequence of steps (status line, header
// lines, then one body framing) and never looks at a byte twice: a line that a
// feed cuts in two is kept in line_ until its LF arrives, and a line that
// arrives whole is read in place. Limits are checked on byte counts, before a
// line's content, so the same bytes give the same outcome however the
// connection splits them.

#include "base/http_response_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace zelko {
namespace {

// Reserving for a body the server announces helps big downloads, but the
// announcement is the peer's word: never reserve more than this ahead.
constexpr uint64_t kMaxBodyReserve = 1 << 20;
constexpr size_t kMaxChunkSizeDigits = 16;  // 64 bits
constexpr size_t kQuotedPeerChars = 20;

constexpr char kClosedEarly[] = "connection closed before the response ended";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A line's CR belongs only before its LF; a CR elsewhere is read as a line
// end by some peers and not by others, and a NUL cuts C strings short.
bool hasStrayControl(std::string_view line) {
  return line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;
}

// The first few characters of the peer's text, printable ASCII only, so that
// an error can say what arrived without carrying the peer's bytes along.
std::string peerExcerpt(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kQuotedPeerChars)) {
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (s.size() > kQuotedPeerChars) out += "...";
  return out;
}

// A Content-Length value: digits only, no sign, no overflow.
bool parseLength(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// What the framing headers of a head say, read in one pass.
struct Framing {
  bool has_length = false;
  bool bad_length = false;
  bool conflicting_length = false;
  uint64_t length = 0;
  bool has_transfer_encoding = false;
  std::string_view last_coding;
  bool close = false;
  bool keep_alive = false;
};

Framing readFraming(const HttpHeaders& headers) {
  Framing f;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Content-Length")) {
      forEachListElement(value, [&](std::string_view element) {
        uint64_t v = 0;
        if (!parseLength(element, v)) {
          f.bad_length = true;
        } else if (f.has_length && v != f.length) {
          f.conflicting_length = true;
        }
        f.has_length = true;
        f.length = v;
      });
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      f.has_transfer_encoding = true;
      forEachListElement(value, [&](std::string_view element) {
        if (!element.empty()) f.last_coding = element;
      });
    } else if (equalsIgnoreCase(name, "Connection")) {
      forEachListElement(value, [&](std::string_view element) {
        if (equalsIgnoreCase(element, "close")) f.close = true;
        if (equalsIgnoreCase(element, "keep-alive")) f.keep_alive = true;
      });
    }
  }
  return f;
}

}  // namespace

HttpResponseParser::HttpResponseParser(size_t max_body_bytes) : max_body_bytes_(max_body_bytes) {}

size_t HttpResponseParser::feed(std::string_view data) {
  if (!data.empty()) started_ = true;
  size_t used = 0;
  while (used < data.size() && (state_ == State::kHead || state_ == State::kBody)) {
    std::string_view line;
    switch (step_) {
      case Step::kStatusLine:
      case Step::kHeaderLine:
      case Step::kTrailerLine: {
        size_t length = 0;
        const auto status = nextLine(data, used, kMaxHeadBytes - section_bytes_, line, length);
        if (status == LineStatus::kTooLong) {
          fail(step_ == Step::kTrailerLine ? "trailer section larger than 65536 bytes"
                                           : "response head larger than 65536 bytes");
        } else if (status == LineStatus::kLine) {
          section_bytes_ += length;
          headLine(line);
        }
        break;
      }
      case Step::kChunkSize: {
        size_t length = 0;
        const auto status = nextLine(data, used, kMaxChunkLineBytes, line, length);
        if (status == LineStatus::kTooLong) {
          fail("chunk size line too long");
        } else if (status == LineStatus::kLine) {
          chunkSizeLine(line);
        }
        break;
      }
      case Step::kLengthBody:
      case Step::kChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - used));
        const size_t took = appendBody(data.data() + used, n);
        used += took;
        remaining_ -= took;
        if (remaining_ == 0) {
          if (step_ == Step::kLengthBody) {
            done(false);
          } else {
            step_ = Step::kChunkDataEnd;
            saw_chunk_cr_ = false;
          }
        } else if (bodyFull()) {
          // The framing says more is coming: the body is longer than the cap.
          done(true);
        }
        break;
      }
      case Step::kCloseBody: {
        const size_t took = appendBody(data.data() + used, data.size() - used);
        used += took;
        if (used < data.size()) done(true);
        break;
      }
      case Step::kChunkDataEnd: {
        const char c = data[used++];
        if (c == '\r' && !saw_chunk_cr_) {
          saw_chunk_cr_ = true;
        } else if (c == '\n') {
          step_ = Step::kChunkSize;
        } else {
          fail("malformed chunked body: chunk data longer than its size");
        }
        break;
      }
    }
  }
  return used;
}

void HttpResponseParser::finish() {
  if (state_ == State::kDone || state_ == State::kError) return;
  if (state_ == State::kBody && step_ == Step::kCloseBody) {
    done(false);
    return;
  }
  fail(started_ ? kClosedEarly : "Empty reply from server");
}

HttpResponseParser::LineStatus HttpResponseParser::nextLine(std::string_view data, size_t& used,
                                                            size_t limit, std::string_view& line,
                                                            size_t& length) {
  if (line_taken_) {
    line_.clear();
    line_taken_ = false;
  }
  const char* begin = data.data() + used;
  const size_t avail = data.size() - used;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', avail));
  const size_t take = lf != nullptr ? static_cast<size_t>(lf - begin) + 1 : avail;
  // A line of L bytes (its LF included) is too long when L > limit, whether
  // it comes whole or in pieces.
  if (line_.size() + take > limit) return LineStatus::kTooLong;
  used += take;
  if (lf == nullptr) {
    line_.append(begin, take);
    return LineStatus::kPartial;
  }
  if (line_.empty()) {
    line = std::string_view(begin, take - 1);
  } else {
    line_.append(begin, take - 1);
    line = line_;
    line_taken_ = true;
  }
  length = line.size() + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return LineStatus::kLine;
}

bool HttpResponseParser::headLine(std::string_view line) {
  if (hasStrayControl(line)) return fail("CR or NUL inside a line of the response head");
  switch (step_) {
    case Step::kStatusLine:
      if (!statusLine(line)) return false;
      step_ = Step::kHeaderLine;
      return true;
    case Step::kHeaderLine:
      if (line.empty()) return endOfHead();
      return headerLine(line, true);
    case Step::kTrailerLine:
      if (line.empty()) {
        done(false);
        return true;
      }
      return headerLine(line, false);
    default:
      return true;
  }
}

bool HttpResponseParser::statusLine(std::string_view line) {
  // "HTTP/1.1 200" is the shortest; the reason after a space is ignored.
  const bool ok = line.size() >= 12 && line.starts_with("HTTP/1.") && isDigit(line[7]) &&
                  line[8] == ' ' && line[9] >= '1' && line[9] <= '9' && isDigit(line[10]) &&
                  isDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
  if (!ok) return fail("malformed status line \"" + peerExcerpt(line) + "\"");
  version_minor_ = line[7] - '0';
  response_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return true;
}

bool HttpResponseParser::headerLine(std::string_view line, bool keep) {
  // A line that starts with a blank continued the previous one in old HTTP;
  // peers disagree on how to join it, so it is refused rather than guessed.
  if (line.front() == ' ' || line.front() == '\t') {
    return fail("obsolete line folding in the response head");
  }
  if (++section_lines_ > kMaxHeaderLines) {
    return fail(keep ? "more than 200 header lines" : "more than 200 trailer lines");
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("header line without a colon");
  const std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return fail("invalid header name");
  }
  if (keep) response_.headers.emplace_back(name, trimBlanks(line.substr(colon + 1)));
  return true;
}

bool HttpResponseParser::endOfHead() {
  const int status = response_.status;
  if (status == 101) return fail("unexpected 101 Switching Protocols");
  if (status < 200) {
    // An interim response: the final one follows on the same connection.
    response_.status = 0;
    response_.headers.clear();
    section_bytes_ = 0;
    section_lines_ = 0;
    step_ = Step::kStatusLine;
    return true;
  }

  const Framing f = readFraming(response_.headers);
  const bool persistent = !f.close && (version_minor_ >= 1 || f.keep_alive);
  state_ = State::kBody;
  section_bytes_ = 0;
  section_lines_ = 0;

  if (status == 204 || status == 304) {
    // No body, whatever the headers say; but a server that announces one may
    // well send it, and those bytes would be read as the next response.
    const bool stray = f.has_transfer_encoding ||
                       (f.has_length && (f.bad_length || f.conflicting_length || f.length != 0));
    reusable_ = persistent && !stray;
    done(false);
    return true;
  }
  if (f.has_transfer_encoding) {
    // A message carrying both framings, or chunked over HTTP/1.0, was framed
    // by someone who disagrees with us about where it ends: read it, but do
    // not trust the connection afterwards.
    reusable_ = persistent && !f.has_length && version_minor_ >= 1;
    if (equalsIgnoreCase(f.last_coding, "chunked")) {
      step_ = Step::kChunkSize;
    } else {
      reusable_ = false;
      step_ = Step::kCloseBody;
    }
    return true;
  }
  if (f.has_length) {
    if (f.bad_length) return fail("invalid Content-Length");
    if (f.conflicting_length) return fail("conflicting Content-Length values");
    reusable_ = persistent;
    remaining_ = f.length;
    step_ = Step::kLengthBody;
    uint64_t reserve = std::min(remaining_, kMaxBodyReserve);
    if (max_body_bytes_ != 0) reserve = std::min<uint64_t>(reserve, max_body_bytes_);
    response_.body.reserve(static_cast<size_t>(reserve));
    if (remaining_ == 0) done(false);
    return true;
  }
  reusable_ = false;
  step_ = Step::kCloseBody;
  return true;
}

bool HttpResponseParser::chunkSizeLine(std::string_view line) {
  if (hasStrayControl(line)) return fail("malformed chunk size");
  size_t digits = 0;
  uint64_t size = 0;
  while (digits < line.size() && hexDigitValue(line[digits]) >= 0) {
    if (digits == kMaxChunkSizeDigits) return fail("chunk size too large");
    size = size << 4 | static_cast<uint64_t>(hexDigitValue(line[digits]));
    ++digits;
  }
  // Blanks may come before an extension ("5 ;name=value"); the extension
  // itself is of no use to this client.
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) return fail("malformed chunk size");
  if (size == 0) {
    step_ = Step::kTrailerLine;
    section_bytes_ = 0;
    section_lines_ = 0;
    return true;
  }
  if (bodyFull()) {
    done(true);
    return true;
  }
  remaining_ = size;
  step_ = Step::kChunkData;
  return true;
}

size_t HttpResponseParser::appendBody(const char* p, size_t n) {
  if (max_body_bytes_ != 0) n = std::min(n, max_body_bytes_ - response_.body.size());
  response_.body.append(p, n);
  return n;
}

bool HttpResponseParser::bodyFull() const {
  return max_body_bytes_ != 0 && response_.body.size() >= max_body_bytes_;
}

void HttpResponseParser::done(bool truncated) {
  state_ = State::kDone;
  if (truncated) {
    response_.truncated = true;
    reusable_ = false;
  }
  line_.clear();
}

bool HttpResponseParser::fail(std::string message) {
  state_ = State::kError;
  reusable_ = false;
  error_ = std::move(message);
  line_.clear();
  return false;
}

}  // namespace zelko
