#pragma once

// Test-only: a loopback Telegram Bot API for one bot token. It keeps the
// updates that "Telegram" holds and serves them to getUpdates the way the real
// service does (updates below the request's offset are forgotten for good; a
// poll with nothing to return is held until an update arrives, the asked time
// passes or the server stops), records every request exactly as it came, and
// accepts sendMessage. Replies can be scripted per method to inject failures.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/loopback_server.h"

namespace zelko::testing {

class FakeBotApi {
 public:
  struct Request {
    std::string method;        // "getUpdates", "sendMessage", ...
    std::string path;          // as received, token included
    std::string content_type;  // the Content-Type header
    std::string body;          // the raw form body
    std::multimap<std::string, std::string> params;  // the decoded form
    std::chrono::system_clock::time_point at;        // when it arrived
    std::string param(const std::string& key) const;
  };
  struct Sent {
    int64_t chat_id = 0;
    std::string text;
  };
  // A scripted reply; status 0 means "behave normally" for this call.
  struct Reply {
    Reply(int status = 0, std::string body = "") : status(status), body(std::move(body)) {}
    int status;
    std::string body;
  };

  explicit FakeBotApi(std::string token);
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // The origin to put in front of "/bot" ("http://127.0.0.1:PORT").
  std::string url() const { return server_.url(); }

  // Holds an update for the bot; update ids are the caller's. The update may
  // be malformed: one whose "update_id" is not a number in the int64 range
  // is forgotten only with a later update that is acknowledged. A message
  // update from `chat_id`; `from_id` 0 leaves "from" out, an empty chat type
  // leaves "type" out.
  void addUpdate(nlohmann::json update);
  void addMessage(int64_t update_id, int64_t chat_id, const std::string& text,
                  int64_t from_id = 0, const std::string& chat_type = "private");

  // From now on the server behaves as Telegram does once it has started its
  // update ids over at a lower value: an offset above every held update
  // (left from the old numbering) confirms none of them.
  void restartIds();

  // The next calls of `method` get these replies, one each, in order.
  void script(const std::string& method, std::vector<Reply> replies);
  // Polls with nothing to return are held at most this long (default: as
  // long as the request asks).
  void setMaxHold(std::chrono::milliseconds hold);
  // While held, a sendMessage request is recorded on arrival but not answered
  // (nor accepted) until releaseSends or the server stops: a reply in flight.
  void holdSends();
  void releaseSends();

  std::vector<Request> requests(const std::string& method = "") const;
  // Accepted sendMessage calls, in order.
  std::vector<Sent> sent() const;
  // Wait (with a deadline) until at least `n` messages have been accepted or
  // `n` getUpdates requests have arrived; false on time-out.
  bool waitForSent(size_t n, std::chrono::seconds within = std::chrono::seconds(30)) const;
  bool waitForPolls(size_t n, std::chrono::seconds within = std::chrono::seconds(30)) const;
  // The same for requests of `method`, answered or not.
  bool waitForRequests(const std::string& method, size_t n,
                       std::chrono::seconds within = std::chrono::seconds(30)) const;

 private:
  void serve(const httplib::Request& req, const std::string& body, httplib::Response& res);
  void getUpdates(std::unique_lock<std::mutex>& lock, const Request& r, httplib::Response& res);
  void sendMessage(const Request& r, httplib::Response& res);

  const std::string token_;
  LoopbackServer server_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::deque<nlohmann::json> updates_;  // held, in arrival order
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Request> requests_;
  std::vector<Sent> sent_;
  std::optional<std::chrono::milliseconds> max_hold_;
  int64_t next_message_id_ = 1;
  bool sends_held_ = false;
  bool ids_restarted_ = false;
  bool stopping_ = false;
};

// Decodes an application/x-www-form-urlencoded body ("+" is a space).
std::multimap<std::string, std::string> decodeForm(const std::string& body);

}  // namespace zelko::testing
