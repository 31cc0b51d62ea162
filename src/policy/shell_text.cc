#include "policy/shell_text.h"

#include <algorithm>

namespace zelko::policy {
namespace {

// Where an expansion that is empty in the command zelko runs ends, when one
// starts at w[i] (a "$"): "$@", "$*" and the positional parameters "$1" to
// "$9", also braced ("${@}", "${12}"). The command runs as "sh -c TEXT" with
// no further arguments, so all of them expand to nothing. i when none starts
// there ("$0", "$x" and the rest are left alone).
size_t emptyExpansionEnd(std::string_view w, size_t i) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (i + 1 >= w.size()) return i;
  const char c = w[i + 1];
  if (c == '@' || c == '*' || (isDigit(c) && c != '0')) return i + 2;
  if (c != '{') return i;
  size_t j = i + 2;
  if (j < w.size() && (w[j] == '@' || w[j] == '*')) {
    ++j;
  } else if (j < w.size() && isDigit(w[j]) && w[j] != '0') {
    while (j < w.size() && isDigit(w[j])) ++j;
  } else {
    return i;
  }
  return j < w.size() && w[j] == '}' ? j + 1 : i;
}

// Whether shellWord may change `w`: it holds a quote, a backslash, or a "$"
// that may start an empty expansion. Most words hold none, and "$(" or "$x"
// stay as they are, so they need no copy. A plain loop: find_first_of with a
// set searches the set once per byte.
bool needsShellReading(std::string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '\'' || c == '"' || c == '\\') return true;
    if (c == '$' && i + 1 < w.size()) {
      const char n = w[i + 1];
      if (n == '@' || n == '*' || n == '{' || (n >= '1' && n <= '9')) return true;
    }
  }
  return false;
}

}  // namespace

size_t quotedEnd(std::string_view text, size_t i) {
  switch (text[i]) {
    case '\\':
      return std::min(i + 2, text.size());
    case '\'': {
      const size_t close = text.find('\'', i + 1);
      return close == std::string_view::npos ? text.size() : close + 1;
    }
    case '"':
      for (size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\') {
          ++j;
        } else if (text[j] == '"') {
          return j + 1;
        }
      }
      return text.size();
    default:
      return i;
  }
}

Cut pipeCut(std::string_view t, size_t i) {
  if (t[i] != '|') return {};
  if (i + 1 < t.size()) {
    if (t[i + 1] == '|') return {2, false};
    if (t[i + 1] == '&') return {2, true};  // pipes standard error too
  }
  return {1, true};
}

Cut chainCut(std::string_view t, size_t i) {
  const char c = t[i];
  const bool doubled = i + 1 < t.size() && t[i + 1] == c;
  if (c == ';' || c == '\n') return {1, true};
  if (c == '&') return {doubled ? size_t{2} : size_t{1}, true};
  if (c == '|' && doubled) return {2, true};
  return {};
}

size_t shellWordEnd(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size();) {
    if (const size_t end = quotedEnd(text, i); end != i) {
      i = end;
      continue;
    }
    const TextChar c = charAt(text, i);
    if (c.space) return i;
    i += c.size;
  }
  return text.size();
}

size_t readShellWord(std::string_view w, char* out) {
  size_t n = 0;
  char quote = 0;
  for (size_t i = 0; i < w.size();) {
    const char c = w[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out[n++] = c;
      }
      ++i;
      continue;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      ++i;
      continue;
    }
    if (quote == '"' && c == '"') {
      quote = 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      // Outside quotes a backslash protects any byte; inside double quotes
      // only the few that would mean something there.
      const bool escapes =
          i + 1 < w.size() &&
          (quote == 0 || std::string_view("$`\"\\\n").find(w[i + 1]) != std::string_view::npos);
      if (escapes) {
        out[n++] = w[i + 1];
        i += 2;
        continue;
      }
      if (quote == 0) {  // a backslash at the end of the word
        ++i;
        continue;
      }
    }
    if (c == '$') {
      if (const size_t end = emptyExpansionEnd(w, i); end != i) {
        i = end;
        continue;
      }
    }
    out[n++] = c;
    ++i;
  }
  return n;
}

std::string shellWord(std::string_view word) {
  std::string out(word.size(), '\0');
  out.resize(readShellWord(word, out.data()));
  return out;
}

void WordList::append(std::string_view text) {
  forEachField(text, [this](std::string_view w) {
    if (!needsShellReading(w)) {
      words_.push_back(w);
      return;
    }
    char* room = take(w.size());
    changed_raw_.push_back({words_.size(), w});
    words_.push_back(std::string_view(room, readShellWord(w, room)));
  });
}

std::string_view WordList::raw(size_t i) const {
  auto it = std::partition_point(changed_raw_.begin(), changed_raw_.end(),
                                 [i](const ChangedWord& c) { return c.index < i; });
  return it != changed_raw_.end() && it->index == i ? it->raw : words_[i];
}

char* WordList::take(size_t n) {
  if (block_size_ - block_used_ < n) {
    block_size_ = std::max(n, kBlockSize);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char* room = blocks_.back().get() + block_used_;
  block_used_ += n;
  return room;
}

}  // namespace zelko::policy
