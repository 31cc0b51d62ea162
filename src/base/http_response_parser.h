#pragma once

// An incremental reader of one HTTP/1.1 response, fed the bytes of a
// connection as they arrive. It owns no socket: the caller reads, feeds and
// reports the close. The peer may be hostile, so every part of the framing is
// checked strictly (a lenient reading here is how one response's body ends up
// read as the next response), and memory stays bounded by the head limits
// below plus the body cap.
//
// What it takes:
//   - a status line "HTTP/1.x NNN reason" (the reason may be empty, and the
//     space before it may be missing); lines end in CRLF or a bare LF;
//   - interim 1xx responses other than 101 are skipped, headers and all; 101
//     is an error, as this client never asks to switch protocols;
//   - header lines "name: value" with a token name; an obs-fold continuation,
//     a bare CR or a NUL in a line is an error. A head holds at most
//     kMaxHeadBytes bytes and kMaxHeaderLines header lines; the trailer
//     section of a chunked body is held to the same limits;
//   - the body framed by the status (1xx, 204 and 304 have none), then a
//     Transfer-Encoding whose last coding is "chunked", then any other
//     Transfer-Encoding (read until the close), then Content-Length (digits
//     only; equal repeated values are one value), else until the close.
//
// Not thread-safe; one parser per response.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace zelko {

// Reads one HTTP/1.1 response from the bytes of a connection as they arrive.
class HttpResponseParser {
 public:
  static constexpr size_t kMaxHeadBytes = 64 * 1024;  // status line, headers, blank line
  static constexpr size_t kMaxHeaderLines = 200;
  static constexpr size_t kMaxChunkLineBytes = 4096;  // a chunk's size line with extensions

  enum class State { kHead, kBody, kDone, kError };
  // max_body_bytes: 0 means unlimited. A body longer than the cap is cut at the
  // cap: the response is done, `truncated` is set, and the connection must not be reused.
  explicit HttpResponseParser(size_t max_body_bytes);
  // Consumes the bytes of `data` that belong to this response and returns how many
  // it took (fewer than data.size() only once the state is kDone or kError).
  // Bytes after the end of the response are left to the caller, who must not
  // reuse a connection that sent them. Once kDone or kError, takes nothing.
  size_t feed(std::string_view data);
  // The peer closed the connection: a body delimited by the close is complete
  // (kDone); anywhere else it is an error ("connection closed before the response ended";
  // "Empty reply from server" when not a single byte had arrived). Does nothing
  // once kDone or kError.
  void finish();
  State state() const { return state_; }
  bool started() const { return started_; }  // at least one byte was fed
  // Set in kError: a short English text that quotes at most a few printable
  // characters of what the peer sent.
  const std::string& error() const { return error_; }
  // Status, headers (names as received, values trimmed of spaces and tabs),
  // body and `truncated`. Complete once kDone; partial before, and
  // meaningless after kError.
  HttpResponse& response() { return response_; }
  // Once kDone: whether the connection may carry another request. Always
  // false in the other states.
  bool reusable() const { return state_ == State::kDone && reusable_; }

 private:
  // Where in the response the next byte belongs.
  enum class Step {
    kStatusLine,
    kHeaderLine,
    kLengthBody,  // remaining_ bytes of a Content-Length body
    kCloseBody,   // everything until the peer closes
    kChunkSize,
    kChunkData,  // remaining_ bytes of the current chunk
    kChunkDataEnd,
    kTrailerLine,
  };
  enum class LineStatus { kLine, kPartial, kTooLong };

  // Takes the next line from data[used..]: kLine sets `line` (without its
  // LF, or CRLF) and `length` (with it); kPartial keeps the start in line_;
  // kTooLong when the line, its LF included, would exceed `limit` bytes.
  LineStatus nextLine(std::string_view data, size_t& used, size_t limit, std::string_view& line,
                      size_t& length);
  bool headLine(std::string_view line);
  bool statusLine(std::string_view line);
  bool headerLine(std::string_view line, bool keep);
  bool endOfHead();
  bool chunkSizeLine(std::string_view line);
  // Appends up to `n` bytes of `p` to the body within the cap; returns how many.
  size_t appendBody(const char* p, size_t n);
  bool bodyFull() const;
  void done(bool truncated);
  bool fail(std::string message);

  size_t max_body_bytes_;
  State state_ = State::kHead;
  Step step_ = Step::kStatusLine;
  bool started_ = false;
  bool reusable_ = false;
  std::string error_;
  HttpResponse response_;

  std::string line_;          // the start of a line a feed ended in
  bool line_taken_ = false;   // line_ held a whole line that has been read since
  size_t section_bytes_ = 0;  // of the head or trailer section so far
  size_t section_lines_ = 0;  // header or trailer lines so far
  uint64_t remaining_ = 0;    // body or chunk bytes still to come
  bool saw_chunk_cr_ = false;  // the CR of a chunk's closing CRLF has come
  int version_minor_ = 0;
};

}  // namespace zelko
