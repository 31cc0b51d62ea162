#pragma once

// URL parsing through libcurl's URL API.

#include <optional>
#include <string>
#include <string_view>

namespace zelko {

// The host name of an absolute URL without port and without the brackets of an
// IPv6 literal, in the letter case written; nullopt when it does not parse or
// has no host.
std::optional<std::string> urlHost(std::string_view url);

}  // namespace zelko
