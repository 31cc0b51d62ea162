#pragma once

// One client connection of the HTTP client: a TCP socket to a server, with
// TLS over it for https. Every wait on it is bounded by a deadline and ends
// early when a wake-up descriptor becomes readable, which is how a cancelled
// request stops at once. Plain sockets never raise SIGPIPE: writes to a
// connection the server has closed come back as errors.
//
// Certificates are checked against the system's store or a given PEM bundle.
// Each store is parsed once per process and kept, and so are the TLS
// sessions its servers hand out, so that the next connection to the same
// server resumes its session instead of a full handshake.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/url.h"

namespace zelko {

// How long an operation may wait, and what ends it early.
struct IoLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int wake_fd = -1;  // readable once the operation must stop; -1 for none
};

// A wait that ends early fails with kind kTimeout (the deadline passed) or
// kCanceled (the wake-up descriptor fired), so that a caller can tell it from
// a failure of the connection itself.

class HttpConnection {
 public:
  // Connects to `target` (TCP, then TLS for https, trusting `ca_file`, or the
  // system's store when it is empty). Errors name what failed, in the words
  // an operator knows: "Could not resolve host: NAME", "Failed to connect to
  // HOST port PORT after N ms: Couldn't connect to server (Connection
  // refused)", and for a certificate that does not verify "SSL certificate
  // problem: ..." with kind kCertificate.
  static Result<std::unique_ptr<HttpConnection>> Open(const HttpTarget& target,
                                                      const std::string& ca_file,
                                                      const IoLimits& limits);

  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes all of `data`.
  Result<void> Write(std::string_view data, const IoLimits& limits);
  // Reads what has arrived, at most `size` bytes, waiting for at least one;
  // 0 when the server closed the connection.
  Result<size_t> Read(char* buf, size_t size, const IoLimits& limits);
  // An idle connection that may carry another request: the server has not
  // closed it or sent anything unasked.
  bool StillOpen() const;

 private:
  struct Tls;
  HttpConnection(UniqueFd fd, std::unique_ptr<Tls> tls);

  UniqueFd fd_;
  std::unique_ptr<Tls> tls_;  // null for plain HTTP
};

}  // namespace zelko
