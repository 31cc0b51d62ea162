#pragma once

// A loopback HTTP server that records every request and answers
// with scripted replies in order (the last reply repeats once the script runs
// out). A reply can also hang until the server is destroyed, to test
// cancellation of an in-flight request.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "testing/loopback_server.h"

namespace zelko::testing {

struct Reply {
  Reply(int status, std::string body, std::string content_type = "application/json",
        std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        headers(std::move(headers)) {}
  // A reply that never comes; the client has to give up.
  static Reply hanging() {
    Reply r(0, "");
    r.hang = true;
    return r;
  }

  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names compared without regard to case
  std::string body;
  std::chrono::steady_clock::time_point at;

  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class ScriptedServer {
 public:
  ScriptedServer(std::initializer_list<Reply> script)
      : ScriptedServer(std::vector<Reply>(script)) {}
  // By default each connection carries one request, so stopping never waits
  // on an idle kept-alive connection; with kKeepAlive connections stay open
  // for reuse (let the client go before the server, see LoopbackServer).
  explicit ScriptedServer(const std::vector<Reply>& script,
                          Connections connections = Connections::kOnePerRequest)
      : script_(script.begin(), script.end()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.server().Post(".*", handle);
    server_.server().Get(".*", handle);
    server_.server().set_keep_alive_max_count(
        connections == Connections::kKeepAlive ? kKeepAliveRequests : 1);
    server_.start();
  }
  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  std::string url() const { return server_.url(); }
  // Connections accepted so far.
  size_t connections() const { return server_.connections(); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Waits until at least `n` requests have arrived; false after `timeout`.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back(RecordedRequest{req.method, req.path, req.headers, req.body,
                                        std::chrono::steady_clock::now()});
    Reply reply = script_.empty() ? Reply(500, "unscripted") : script_.front();
    if (script_.size() > 1) script_.pop_front();
    cv_.notify_all();
    if (reply.hang) {
      cv_.wait(lock, [&] { return released_; });
      return;
    }
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(std::move(reply.body), reply.content_type);
  }

  LoopbackServer server_;
  mutable std::mutex mu_;  // guards script_, requests_, released_
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

}  // namespace zelko::testing
