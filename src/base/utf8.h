#pragma once

// UTF-8 helpers. Invalid bytes never throw or crash: a byte that does not
// start a valid sequence decodes as U+FFFD with length 1, as most decoders do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when invalid
  size_t size;    // bytes consumed, at least 1 unless at the end (0)
  bool valid;
};

// Decodes the character starting at s[pos]. At the end gives {U+FFFD, 0, false}.
DecodedRune decodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 encoding of `r` (surrogates and values past U+10FFFF as U+FFFD).
void appendRune(std::string& out, char32_t r);

bool isValidUtf8(std::string_view s);
// Each invalid byte becomes U+FFFD.
std::string toValidUtf8(std::string_view s);
// Number of characters; each invalid byte counts as one.
size_t runeCount(std::string_view s);
bool isAscii(std::string_view s);

// `text` cut to at most `max_bytes` bytes at a character boundary: the
// whole text when it is short enough, empty when `max_bytes` is 0 or less,
// else the longest prefix within the limit that neither splits a character
// nor ends in an invalid or incomplete sequence. Invalid bytes earlier in the
// prefix are kept as they are; a run of them at the cut goes with the cut-off
// part, so on text that is not valid UTF-8 the cut may keep less than it
// could. The result is a prefix of `text` (a view, not a copy).
std::string_view truncateRunes(std::string_view text, int64_t max_bytes);
// The first `n` characters of `s` (invalid bytes count as one character each).
std::string_view firstRunes(std::string_view s, size_t n);

}  // namespace zelko
