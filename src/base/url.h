#pragma once

// URL parsing through libcurl's URL API.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// The host name of an absolute URL without port and without the brackets of an
// IPv6 literal, in the letter case written; nullopt when it does not parse or
// has no host.
std::optional<std::string> urlHost(std::string_view url);

// The user name and password of an absolute URL's userinfo, each as written in
// the URL (still percent-encoded) and only when non-empty: the parts a display
// of the URL must hide. Empty when the URL does not parse or has no userinfo.
std::vector<std::string> urlCredentials(std::string_view url);

// The URL as it may be shown: each user name or password written into it
// replaced by "****", since credentials are never printed.
std::string displayURL(std::string_view url);

}  // namespace zelko
