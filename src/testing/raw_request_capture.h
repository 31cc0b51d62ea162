#pragma once

// Test-only: a one-shot HTTP server on 127.0.0.1 that keeps the raw bytes of
// the request head, for checks that a parsing server would hide (cpp-httplib
// drops headers whose value is empty, for instance). It answers one request
// with 200 and an empty JSON object, then closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/silent_listener.h"

namespace zelko::testing {

class RawRequestCapture {
 public:
  explicit RawRequestCapture(std::string reply_body = "{}") {
    fd_ = listenOnLoopback(1, port_);
    head_ = std::async(std::launch::async,
                       [this, body = std::move(reply_body)] { return serveOne(body); });
  }
  ~RawRequestCapture() {
    shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    if (head_.valid()) head_.wait();
    close(fd_);
  }
  RawRequestCapture(const RawRequestCapture&) = delete;
  RawRequestCapture& operator=(const RawRequestCapture&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request line and headers up to the blank line, as received; waits for
  // the request.
  std::string head() { return head_.get(); }

 private:
  std::string serveOne(const std::string& body) {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return {};
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(conn, reply.data(), reply.size());
    close(conn);
    return data.substr(0, data.find("\r\n\r\n") + 2);
  }

  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> head_;
};

}  // namespace zelko::testing
