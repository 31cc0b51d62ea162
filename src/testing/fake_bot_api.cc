/*
 * Serves a fake Bot API over a loopback HTTP server. Every GET or POST goes through serve, which
 * records the request under the mutex, answers 401 to paths without the token, applies any
 * scripted reply and then dispatches getUpdates or sendMessage. Held polls and held sends wait on
 * the one condition variable, which addUpdate, sendMessage, releaseSends and the destructor
 * notify; stopping_ ends each such wait. Form bodies are decoded here by decodeForm.
 */
#include "testing/fake_bot_api.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zelko::testing {
namespace {

// Gives -1 for a non-hex character, which makes unescape copy a bad escape as it stands.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' as a space and %XY as one byte; a '%' without two hex digits after it is kept, so
// "a%20b" gives "a b" while "100%" stays "100%".
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string okReply(const nlohmann::json& result) {
  return nlohmann::json{{"ok", true}, {"result", result}}.dump();
}

}  // namespace

// Splits on '&' and then on the first '='. Empty pairs are skipped, a key without '=' gets an
// empty value, and repeated keys are all kept: "a=1&&b&a=2" gives a→1, a→2, b→"".
std::multimap<std::string, std::string> decodeForm(const std::string& body) {
  std::multimap<std::string, std::string> form;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string_view pair(body.data() + start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      form.emplace(unescape(pair.substr(0, eq)),
                   eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
    }
    // After the last pair, start becomes size()+1 and the loop ends; a trailing '&' first yields
    // one empty pair, which is skipped.
    start = end + 1;
  }
  return form;
}

// An absent key gives an empty string, which getUpdates reads as "not given" and sendMessage
// rejects as a bad chat id.
std::string FakeBotApi::Request::param(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

FakeBotApi::FakeBotApi(std::string token) : token_(std::move(token)) {
  // The body is read here rather than by the server library, which refuses
  // form bodies over 8 KiB; Telegram takes a 4,000-byte piece of non-ASCII
  // text, about 12 KB once form-encoded.
  server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) {
    std::string body;
    // Returning true keeps the reader going to the end of the body.
    read([&body](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
    serve(req, body, res);
  });
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, req.body, res);
  });
  // Each connection serves at most one request.
  server_.server().set_keep_alive_max_count(1);
  server_.start();
}

// stopping_ is set under the lock before the notify, so held polls and held sends wake and answer
// instead of waiting out their time.
FakeBotApi::~FakeBotApi() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

// The notify wakes a held getUpdates, which then returns the new update.
void FakeBotApi::addUpdate(nlohmann::json update) {
  {
    std::lock_guard lock(mu_);
    updates_.push_back(std::move(update));
  }
  cv_.notify_all();
}

// The message id reuses the update id.
void FakeBotApi::addMessage(int64_t update_id, int64_t chat_id, const std::string& text,
                            int64_t from_id, const std::string& chat_type) {
  nlohmann::json chat = {{"id", chat_id}};
  if (!chat_type.empty()) chat["type"] = chat_type;
  nlohmann::json message = {{"message_id", update_id}, {"date", 0}, {"chat", chat}, {"text", text}};
  if (from_id != 0) message["from"] = {{"id", from_id}, {"is_bot", false}, {"first_name", "Op"}};
  addUpdate({{"update_id", update_id}, {"message", message}});
}

// Appends to any replies still queued for the method.
void FakeBotApi::script(const std::string& method, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[method];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FakeBotApi::restartIds() {
  std::lock_guard lock(mu_);
  ids_restarted_ = true;
}

void FakeBotApi::setMaxHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  max_hold_ = hold;
}

std::vector<FakeBotApi::Request> FakeBotApi::requests(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (method.empty() || r.method == method) out.push_back(r);
  }
  return out;
}

std::vector<FakeBotApi::Sent> FakeBotApi::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeBotApi::waitForSent(size_t n, std::chrono::seconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return sent_.size() >= n; });
}

bool FakeBotApi::waitForPolls(size_t n, std::chrono::seconds within) const {
  return waitForRequests("getUpdates", n, within);
}

// Counts every recorded request for the method, including ones still held or answered with an
// error.
bool FakeBotApi::waitForRequests(const std::string& method, size_t n,
                                 std::chrono::seconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] {
    return std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
             return r.method == method;
           }) >= static_cast<std::ptrdiff_t>(n);
  });
}

void FakeBotApi::holdSends() {
  std::lock_guard lock(mu_);
  sends_held_ = true;
}

void FakeBotApi::releaseSends() {
  {
    std::lock_guard lock(mu_);
    sends_held_ = false;
  }
  cv_.notify_all();
}

// The request is recorded before the token, script or method is checked, so requests() also shows
// those answered 401 or 404.
void FakeBotApi::serve(const httplib::Request& req, const std::string& body,
                       httplib::Response& res) {
  Request r;
  r.at = std::chrono::system_clock::now();
  r.path = req.path;
  r.content_type = req.get_header_value("Content-Type");
  r.body = body;
  r.params = decodeForm(body);
  const std::string prefix = "/bot" + token_ + "/";
  const bool ours = req.path.rfind(prefix, 0) == 0;
  r.method = ours ? req.path.substr(prefix.size()) : "";

  std::unique_lock lock(mu_);
  requests_.push_back(r);
  cv_.notify_all();
  if (!ours) {
    res.status = 401;
    res.set_content(R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
                    "application/json");
    return;
  }
  // A scripted reply is used up even with status 0; the call then goes on as normal.
  if (auto it = scripts_.find(r.method); it != scripts_.end() && !it->second.empty()) {
    Reply reply = it->second.front();
    it->second.pop_front();
    if (reply.status != 0) {
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
      return;
    }
  }
  if (r.method == "getUpdates") {
    getUpdates(lock, r, res);
  } else if (r.method == "sendMessage") {
    // sendMessage takes the lock itself, so it is released after the hold ends.
    cv_.wait(lock, [&] { return !sends_held_ || stopping_; });
    lock.unlock();
    sendMessage(r, res);
  } else {
    res.status = 404;
    res.set_content(R"({"ok":false,"error_code":404,"description":"Not Found: method not found"})",
                    "application/json");
  }
}

// Runs with `lock` held; the wait releases it.
void FakeBotApi::getUpdates(std::unique_lock<std::mutex>& lock, const Request& r,
                            httplib::Response& res) {
  const int64_t offset = r.param("offset").empty() ? 0 : std::stoll(r.param("offset"));
  const int timeout = r.param("timeout").empty() ? 0 : std::stoi(r.param("timeout"));
  // An offset confirms every update below it: Telegram forgets them, and
  // with them every update queued before (those without a usable id too).
  auto below = [&](const nlohmann::json& id) {
    if (id.is_number_unsigned()) {
      return id.get<uint64_t>() < static_cast<uint64_t>(std::max<int64_t>(offset, 0));
    }
    return id.is_number_integer() && id.get<int64_t>() < offset;
  };
  // True when no held update has an int64 id, or the offset lies beyond highest+1: with ids 3 and
  // 4 held, offset 10 is stale (9 > 4) but offset 5 is not. The INT64_MIN guard keeps offset-1
  // from overflowing.
  auto stale = [&] {
    std::optional<int64_t> highest;
    for (const nlohmann::json& u : updates_) {
      if (!u.is_object() || !u.contains("update_id")) continue;
      const nlohmann::json& id = u.at("update_id");
      if (id.is_number_integer() &&
          (!id.is_number_unsigned() || id.get<uint64_t>() <= uint64_t{INT64_MAX})) {
        highest = std::max(highest.value_or(id.get<int64_t>()), id.get<int64_t>());
      }
    }
    return !highest || (offset > INT64_MIN && offset - 1 > *highest);
  };
  // Drops the prefix up to the last confirmed update, so unusable ids and higher ids before it go
  // too: with ids [7, bad, 9, 12] and offset 10, the first three go and 12 stays.
  auto forget = [&] {
    if (ids_restarted_ && stale()) return;
    size_t confirmed = 0;
    for (size_t i = 0; i < updates_.size(); ++i) {
      const nlohmann::json& u = updates_[i];
      if (u.is_object() && u.contains("update_id") && below(u.at("update_id"))) confirmed = i + 1;
    }
    updates_.erase(updates_.begin(), updates_.begin() + static_cast<std::ptrdiff_t>(confirmed));
  };
  // Confirms before waiting, so a poll answered at once still forgets.
  forget();
  // A timeout of 0 makes the wait check once and answer at once.
  std::chrono::milliseconds hold = std::chrono::seconds(timeout);
  if (max_hold_) hold = std::min(hold, *max_hold_);
  // Each wake runs forget again, so an update added with an id below this poll's offset is dropped
  // before it could be returned.
  cv_.wait_for(lock, hold, [&] {
    forget();
    return !updates_.empty() || stopping_;
  });
  // Returns all that is held, including updates that the restarted-id case kept below the offset.
  nlohmann::json result = nlohmann::json::array();
  for (const auto& u : updates_) result.push_back(u);
  res.set_content(okReply(result), "application/json");
}

// Validates without the lock and takes it only to number and record an accepted message.
void FakeBotApi::sendMessage(const Request& r, httplib::Response& res) {
  Sent s;
  try {
    s.chat_id = std::stoll(r.param("chat_id"));
  } catch (const std::exception&) {
    res.status = 400;
    res.set_content(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
                    "application/json");
    return;
  }
  s.text = r.param("text");
  // Telegram's limit is 4,096 characters.
  const auto chars = std::count_if(s.text.begin(), s.text.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // Length is checked before emptiness; both rejections leave sent_ and the message ids untouched.
  if (chars > 4096) {
    res.status = 400;
    res.set_content(R"({"ok":false,"error_code":400,"description":"Bad Request: message is too long"})",
                    "application/json");
    return;
  }
  if (s.text.empty()) {
    res.status = 400;
    res.set_content(
        R"({"ok":false,"error_code":400,"description":"Bad Request: message text is empty"})",
        "application/json");
    return;
  }
  nlohmann::json result;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and rise by one per accepted message only.
    result = {{"message_id", next_message_id_++},
              {"date", 0},
              {"chat", {{"id", s.chat_id}}},
              {"text", s.text}};
    sent_.push_back(std::move(s));
  }
  cv_.notify_all();
  res.set_content(okReply(result), "application/json");
}

}  // namespace zelko::testing
