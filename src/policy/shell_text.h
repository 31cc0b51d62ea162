#pragma once

// Command text read the way /bin/sh reads it, as far as the text alone tells:
// where quotes and backslash escapes protect bytes, where the operators that
// split a command line stand, and what a word becomes once its quotes,
// escapes and empty expansions are gone. No expansion is performed beyond
// dropping the ones that are empty in every command zelko runs ("sh -c
// TEXT" with no further arguments). Used by the download-and-execute
// detector; every function is pure and thread-safe, and views returned point
// into the caller's text (or into a WordList, valid until its clear()).

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zelko::policy {

// One character of a text as the word splitter sees it: its length in bytes
// (1 for an invalid byte) and whether it is Unicode white space.
struct TextChar {
  size_t size;
  bool space;
};
// The character at text[pos] (pos < text.size()). ASCII is classified inline,
// since nearly every command is ASCII; the rest goes through the decoder.
inline TextChar charAt(std::string_view text, size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {1, b == ' ' || (b >= '\t' && b <= '\r')};
  const DecodedRune d = decodeRune(text, pos);
  return {d.size, d.valid && isSpaceRune(d.rune)};
}

// Calls `on_word` with each word of `text` (the views between runs of
// Unicode white space), in order.
template <typename OnWord>
void forEachField(std::string_view text, OnWord&& on_word) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const TextChar c = charAt(text, i);
    if (c.space && start != std::string_view::npos) {
      on_word(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!c.space && start == std::string_view::npos) {
      start = i;
    }
    i += c.size;
  }
  if (start != std::string_view::npos) on_word(text.substr(start));
}

// The position after the quoted stretch that starts at text[i], or i when
// none starts there. A backslash outside quotes protects the byte after it; a
// single quote runs to the next single quote; a double quote runs to the next
// double quote that no backslash protects. An unclosed quote runs to the end
// of the text.
size_t quotedEnd(std::string_view text, size_t i);

// What a splitter finds at an unquoted position of a text: how many bytes
// the token there spans, and whether they end the current segment (and are
// dropped) or stay in it.
struct Cut {
  size_t length = 1;
  bool splits = false;
};

// The one quote-aware splitter behind splitTop and splitChain: `cut_at(text,
// i)` is asked at every position outside quotes and says what stands there;
// `on_part` gets each segment in order. The last segment is always passed,
// even when empty; nothing is trimmed.
template <typename CutAt, typename OnPart>
void forEachUnquotedPart(std::string_view text, CutAt cut_at, OnPart on_part) {
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t end = quotedEnd(text, i); end != i) {
      i = end;
      continue;
    }
    const Cut cut = cut_at(text, i);
    if (cut.splits) {
      on_part(text.substr(start, i - start));
      start = i + cut.length;
    }
    i += cut.length;
  }
  on_part(text.substr(start));
}

// The segments forEachUnquotedPart passes, in a list.
template <typename CutAt>
std::vector<std::string_view> splitUnquoted(std::string_view text, CutAt cut_at) {
  std::vector<std::string_view> out;
  forEachUnquotedPart(text, cut_at, [&out](std::string_view part) { out.push_back(part); });
  return out;
}

// Where a pipeline splits: "|" and "|&", but not "||" (a logical or).
Cut pipeCut(std::string_view t, size_t i);

// Where a command line splits into chained commands: ";", newline, "&",
// "&&" and "||" (a single "|" keeps a pipeline together).
Cut chainCut(std::string_view t, size_t i);

// The end of the shell word that starts at text[from]: the first white space
// outside quotes, or the end of the text. Used where a quoted argument holds
// spaces, such as the program of "python3 -c '...'".
size_t shellWordEnd(std::string_view text, size_t from);

// `word` (one field of the text, starting outside quotes) as the shell hands
// it to the command: quotes removed and their contents kept, a backslash
// removed before the byte it protects (inside double quotes only before $ `
// " \ and newline), and the expansions that are empty in the command zelko
// runs ("sh -c TEXT" with no arguments: $@, $*, $1 to $9, braced too)
// dropped. "s''h", "s\h" and "ba$@sh" give "sh", "sh" and "bash". Every word
// the detector looks at is read so first.
std::string shellWord(std::string_view word);

// Writes `word` as shellWord reads it to `out`, which has room for
// word.size() bytes (the reading only ever drops bytes); returns the length
// written.
size_t readShellWord(std::string_view word, char* out);

// The words of one or more texts twice over, index for index: as written
// (views into the text, for positions) and as the shell reads them (see
// shellWord). A word that needs no change is the same view in both; the
// others are written into blocks that never move, so every view stays valid
// until clear().
class WordList {
 public:
  WordList() = default;
  explicit WordList(std::string_view text) { append(text); }
  WordList(const WordList&) = delete;
  WordList& operator=(const WordList&) = delete;

  void clear() {
    words_.clear();
    changed_raw_.clear();
    // The last block is reused: a list read again and again (one pipeline
    // stage after another) then allocates nothing more.
    if (blocks_.size() > 1) blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    block_used_ = 0;
  }
  // Appends the words of `text`: they become words()[old size(), size()).
  void append(std::string_view text);

  size_t size() const { return words_.size(); }
  std::span<const std::string_view> words() const { return words_; }
  // Word i as written: the same view as words()[i] unless the shell's
  // reading changed it. Few words change, so only those keep their own.
  std::string_view raw(size_t i) const;
  // The index in words() of the first word of `part`, a subspan of it.
  size_t indexOf(std::span<const std::string_view> part) const {
    return static_cast<size_t>(part.data() - words_.data());
  }

 private:
  struct ChangedWord {
    size_t index;
    std::string_view raw;
  };
  // `n` bytes of room for a rewritten word.
  char* take(size_t n);

  static constexpr size_t kBlockSize = 4096;
  std::vector<std::string_view> words_;
  std::vector<ChangedWord> changed_raw_;  // by increasing index
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_size_ = 0;  // of the last block
  size_t block_used_ = 0;  // of the last block
};

}  // namespace zelko::policy
