// Both files hold the same record, {"day","tokens","usd"} in that order:
// ledger.json as its whole content, the journal once per line. Crash safety
// rests on two facts. A save returns only once its totals are durable in one
// of the files (a journal line flushed, or ledger.json flushed, renamed and
// its directory flushed). And no step ever leaves the newest durable totals
// in neither file: compaction renames the new ledger.json into place before
// it removes the journal, and the reader takes the larger of the two.

#include "budget/ledger_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_lines.h"

namespace zelko::budget {
namespace {

// ledger.json holds three small values; anything far larger is not ours.
constexpr size_t kMaxLedgerBytes = 64 * 1024;
// How much of the journal's end a reader looks at: far more than a journal
// that compacts at kJournalCompactBytes ever holds.
constexpr off_t kJournalTailBytes = 64 * 1024;

std::string journalPath(const std::string& ledger_path) {
  return ledger_path + std::string(kJournalSuffix);
}

std::string encodeTotals(const DayTotals& totals) {
  OrderedJson record;
  record["day"] = totals.day;
  record["tokens"] = totals.tokens;
  record["usd"] = totals.usd;
  return encodeJson(record);
}

// One record of either file; errors read "parse PATH: ..." / "decode PATH: ...".
Result<DayTotals> decodeTotals(std::string_view text, const std::string& path) {
  auto tree = parseJson(text);
  if (!tree) return fail(Error::wrap(tree.error(), "parse {}", path));
  if (!tree->is_object()) return failf("parse {}: not a JSON object", path);
  DayTotals totals;
  RecordDecoder decoder("ledger");
  decoder.field("day", &totals.day).field("tokens", &totals.tokens).field("usd", &totals.usd);
  if (auto s = decoder.decode(*tree); !s) return fail(Error::wrap(s.error(), "decode {}", path));
  if (totals.day.empty()) return failf("decode {}: no day", path);
  return totals;
}

// Totals a ledger can start from: a negative or infinite total would switch
// a cap off, or make every call look over it.
bool usable(const DayTotals& totals) {
  return totals.tokens >= 0 && std::isfinite(totals.usd) && totals.usd >= 0;
}

Error unusableTotals(const std::string& path) {
  return Error(fmt::format("{} holds negative or non-finite totals", path));
}

// The newest line of the journal for `day`. Lines are scanned from the end;
// a last line without "\n" is a write that never finished, and lines of
// other days are passed over. Only the first damaged line is reported.
std::optional<DayTotals> readJournal(const std::string& path, std::string_view day,
                                     std::vector<Error>& damage) {
  auto fd = openRegularFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    if (!fd.error().is(ErrorKind::kNotFound)) damage.push_back(fd.error());
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    damage.push_back(Error::fromErrno(errno, "stat", path));
    return std::nullopt;
  }
  const off_t from = std::max<off_t>(0, st.st_size - kJournalTailBytes);
  std::string tail(static_cast<size_t>(st.st_size - from), '\0');
  auto got = preadAll(fd->get(), tail.data(), tail.size(), from);
  if (!got) {
    damage.push_back(got.error());
    return std::nullopt;
  }
  tail.resize(*got);
  std::string_view text = tail;
  // Started inside the file: the first, partial line is not a record.
  if (from > 0) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  // Drop the unfinished last line, then walk whole lines backwards.
  const size_t last_nl = text.rfind('\n');
  text = last_nl == std::string_view::npos ? std::string_view() : text.substr(0, last_nl + 1);
  bool reported = false;
  while (!text.empty()) {
    text.remove_suffix(1);  // the line's "\n"
    const size_t nl = text.rfind('\n');
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(start);
    text = text.substr(0, start);
    auto totals = decodeTotals(line, path);
    if (totals && totals->day != day) continue;
    if (totals && usable(*totals)) return *totals;
    if (!reported) damage.push_back(totals ? unusableTotals(path) : totals.error());
    reported = true;
  }
  return std::nullopt;
}

// ledger.json, when it holds `day`.
std::optional<DayTotals> readLedgerFile(const std::string& path, std::string_view day,
                                        std::vector<Error>& damage) {
  auto text = readFileLimited(path, kMaxLedgerBytes);
  if (!text) {
    if (!text.error().is(ErrorKind::kNotFound)) damage.push_back(text.error());
    return std::nullopt;
  }
  auto totals = decodeTotals(*text, path);
  if (!totals) {
    damage.push_back(totals.error());
    return std::nullopt;
  }
  // A file from another day says nothing about this one, whatever it holds.
  if (totals->day != day) return std::nullopt;
  if (!usable(*totals)) {
    damage.push_back(unusableTotals(path));
    return std::nullopt;
  }
  return *totals;
}

// The journal opened for appending, its whole lines only.
struct Journal {
  UniqueFd fd;
  off_t size = 0;        // where the next line goes
  bool created = false;  // by this open: its directory entry is not yet durable
};

Result<Journal> openJournal(const std::string& path) {
  Journal journal;
  auto fd = openRegularFile(path, O_RDWR | O_APPEND | O_NOFOLLOW);
  if (!fd && fd.error().is(ErrorKind::kNotFound)) {
    fd = openNoFollow(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    journal.created = fd.has_value();
    // Whatever the umask: the journal shows spend, and must stay writable.
    if (fd && ::fchmod(fd->get(), 0600) != 0) return fail(Error::fromErrno(errno, "chmod", path));
  }
  if (!fd) return fail(fd.error());
  journal.fd = std::move(*fd);
  // A line cut short by a crash would fuse with the next one.
  ZELKO_RETURN_IF_ERROR(healTornTailOf(journal.fd.get(), path));
  struct stat st {};
  if (::fstat(journal.fd.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  journal.size = st.st_size;
  return journal;
}

// One whole line, durable, or nothing: a failed write or flush is cut back
// off, so that no later reader counts totals this save did not stand by.
Status appendLine(const Journal& journal, std::string_view line, const std::string& path) {
  Status s = writeAll(journal.fd.get(), line);
  if (!s) {
    s = fail(Error::wrap(s.error(), "write {}", path));
  } else if (::fdatasync(journal.fd.get()) != 0) {
    s = fail(Error::fromErrno(errno, "sync", path));
  }
  // Should the cut fail too, an unfinished line is ignored by readers and
  // cut off by the next save; a whole one overstates the day by this call,
  // which the caller adds again: spend is never understated.
  if (!s && ::ftruncate(journal.fd.get(), journal.size) != 0) return s;
  if (!s) return s;
  if (journal.created) syncDirectory(dirName(path));
  return {};
}

}  // namespace

SavedDay readSavedDay(const std::string& ledger_path, std::string_view day) {
  SavedDay saved;
  // The journal first: see the header on a compaction running meanwhile.
  std::optional<DayTotals> journal = readJournal(journalPath(ledger_path), day, saved.damage);
  std::optional<DayTotals> file = readLedgerFile(ledger_path, day, saved.damage);
  if (journal && file) {
    saved.totals = DayTotals{std::string(day), std::max(journal->tokens, file->tokens),
                             std::max(journal->usd, file->usd)};
  } else {
    saved.totals = journal ? journal : file;
  }
  return saved;
}

Status saveDay(const std::string& ledger_path, const DayTotals& totals) {
  const std::string path = journalPath(ledger_path);
  const std::string line = encodeTotals(totals) + "\n";
  Result<Journal> journal = openJournal(path);
  if (journal && journal->size < kJournalCompactBytes) {
    Status appended = appendLine(*journal, line, path);
    // A journal that cannot take the line: ledger.json written whole keeps
    // the totals as well.
    if (appended || compactDay(ledger_path, totals)) return {};
    return appended;
  }
  Status compacted = compactDay(ledger_path, totals);
  if (compacted || !journal) return compacted;
  // ledger.json cannot be replaced: the journal keeps the totals meanwhile.
  return appendLine(*journal, line, path);
}

Status compactDay(const std::string& ledger_path, const DayTotals& totals) {
  ZELKO_RETURN_IF_ERROR(replaceFileAtomic(ledger_path, encodeTotals(totals), 0600));
  // ledger.json now holds the newest totals; a journal that stays (the
  // removal failed, or a crash came first) holds none newer, and the next
  // save finds it full and compacts again.
  (void)::unlink(journalPath(ledger_path).c_str());
  return {};
}

}  // namespace zelko::budget
