#pragma once

// Unicode case and white space, for matching that must not be fooled by
// letter case or by exotic spaces (policy rules, key matching).

#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// Full per-character lower-casing (simple mappings from the Unicode database).
// Pure ASCII input takes a fast path. Invalid bytes come out as U+FFFD.
std::string toLowerUnicode(std::string_view s);
char32_t toLowerRune(char32_t r);

// The form under which loosely spelt keys are compared: full lower-casing,
// then only the characters a-z and 0-9 kept ("base_url", "baseURL" and
// "Base-Url" all give "baseurl"). Letters outside a-z and invalid bytes are
// dropped after lower-casing, so the Kelvin sign still counts as a "k".
std::string foldKey(std::string_view key);

// The Unicode White_Space property (tab, newline, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t r);

// Splits around runs of Unicode white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);
// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace zelko
