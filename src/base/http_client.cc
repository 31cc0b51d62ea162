// HttpClient over libcurl. Transfers run on the process's transfer loop
// (curl_transfer_loop.h), whose one multi handle keeps connections, the parsed
// CA store and TLS sessions between requests; this file sets up each request
// and turns its outcome into a response or an error. A cancelled Context
// ends a transfer within milliseconds. Redirects are not followed: an API key
// must never travel to a host the caller did not name.

#include "base/http_client.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/curl_transfer_loop.h"
#include "base/text.h"

namespace zelko {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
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
  int status = 0;           // of the response whose headers are coming in
  bool stray_body = false;  // a bodyless status came with a body; see onHeader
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
    size_t space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    return n;
  }
  if (trim(line).empty()) {
    // A 204 or 304 has no body, whatever its Content-Length says, and
    // libcurl goes by the status: a body sent anyway would stay in the
    // connection and be read as the start of the next response on it.
    // Ending the transfer here closes that connection instead; the
    // response itself is complete.
    const std::string length = t->response.header("Content-Length");
    if ((t->status == 204 || t->status == 304) && !length.empty() && length != "0") {
      t->stray_body = true;
      return 0;
    }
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

// True when libcurl's built-in CA bundle can be read.
bool defaultBundleReadable() {
  static const bool readable = [] {
    const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
    return bundle != nullptr && ::access(bundle, R_OK) == 0;
  }();
  return readable;
}

// Which certificates the peer is checked against. A trust store that comes
// from one file is parsed once and then kept by the multi handle for a day;
// one that also draws on a hashed directory is rebuilt for every new
// connection, which costs a parse of the whole bundle (tens of milliseconds
// of CPU). libcurl's default names both the system bundle and the directory
// it is made from, so the directory is dropped whenever the bundle is there.
void setTrust(CURL* h, const HttpTrustOptions& trust) {
  if (!trust.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (defaultBundleReadable()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
}

// The response of a finished transfer, or the error its result stands for. A
// body stopped at the cap is a truncated response, not an error.
Result<HttpResponse> takeResult(CURL* h, CURLcode result, Transfer& transfer,
                                const HttpClientOptions& options, std::string_view prefix) {
  if (result == CURLE_WRITE_ERROR && transfer.over_cap) {
    result = CURLE_OK;
    transfer.response.truncated = true;
  }
  if (result == CURLE_WRITE_ERROR && transfer.stray_body) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail(Error(fmt::format("{}: request timed out after {} ms (client time-out)", prefix,
                                  options.timeout.count()),
                      ErrorKind::kTimeout));
  }
  if (result != CURLE_OK) {
    std::string detail =
        transfer.error[0] != '\0' ? std::string(transfer.error) : curl_easy_strerror(result);
    // An untrusted, expired or misnamed certificate stays so: asking again
    // cannot help, and callers that retry must know it.
    const ErrorKind kind =
        result == CURLE_PEER_FAILED_VERIFICATION ? ErrorKind::kCertificate : ErrorKind::kOther;
    return fail(Error(fmt::format("{}: {}", prefix, detail), kind));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(HttpClientOptions options, HttpTrustOptions trust)
      : options_(options), trust_(std::move(trust)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> Send(const HttpRequest& request, const Context& ctx) override;

 private:
  // The process's loop, joined on the first request rather than at
  // construction, so that a command that never sends starts no thread.
  CurlTransferLoop& loop() {
    std::call_once(loop_once_, [this] { loop_ = CurlTransferLoop::Shared(); });
    return *loop_;
  }

  const HttpClientOptions options_;
  const HttpTrustOptions trust_;
  std::once_flag loop_once_;
  std::shared_ptr<CurlTransferLoop> loop_;  // set once by loop()
};

Result<HttpResponse> CurlHttpClient::Send(const HttpRequest& request, const Context& ctx) {
  const std::string prefix = fmt::format("{} \"{}\"", methodWord(request.method), request.url);
  if (auto err = ctx.err()) return fail(Error::wrapText(*err, prefix));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error::format("{}: cannot create an HTTP handle", prefix));

  ZELKO_ASSIGN_OR_RETURN(HeaderList headers, buildHeaders(request.headers, prefix));
  Transfer transfer;
  transfer.cap = options_.max_body_bytes;
  setOptions(easy.get(), request, headers.get(), transfer, options_);
  setTrust(easy.get(), trust_);
  CurlTransferLoop& transfers = loop();
  transfers.attach(easy.get());
  Result<CURLcode> result = transfers.Run(easy.get(), ctx);
  if (!result) return fail(Error::wrapText(result.error(), prefix));
  return takeResult(easy.get(), *result, transfer, options_, prefix);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::unique_ptr<HttpClient> HttpClient::New(HttpClientOptions options, HttpTrustOptions trust) {
  return std::make_unique<CurlHttpClient>(options, std::move(trust));
}

}  // namespace zelko
