#pragma once

// A real HTTP server on 127.0.0.1 with a random free port, for tests of HTTP
// clients. Register handlers on server(), then start(); the destructor stops
// the server and joins its thread.

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace zelko::testing {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and starts serving; returns once the server accepts connections.
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedLoopbackPort();

}  // namespace zelko::testing
