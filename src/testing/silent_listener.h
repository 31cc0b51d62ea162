#pragma once

// Test-only loopback sockets without an HTTP library: a listening socket on a
// random free port of 127.0.0.1, and SilentListener, a port that listens but
// never accepts or answers. The kernel completes connections into the
// backlog, so a client connects, sends its request and then waits for an
// answer that never comes: the shape of a hung server, for tests of time
// limits. Header-only, so benchmarks can use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zelko::testing {

// A socket listening on 127.0.0.1 at a free port (stored in `port`); throws
// when that fails. The caller owns the descriptor.
inline int listenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

class SilentListener {
 public:
  SilentListener() : fd_(listenOnLoopback(16, port_)) {}
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_ = -1;
};

}  // namespace zelko::testing
