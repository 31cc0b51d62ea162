// libFuzzer target: arbitrary bytes as a URL. Whatever httpTarget accepts must
// be safe to put on a request line and in a Host header (printable ASCII, no
// space), must name the host urlHost gives and the span userinfoSpan redacts
// must end right before it, and a URL rebuilt from its parts must read back
// the same. The other helpers must take any bytes without crashing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "testing/fuzzing.h"

namespace {

// What may go on a request line or in a header value unescaped.
bool printableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

void checkUserinfo(std::string_view url) {
  const std::optional<zelko::TextSpan> span = zelko::userinfoSpan(url);
  if (span) {
    ZELKO_FUZZ_CHECK(span->pos <= url.size() && span->size < url.size() - span->pos);
    ZELKO_FUZZ_CHECK(url[span->pos + span->size] == '@');
  }
  for (const std::string& part : zelko::urlCredentials(url)) {
    ZELKO_FUZZ_CHECK(span.has_value());
    ZELKO_FUZZ_CHECK(!part.empty());
    ZELKO_FUZZ_CHECK(url.substr(span->pos, span->size).find(part) != std::string_view::npos);
  }
}

void checkSameTarget(const zelko::HttpTarget& a, const zelko::HttpTarget& b) {
  ZELKO_FUZZ_CHECK(a.tls == b.tls);
  ZELKO_FUZZ_CHECK(a.host == b.host);
  ZELKO_FUZZ_CHECK(a.ipv6 == b.ipv6);
  ZELKO_FUZZ_CHECK(a.port == b.port);
  ZELKO_FUZZ_CHECK(a.authority == b.authority);
  ZELKO_FUZZ_CHECK(a.target == b.target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> host = zelko::urlHost(url);
  const std::optional<std::string> scheme = zelko::urlScheme(url);
  if (host) {
    ZELKO_FUZZ_CHECK(scheme.has_value());
    ZELKO_FUZZ_CHECK(!host->empty());
  }
  if (scheme) {
    ZELKO_FUZZ_CHECK(!scheme->empty());
    for (char c : *scheme) ZELKO_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  if (zelko::hasLoopbackHost(url)) ZELKO_FUZZ_CHECK(host.has_value());
  checkUserinfo(url);

  const zelko::Result<zelko::HttpTarget> target = zelko::httpTarget(url);
  const bool http_scheme = scheme && (*scheme == "http" || *scheme == "https");
  // Every URL that parses with an http scheme has a host, so it is a target.
  ZELKO_FUZZ_CHECK(target.has_value() == http_scheme);
  if (!target) {
    ZELKO_FUZZ_CHECK(!target.error().message().empty());
    ZELKO_FUZZ_CHECK(target.error().is(zelko::ErrorKind::kInvalidArgument));
    return 0;
  }
  ZELKO_FUZZ_CHECK(*scheme == (target->tls ? "https" : "http"));
  ZELKO_FUZZ_CHECK(host == target->host);
  ZELKO_FUZZ_CHECK(target->port != 0);
  ZELKO_FUZZ_CHECK(printableAscii(target->host));
  ZELKO_FUZZ_CHECK(printableAscii(target->authority));
  ZELKO_FUZZ_CHECK(printableAscii(target->target));
  ZELKO_FUZZ_CHECK(target->target.starts_with('/'));
  ZELKO_FUZZ_CHECK(target->target.find('#') == std::string::npos);

  const std::string written_host = target->ipv6 ? "[" + target->host + "]" : target->host;
  ZELKO_FUZZ_CHECK(target->authority == written_host ||
                   target->authority.starts_with(written_host + ":"));
  // The span the redactor hides is exactly what the client skips before the host.
  size_t host_pos = url.find("://") + 3;
  if (const std::optional<zelko::TextSpan> span = zelko::userinfoSpan(url)) {
    ZELKO_FUZZ_CHECK(span->pos == host_pos);
    host_pos += span->size + 1;
  }
  ZELKO_FUZZ_CHECK(url.substr(host_pos).starts_with(written_host));

  // What the client would send reads back as the same target.
  const std::string rebuilt =
      std::string(target->tls ? "https" : "http") + "://" + target->authority + target->target;
  const zelko::Result<zelko::HttpTarget> again = zelko::httpTarget(rebuilt);
  ZELKO_FUZZ_CHECK(again.has_value());
  checkSameTarget(*target, *again);
  return 0;
}
