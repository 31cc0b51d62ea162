#pragma once

// HTTP behind a small interface so provider and Telegram code can be pointed at
// loopback fakes. The implementation speaks HTTP/1.1 over OpenSSL and gives
// each client its own overall time-out per request and a cap on how much of a
// body is read; a cancelled Context ends a request promptly. All its clients
// share the process's connections: a request reuses an idle kept-alive
// connection to the same endpoint, the trusted certificates are parsed once
// per process, and TLS sessions are resumed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelko {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // sent for POST
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;     // names as received
  std::string body;        // at most the client's body cap
  bool truncated = false;  // the body was longer than the cap

  // The first header with this name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};  // whole request; 0 means none
  size_t max_body_bytes = 0;             // 0 means unlimited
};

// Which certificate authorities a client trusts.
struct HttpTrustOptions {
  std::string ca_file;  // a PEM bundle; empty means the system's store
};

class HttpClient {
 public:
  // A client of the process's connection pool. Tests build fakes of this
  // interface instead.
  static std::unique_ptr<HttpClient> New(HttpClientOptions options, HttpTrustOptions trust = {});

  virtual ~HttpClient() = default;
  // Performs one request. Any HTTP status is a response, not an error. Errors:
  // transport failures ("Post \"URL\": Failed to connect to ..."), among them a
  // server certificate that does not verify (kind kCertificate: untrusted,
  // expired or for another name, which asking again cannot change), the
  // client's time-out (kind kTimeout), and the context's own error when `ctx`
  // is cancelled or its deadline passes (kinds kCanceled, kDeadlineExceeded).
  // A request that ends early (cancelled, timed out, body cut at the cap)
  // closes its connection instead of returning it for reuse. Thread-safe.
  virtual Result<HttpResponse> Send(const HttpRequest& request, const Context& ctx) = 0;
};

}  // namespace zelko
