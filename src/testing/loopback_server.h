#pragma once

// A real HTTP server on 127.0.0.1 with a random free port, for tests of HTTP
// clients; over TLS when given a certificate. Register handlers on server(),
// then start(); the destructor stops the server and joins its thread.
//
// Responses go out without Nagle's delay: the server writes a response's
// head and body separately, and on a kept-alive connection the second write
// would otherwise wait for the client's delayed acknowledgement (some 40 ms).
// The server counts the connections it accepts, so tests can check that a
// client reuses them. An idle kept-alive connection that the client still
// holds delays stop() by up to the server's keep-alive time-out (5 s unless
// changed): let clients go first.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "testing/test_ca.h"

namespace zelko::testing {

// Whether a fake server lets a connection carry more than one request.
enum class Connections { kOnePerRequest, kKeepAlive };
// Requests one kept-alive connection may carry: more than any test sends.
inline constexpr size_t kKeepAliveRequests = 100000;

class LoopbackServer {
 public:
  LoopbackServer();
  // An HTTPS server presenting `tls` (see TestCa).
  explicit LoopbackServer(const TlsFiles& tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds and starts serving; returns once the server accepts connections.
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://..." over TLS.
  std::string url() const;
  // Connections accepted so far.
  size_t connections() const { return *accepted_; }

 private:
  void setUp();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  // Shared with the server's task queue, which may outlive a stop() call.
  std::shared_ptr<std::atomic<size_t>> accepted_ = std::make_shared<std::atomic<size_t>>(0);
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedLoopbackPort();

}  // namespace zelko::testing
