// The memory store. Every change is a read-modify-write of one small file
// under the store's lock, finished by an atomic rename; the lock keeps the
// threads of this process from losing each other's entries, the rename keeps
// every reader from seeing a torn file.

#include "memory/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zelko::memory {
namespace {

constexpr std::string_view kEntryPrefix = "- ";
constexpr std::string_view kTrimMarkerPrefix = "<!-- memory trimmed";
constexpr std::string_view kCutSuffix = " [\u2026]";

bool keptInName(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The note on one line: runs of white space become single spaces.
std::string foldNote(std::string_view note) {
  std::string folded;
  for (std::string_view field : splitFields(note)) {
    if (!folded.empty()) folded += ' ';
    folded += field;
  }
  return folded;
}

// Brings content over the bound back within it: earlier trim markers go, then
// the oldest entry lines one by one until the rest plus a new marker fits (or
// no entry is left), and the new marker ends the file after an empty line.
// Headings and hand-written lines are never removed.
std::string trimToBound(std::string_view content, int64_t max_bytes, std::string_view date) {
  std::vector<std::string_view> lines = splitString(content, '\n');
  std::erase_if(lines, [](std::string_view l) { return l.starts_with(kTrimMarkerPrefix); });
  const std::string marker =
      fmt::format("<!-- memory trimmed to {} bytes on {} -->", max_bytes, date);

  // The length of the kept lines joined with "\n". The last line of content
  // that ends in a newline is empty and never an entry, so removing an entry
  // always removes one separator with it.
  int64_t joined = 0;
  for (std::string_view l : lines) joined += static_cast<int64_t>(l.size()) + 1;
  if (!lines.empty()) joined -= 1;
  std::vector<bool> kept(lines.size(), true);
  size_t next = 0;
  while (joined + static_cast<int64_t>(marker.size()) + 2 > max_bytes) {
    while (next < lines.size() && !lines[next].starts_with(kEntryPrefix)) ++next;
    if (next == lines.size()) break;
    kept[next] = false;
    joined -= static_cast<int64_t>(lines[next].size()) + 1;
    ++next;
  }

  std::string out;
  out.reserve(static_cast<size_t>(joined) + marker.size() + 2);
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!kept[i]) continue;
    if (!first) out += '\n';
    first = false;
    out += lines[i];
  }
  out += '\n';
  out += marker;
  out += '\n';
  return out;
}

}  // namespace

std::string sanitizeNamespace(std::string_view ns) {
  if (ns.empty()) return "default";
  std::string out;
  out.reserve(ns.size());
  for (size_t pos = 0; pos < ns.size();) {
    const DecodedRune r = decodeRune(ns, pos);
    out += keptInName(r.rune) && r.valid ? static_cast<char>(r.rune) : '_';
    pos += r.size;
  }
  return out;
}

Status writeAtomic(const std::string& path, std::string_view data) {
  ZELKO_RETURN_IF_ERROR(mkdirAll(dirName(path), 0700));
  return replaceFileAtomic(path, data, 0600, ".memory-");
}

Store::Store(std::string dir, int64_t max_bytes, const Clock& clock)
    : dir_(std::move(dir)), max_bytes_(max_bytes), clock_(clock) {}

std::unique_ptr<Store> Store::New(const std::string& data_dir, int64_t max_bytes,
                                  const Clock& clock) {
  const int64_t bound = max_bytes > 0 ? max_bytes : kDefaultMaxBytes;
  std::unique_ptr<Store> store(new Store(joinPath(data_dir, "memory"), bound, clock));
  store->moveLegacyFile();
  return store;
}

// The memory directory is "<data_dir>/memory", so the data directory is its
// parent.
std::string Store::legacyPath() const { return joinPath(dirName(dir_), "MEMORY.md"); }

void Store::moveLegacyFile() {
  const std::string legacy = legacyPath();
  auto content = readFile(legacy);
  if (!content) return;
  const std::string target = Path("default");
  if (pathExists(target)) return;
  if (!mkdirAll(dir_, 0700)) return;
  if (!writeAtomic(target, *content)) return;
  ::unlink(legacy.c_str());
}

std::string Store::Path(std::string_view ns) const {
  return joinPath(dir_, sanitizeNamespace(ns) + ".md");
}

std::string Store::today() const { return formatUtcDate(clock_.now()); }

std::string Store::Read(std::string_view ns) const {
  std::lock_guard lock(mu_);
  auto content = readFile(Path(ns));
  return content ? std::move(*content) : std::string();
}

std::vector<std::string> Store::Namespaces() const {
  auto entries = listDirectory(dir_);
  if (!entries) return {};
  std::vector<std::string> names;
  for (std::string& entry : *entries) {
    if (!entry.ends_with(".md")) continue;
    entry.resize(entry.size() - 3);
    names.push_back(std::move(entry));
  }
  return names;
}

Status Store::Append(std::string_view ns, std::string_view note) {
  std::lock_guard lock(mu_);
  const std::string path = Path(ns);
  ZELKO_RETURN_IF_ERROR(mkdirAll(dir_, 0700));

  std::string folded = foldNote(note);
  if (folded.empty()) return fail(Error("empty note", ErrorKind::kInvalidArgument));
  if (const int64_t half = max_bytes_ / 2; static_cast<int64_t>(folded.size()) > half) {
    folded.resize(truncateRunes(folded, half).size());
    folded += kCutSuffix;
  }

  // A missing file is an empty one; any other read failure stops the append,
  // since writing now would replace notes we could not read.
  std::string content;
  if (auto existing = readFile(path)) {
    content = std::move(*existing);
  } else if (!existing.error().is(ErrorKind::kNotFound)) {
    return fail(existing.error());
  }

  const std::string date = today();
  content += fmt::format("- {} \u2014 {}\n", date, folded);
  if (static_cast<int64_t>(content.size()) > max_bytes_) {
    content = trimToBound(content, max_bytes_, date);
  }
  return writeAtomic(path, content);
}

Status Store::Seed(std::string_view ns, std::string_view text) {
  std::lock_guard lock(mu_);
  return seedLocked(ns, text);
}

Result<Store::Seeding> Store::SeedIfEmpty(std::string_view ns, std::string_view text) {
  std::lock_guard lock(mu_);
  if (sanitizeNamespace(ns) == "default" && pathExists(legacyPath())) {
    return Seeding::kLegacyWaiting;
  }
  // lstat: a link or anything else at the path is not an empty file, and is
  // left for the operator to look at.
  struct stat st {};
  if (::lstat(Path(ns).c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0)) {
    return Seeding::kHoldsNotes;
  }
  ZELKO_RETURN_IF_ERROR(seedLocked(ns, text));
  return Seeding::kSeeded;
}

Status Store::seedLocked(std::string_view ns, std::string_view text) {
  if (static_cast<int64_t>(text.size()) <= max_bytes_) return writeAtomic(Path(ns), text);
  const std::string marker =
      fmt::format("\n<!-- imported memory truncated to {} bytes -->\n", max_bytes_);
  const int64_t keep = std::max<int64_t>(max_bytes_ - static_cast<int64_t>(marker.size()), 0);
  std::string cut(truncateRunes(text, keep));
  cut += marker;
  return writeAtomic(Path(ns), cut);
}

}  // namespace zelko::memory
