#include "base/url.h"

#include <curl/curl.h>

#include <memory>

namespace zelko {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The parsed URL, or nullptr. No default scheme: a bare "host/path" is not a
// URL here.
UrlHandle parseUrl(std::string_view url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return handle;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) handle.reset();
  return handle;
}

// One part of a parsed URL as stored (not decoded); nullopt when absent.
std::optional<std::string> urlPart(CURLU* handle, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(handle, what, &part, 0) != CURLUE_OK || part == nullptr) return std::nullopt;
  std::string result(part);
  curl_free(part);
  return result;
}

}  // namespace

std::optional<std::string> urlHost(std::string_view url) {
  UrlHandle handle = parseUrl(url);
  if (!handle) return std::nullopt;
  std::optional<std::string> result = urlPart(handle.get(), CURLUPART_HOST);
  if (!result) return std::nullopt;
  if (result->size() >= 2 && result->front() == '[' && result->back() == ']') {
    *result = result->substr(1, result->size() - 2);
  }
  if (result->empty()) return std::nullopt;
  return result;
}

std::vector<std::string> urlCredentials(std::string_view url) {
  std::vector<std::string> parts;
  UrlHandle handle = parseUrl(url);
  if (!handle) return parts;
  for (CURLUPart what : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    std::optional<std::string> part = urlPart(handle.get(), what);
    if (part && !part->empty()) parts.push_back(std::move(*part));
  }
  return parts;
}

std::string displayURL(std::string_view url) {
  std::string shown(url);
  for (const std::string& secret : urlCredentials(url)) {
    for (size_t at; (at = shown.find(secret)) != std::string::npos;) {
      shown.replace(at, secret.size(), "****");
    }
  }
  return shown;
}

}  // namespace zelko
