// HttpClient over libcurl's multi interface. The transfer is driven by
// curl_multi_poll, and a cancelled Context wakes the poll at once through
// curl_multi_wakeup, so cancellation ends a request within milliseconds
// rather than at curl's next progress tick. Redirects are not followed: an
// API key must never travel to a host the caller did not name.

#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace zelko {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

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

// What one request's callbacks fill in.
struct Transfer {
  HttpResponse response;
  size_t cap = 0;
  bool over_cap = false;
  char error[CURL_ERROR_SIZE] = {0};  // libcurl's own words for a failure
};

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t->cap == 0) {
    t->response.body.append(data, n);
    return n;
  }
  size_t room = t->cap - std::min(t->cap, t->response.body.size());
  if (n > room) {
    t->response.body.append(data, room);
    t->over_cap = true;
    return 0;  // stops the transfer; reported as a truncated body, not an error
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue, say)
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// The request's headers as libcurl's list. `prefix` ("Post \"URL\"") starts
// every error.
Result<HeaderList> buildHeaders(const HttpHeaders& request_headers, std::string_view prefix) {
  HeaderList headers;
  for (const auto& [name, value] : request_headers) {
    // A line break in a header would let a value (an API key pasted with its
    // newline, say) smuggle in further headers. The value is not echoed: it
    // may be a secret.
    if (name.find_first_of("\r\n:", 0) != std::string::npos ||
        name.find('\0') != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return fail(Error::format("{}: invalid value for header {}", prefix, quote(name)));
    }
    // libcurl drops a header written as "Name:" with nothing after the colon
    // (that form removes one of its own headers); "Name;" sends an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl would otherwise ask for 100-continue on larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  return headers;
}

// Everything libcurl is told about one request. `headers` and `transfer`
// must outlive the transfer.
void setOptions(CURL* h, const HttpRequest& request, curl_slist* headers, Transfer& transfer,
                const HttpClientOptions& options) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
}

// Drives the transfer of `h` to its end and returns libcurl's result for it,
// or the context's error when it is cancelled or its deadline passes first.
Result<CURLcode> runTransfer(CURLM* m, CURL* h, const Context& ctx, std::string_view prefix) {
  curl_multi_add_handle(m, h);
  std::atomic<bool> cancelled{false};
  Context::Callback wake = ctx.onCancel([&cancelled, m] {
    cancelled = true;
    curl_multi_wakeup(m);
  });
  std::optional<CURLcode> result;
  while (!result) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(m, h);
      return fail(Error::format("{}: {}", prefix, curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || cancelled || ctx.cancelled()) break;
    // Sleep until there is socket activity, a wake-up, or the context's
    // deadline (deadlines are not announced by callbacks).
    int wait_ms = 1000;
    if (auto deadline = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, wait_ms));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(m, h);
  if (!result) {
    auto err = ctx.err();
    return fail(Error::wrapText(err ? *err : canceledError(), prefix));
  }
  return *result;
}

// The response of a finished transfer, or the error its result stands for. A
// body stopped at the cap is a truncated response, not an error.
Result<HttpResponse> takeResult(CURL* h, CURLcode result, Transfer& transfer,
                                const HttpClientOptions& options, std::string_view prefix) {
  if (result == CURLE_WRITE_ERROR && transfer.over_cap) {
    result = CURLE_OK;
    transfer.response.truncated = true;
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail(Error(fmt::format("{}: request timed out after {} ms (client time-out)", prefix,
                                  options.timeout.count()),
                      ErrorKind::kTimeout));
  }
  if (result != CURLE_OK) {
    std::string detail =
        transfer.error[0] != '\0' ? std::string(transfer.error) : curl_easy_strerror(result);
    return fail(Error::format("{}: {}", prefix, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> Send(const HttpRequest& request, const Context& ctx) override;

 private:
  HttpClientOptions options_;
};

Result<HttpResponse> CurlHttpClient::Send(const HttpRequest& request, const Context& ctx) {
  const std::string prefix = fmt::format("{} \"{}\"", methodWord(request.method), request.url);
  if (auto err = ctx.err()) return fail(Error::wrapText(*err, prefix));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error::format("{}: cannot create an HTTP handle", prefix));

  ZELKO_ASSIGN_OR_RETURN(HeaderList headers, buildHeaders(request.headers, prefix));
  Transfer transfer;
  transfer.cap = options_.max_body_bytes;
  setOptions(easy.get(), request, headers.get(), transfer, options_);
  ZELKO_ASSIGN_OR_RETURN(CURLcode result, runTransfer(multi.get(), easy.get(), ctx, prefix));
  return takeResult(easy.get(), result, transfer, options_, prefix);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::unique_ptr<HttpClient> NewCurlHttpClient(HttpClientOptions options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace zelko
