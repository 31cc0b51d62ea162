// HttpClient over HTTP/1.1: each request runs on its caller's thread over a
// connection of its own (http_connection.h), taken from the process's pool
// of idle connections when one to the same endpoint is there, and given
// back when its response leaves it fit for another request. The response is
// read by HttpResponseParser. A cancelled Context ends a request within
// milliseconds. Redirects are not followed: an API key must never travel to
// a host the caller did not name.

#include "base/http_client.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "base/cancel_fd.h"
#include "base/http_connection.h"
#include "base/http_response_parser.h"
#include "base/text.h"
#include "base/url.h"

namespace zelko {
namespace {

using Clock = std::chrono::steady_clock;


// "POST" -> "Post", the way request errors name their method.
std::string methodWord(std::string_view method) {
  std::string word;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    word.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                            : std::tolower(static_cast<unsigned char>(c))));
  }
  return word;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// The request line and headers. `prefix` ("Post \"URL\"") starts every error.
Result<std::string> requestHead(const HttpRequest& request, const HttpTarget& target,
                                const HttpProxy* proxy, std::string_view prefix) {
  if (!isToken(request.method)) {
    return fail(Error::format("{}: invalid request method", prefix));
  }
  // A plain request through a proxy names the whole URL (without its user
  // information, which goes in a header).
  const std::string line_target =
      proxy != nullptr && !target.tls
          ? fmt::format("http://{}{}", target.authority, target.target)
          : target.target;
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, line_target);
  if (proxy != nullptr && !target.tls && !proxy->authorization.empty()) {
    head += fmt::format("Proxy-Authorization: {}\r\n", proxy->authorization);
  }
  if (!hasHeader(request.headers, "Host")) head += fmt::format("Host: {}\r\n", target.authority);
  for (const auto& [name, value] : request.headers) {
    // A line break in a header would let a value (an API key pasted with its
    // newline, say) smuggle in further headers. The value is not echoed: it
    // may be a secret.
    if (name.empty() || name.find_first_of("\r\n:", 0) != std::string::npos ||
        name.find('\0') != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return fail(Error::format("{}: invalid value for header {}", prefix, quote(name)));
    }
    // The body's framing is the client's to state.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    head += value.empty() ? fmt::format("{}:\r\n", name) : fmt::format("{}: {}\r\n", name, value);
  }
  if (!hasHeader(request.headers, "Authorization")) {
    if (std::string credentials = basicCredentials(request.url); !credentials.empty()) {
      head += fmt::format("Authorization: {}\r\n", credentials);
    }
  }
  if (!hasHeader(request.headers, "Accept")) head += "Accept: */*\r\n";
  if (request.method == "POST" || !request.body.empty()) {
    if (!hasHeader(request.headers, "Content-Type")) {
      head += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  head += "\r\n";
  return head;
}

// The idle connections of the process, by endpoint. It lives while a client
// holds it: when the last client goes, its connections are closed.
class ConnectionPool {
 public:
  static std::shared_ptr<ConnectionPool> Shared() {
    static std::mutex mu;
    static std::weak_ptr<ConnectionPool> current;
    std::lock_guard lock(mu);
    std::shared_ptr<ConnectionPool> pool = current.lock();
    if (!pool) {
      pool = std::make_shared<ConnectionPool>();
      current = pool;
    }
    return pool;
  }

  // An idle connection to `endpoint` that is still open, or null.
  std::unique_ptr<HttpConnection> take(const std::string& endpoint) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(endpoint);
    if (it == idle_.end()) return nullptr;
    std::vector<Idle>& list = it->second;
    while (!list.empty()) {
      Idle last = std::move(list.back());
      list.pop_back();
      if (Clock::now() - last.since < kMaxIdle && last.connection->StillOpen()) {
        return std::move(last.connection);
      }
    }
    return nullptr;
  }

  void put(const std::string& endpoint, std::unique_ptr<HttpConnection> connection) {
    std::lock_guard lock(mu_);
    std::vector<Idle>& list = idle_[endpoint];
    if (list.size() >= kMaxIdlePerEndpoint) list.erase(list.begin());
    list.push_back({std::move(connection), Clock::now()});
  }

 private:
  // Servers close idle connections after a while (a minute or more is
  // common); one idle longer is not worth the risk of a failed reuse.
  static constexpr auto kMaxIdle = std::chrono::seconds(50);
  static constexpr size_t kMaxIdlePerEndpoint = 8;

  struct Idle {
    std::unique_ptr<HttpConnection> connection;
    Clock::time_point since;
  };
  std::mutex mu_;  // guards idle_
  std::map<std::string, std::vector<Idle>> idle_;
};

// How one exchange of request and response over a connection ended.
struct Exchange {
  Result<HttpResponse> response;
  bool reusable = false;
  bool answered = false;  // at least one byte of a response arrived
};

Exchange exchange(HttpConnection& connection, std::string_view head, std::string_view body,
                  size_t cap, const IoLimits& limits) {
  Exchange out{.response = HttpResponse{}};
  auto written = connection.Write(head, limits);
  if (written && !body.empty()) written = connection.Write(body, limits);
  if (!written) {
    out.response = fail(written.error());
    return out;
  }
  HttpResponseParser parser(cap);
  bool leftover = false;
  char buf[16 * 1024];
  while (parser.state() == HttpResponseParser::State::kHead ||
         parser.state() == HttpResponseParser::State::kBody) {
    Result<size_t> n = connection.Read(buf, sizeof buf, limits);
    if (!n) {
      out.answered = parser.started();
      out.response = fail(n.error());
      return out;
    }
    if (*n == 0) {
      parser.finish();
      break;
    }
    // A server that sends more than its response has put the connection
    // out of step; it is not used again.
    if (parser.feed(std::string_view(buf, *n)) < *n) leftover = true;
  }
  out.answered = parser.started();
  if (parser.state() == HttpResponseParser::State::kError) {
    out.response = fail(Error(parser.error()));
    return out;
  }
  out.reusable = parser.reusable() && !leftover;
  out.response = std::move(parser.response());
  return out;
}

class Http1Client final : public HttpClient {
 public:
  Http1Client(HttpClientOptions options, HttpTrustOptions trust)
      : options_(options), trust_(std::move(trust)), pool_(ConnectionPool::Shared()) {}

  Result<HttpResponse> Send(const HttpRequest& request, const Context& ctx) override;

 private:
  // The error a request that stopped early reports: the context's own when
  // it was cancelled or its deadline passed, else the client's time-out.
  Error stopped(const Error& err, const Context& ctx, std::string_view prefix) const {
    if (auto cause = ctx.err()) return Error::wrapText(*cause, prefix);
    if (err.is(ErrorKind::kTimeout)) {
      return Error(fmt::format("{}: request timed out after {} ms (client time-out)", prefix,
                               options_.timeout.count()),
                   ErrorKind::kTimeout);
    }
    return Error::wrapText(err, prefix);
  }

  const HttpClientOptions options_;
  const HttpTrustOptions trust_;
  const std::shared_ptr<ConnectionPool> pool_;
};

Result<HttpResponse> Http1Client::Send(const HttpRequest& request, const Context& ctx) {
  const std::string prefix = fmt::format("{} \"{}\"", methodWord(request.method), request.url);
  if (auto err = ctx.err()) return fail(Error::wrapText(*err, prefix));
  Result<HttpTarget> target = httpTarget(request.url);
  if (!target) return fail(Error::wrapText(target.error(), prefix));
  Result<std::optional<HttpProxy>> proxy = proxyFor(*target);
  if (!proxy) return fail(Error::wrapText(proxy.error(), prefix));
  const HttpProxy* via = *proxy ? &**proxy : nullptr;
  ZELKO_ASSIGN_OR_RETURN(const std::string head, requestHead(request, *target, via, prefix));

  IoLimits limits;
  if (options_.timeout.count() > 0) limits.deadline = Clock::now() + options_.timeout;
  if (auto deadline = ctx.deadline()) limits.deadline = std::min(limits.deadline, *deadline);
  CancelFd wake(ctx);
  if (wake.fd() < 0) return fail(Error::format("{}: cannot create an event descriptor", prefix));
  limits.wake_fd = wake.fd();

  const std::string endpoint =
      fmt::format("{}://{}:{} {} {}:{} {}", target->tls ? "https" : "http", target->host,
                  target->port, trust_.ca_file, via != nullptr ? via->server.host : "",
                  via != nullptr ? via->server.port : 0, via != nullptr ? via->authorization : "");
  for (bool first = true;; first = false) {
    std::unique_ptr<HttpConnection> connection = first ? pool_->take(endpoint) : nullptr;
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = HttpConnection::Open(*target, trust_.ca_file, limits, via);
      if (!opened) return fail(stopped(opened.error(), ctx, prefix));
      connection = std::move(*opened);
    }
    Exchange done = exchange(*connection, head, request.body, options_.max_body_bytes, limits);
    if (!done.response) {
      const Error& err = done.response.error();
      const bool interrupted = err.is(ErrorKind::kTimeout) || err.is(ErrorKind::kCanceled);
      // A kept connection that the server closed while it lay idle fails
      // before any answer; the request then goes out once more on a new one.
      if (reused && !done.answered && !interrupted) continue;
      return fail(stopped(err, ctx, prefix));
    }
    if (done.reusable) pool_->put(endpoint, std::move(connection));
    return std::move(done.response);
  }
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::unique_ptr<HttpClient> HttpClient::New(HttpClientOptions options, HttpTrustOptions trust) {
  return std::make_unique<Http1Client>(options, std::move(trust));
}

}  // namespace zelko
