#include "base/url.h"

#include <curl/curl.h>

#include <memory>

namespace zelko {

std::optional<std::string> urlHost(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  std::string text(url);
  // No default scheme: a bare "host/path" is not a URL here.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  std::string result(host);
  curl_free(host);
  if (result.size() >= 2 && result.front() == '[' && result.back() == ']') {
    result = result.substr(1, result.size() - 2);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace zelko
