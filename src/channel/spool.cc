// The spool's durability rests on three orderings. An item's line is flushed
// to disk before the poller acknowledges its update, so an acknowledged
// message is always in the file; a whole batch of updates shares one flush.
// The progress record is flushed before its rename, so it is either the old
// record or the new one, never a torn one; a commit is a mark line appended
// to the spool file and flushed, and the progress counted on load is the
// larger of the record's and the last mark's. And when the file is emptied,
// the record that says "processed 0" reaches the disk (rename and directory
// included) before any new line can: an old record counting processed items
// beside a file of new ones would skip them.

#include "channel/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/cancellable_wait.h"
#include "base/json.h"
#include "base/json_lines.h"

namespace zelko::channel {
namespace {

// Decodes one spool line; nullopt for a line that is not an item.
std::optional<SpoolItem> decodeItem(std::string_view line) {
  auto tree = parseJson(line);
  if (!tree || !tree->is_object()) return std::nullopt;
  SpoolItem item;
  RecordDecoder d("spool item");
  d.field("u", &item.UpdateID).field("c", &item.ChatID).field("t", &item.Text);
  if (!d.decode(*tree)) return std::nullopt;
  return item;
}

// Decodes a commit mark {"processed":N}: N items from the file's start are
// done. nullopt for anything else (an item has "u" and never this key).
std::optional<int64_t> decodeMark(std::string_view line) {
  if (!line.starts_with(R"({"processed":)")) return std::nullopt;
  auto tree = parseJson(line);
  if (!tree || !tree->is_object() || tree->size() != 1) return std::nullopt;
  const Json& n = (*tree)["processed"];
  if (!n.is_number_integer()) return std::nullopt;
  return n.get<int64_t>();
}

// A damaged record decodes as far as it can; what did not decode stays 0.
SpoolMeta decodeMeta(std::string_view text) {
  SpoolMeta meta;
  auto tree = parseJson(text);
  if (!tree || !tree->is_object()) return meta;
  RecordDecoder d("spool meta");
  d.field("last_spooled", &meta.LastSpooled).field("processed", &meta.Processed);
  (void)d.decode(*tree);
  return meta;
}

// The record is a few dozen bytes; anything far larger is not ours.
constexpr size_t kMaxMetaBytes = 64 * 1024;

}  // namespace

std::string encodeSpoolItem(const SpoolItem& item) {
  std::string line = fmt::format(R"({{"u":{},"c":{},"t":)", item.UpdateID, item.ChatID);
  appendJsonString(line, item.Text);
  line.append("}\n");
  return line;
}

std::string encodeSpoolMark(int64_t processed) {
  return fmt::format(R"({{"processed":{}}})", processed) + "\n";
}

std::string encodeSpoolMeta(const SpoolMeta& meta) {
  return fmt::format(R"({{"last_spooled":{},"processed":{}}})", meta.LastSpooled, meta.Processed);
}

Spool::Spool(const std::string& dir)
    : dir_(dir),
      log_path_(joinPath(dir, kSpoolFileName)),
      meta_path_(joinPath(dir, kSpoolMetaName)) {}

Spool::~Spool() = default;

Result<std::unique_ptr<Spool>> Spool::New(const std::string& data_dir) {
  // Held absolute: the progress record is rewritten by path for as long as
  // the spool is open, and a change of working directory meanwhile must not
  // send it somewhere else.
  ZELKO_ASSIGN_OR_RETURN(const std::string dir, absolutePath(data_dir.empty() ? "." : data_dir));
  ZELKO_RETURN_IF_ERROR(mkdirAll(dir, 0700));
  std::unique_ptr<Spool> s(new Spool(dir));
  ZELKO_RETURN_IF_ERROR(s->load());
  ZELKO_ASSIGN_OR_RETURN(s->f_, openFile(s->log_path_, O_WRONLY | O_APPEND | O_CREAT, 0600));
  struct stat st {};
  if (::fstat(s->f_.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", s->log_path_));
  s->good_size_ = st.st_size;
  return s;
}

Status Spool::load() {
  if (auto text = readFileLimited(meta_path_, kMaxMetaBytes)) meta_ = decodeMeta(*text);
  if (meta_.Processed < 0) meta_.Processed = 0;

  // A line cut short by a crash would otherwise fuse with the next append
  // into one line that decodes as nothing, losing the appended message.
  ZELKO_RETURN_IF_ERROR(healTornTail(log_path_));
  auto fd = openFile(log_path_, O_RDONLY);
  if (!fd) {
    if (fd.error().is(ErrorKind::kNotFound)) return {};
    return fail(fd.error());
  }
  LineReader reader(fd->get(), log_path_, kMaxSpoolLineBytes);
  for (;;) {
    LineReader::Next n = reader.next();
    if (n.outcome == LineReader::Outcome::kEnd) break;
    if (n.outcome == LineReader::Outcome::kError) return fail(n.error);
    if (n.outcome == LineReader::Outcome::kTooLong) {
      return failf("read {}: line longer than {} bytes", log_path_, kMaxSpoolLineBytes);
    }
    std::string_view line = n.line;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto mark = decodeMark(line)) {
      meta_.Processed = std::max(meta_.Processed, *mark);
    } else if (auto item = decodeItem(line)) {
      items_.push_back(std::move(*item));
    }
  }
  const auto count = static_cast<int64_t>(items_.size());
  if (meta_.Processed > count) meta_.Processed = count;
  // Items made durable by an append whose record did not follow (a crash in
  // between) are not taken again when Telegram delivers them anew: that
  // would handle a whole batch twice and out of order. Only pending items
  // count, since a rewind happens only when nothing is pending, and every
  // item after it belongs to the new numbering.
  for (auto it = items_.begin() + meta_.Processed; it != items_.end(); ++it) {
    meta_.LastSpooled = std::max(meta_.LastSpooled, it->UpdateID);
  }
  return {};
}

int64_t Spool::lastSpooled() const {
  std::lock_guard lock(mu_);
  return meta_.LastSpooled;
}

Status Spool::append(int64_t update_id, int64_t chat_id, std::string_view text) {
  const SpoolItem item{update_id, chat_id, std::string(text)};
  return appendBatch(std::span<const SpoolItem>(&item, 1));
}

Status Spool::appendBatch(std::span<const SpoolItem> batch) {
  std::lock_guard lock(mu_);
  // Ids not above the last one spooled are already in the spool (delivered
  // again); the others go in, in the batch's order.
  std::vector<SpoolItem> fresh;
  std::string lines;
  int64_t last = meta_.LastSpooled;
  for (const SpoolItem& item : batch) {
    if (item.UpdateID <= last) continue;
    last = item.UpdateID;
    lines += encodeSpoolItem(item);
    fresh.push_back(item);
  }
  if (fresh.empty()) return {};
  if (!f_) return failf("append to {}: spool is closed", log_path_);
  if (reset_unpersisted_) {
    // No new line may reach the disk while the record there may still count
    // the items of the emptied file as processed.
    ZELKO_RETURN_IF_ERROR(persist());
    reset_unpersisted_ = false;
  }
  ZELKO_RETURN_IF_ERROR(writeDurably(lines));
  for (SpoolItem& item : fresh) items_.push_back(std::move(item));
  meta_.LastSpooled = last;
  (void)persist();  // an old record only risks a duplicate, never a loss
  notified_ = true;
  notify_cv_.notify_all();
  return {};
}

Status Spool::writeDurably(std::string_view lines) {
  if (tail_dirty_) {
    if (::ftruncate(f_.get(), good_size_) != 0) {
      return fail(Error::fromErrno(errno, "truncate", log_path_));
    }
    tail_dirty_ = false;
  }
  Status s = writeAll(f_.get(), lines);
  if (!s) s = fail(Error::fromErrno(s.error().errnum(), "write", log_path_));
  if (s && ::fdatasync(f_.get()) != 0) s = fail(Error::fromErrno(errno, "sync", log_path_));
  if (!s) {
    // Cut the file back so the retry does not follow a partial line.
    tail_dirty_ = ::ftruncate(f_.get(), good_size_) != 0;
    return s;
  }
  good_size_ += static_cast<off_t>(lines.size());
  return {};
}

bool Spool::rewind(int64_t last) {
  std::lock_guard lock(mu_);
  if (meta_.Processed < static_cast<int64_t>(items_.size())) return false;
  if (last < meta_.LastSpooled) {
    meta_.LastSpooled = last;
    // Written whole, the record also covers an emptying not yet on disk.
    if (persist()) reset_unpersisted_ = false;
  }
  return true;
}

std::vector<SpoolItem> Spool::pending() const {
  std::lock_guard lock(mu_);
  return {items_.begin() + meta_.Processed, items_.end()};
}

void Spool::commit() {
  std::lock_guard lock(mu_);
  const auto count = static_cast<int64_t>(items_.size());
  if (meta_.Processed < count) {
    ++meta_.Processed;
    // The progress is a flushed mark line: one sync instead of a record
    // replaced (two syncs and a rename). A mark that cannot be written falls
    // back to the record.
    if (!f_ || !writeDurably(encodeSpoolMark(meta_.Processed))) (void)persist();
  }
  if (count == 0 || meta_.Processed < count || !f_) return;
  // Everything is processed: empty the file. Until "processed 0" is on disk a
  // crash finds an empty file beside a larger count, which loading lowers.
  // When the truncation fails the file still holds every item, all counted
  // as processed, and the next commit that finds everything processed tries
  // again.
  if (::ftruncate(f_.get(), 0) != 0) return;
  // Only spares a power loss from handling the emptied items again; the
  // order that matters for losses is kept by the durable record below.
  (void)::fdatasync(f_.get());
  good_size_ = 0;
  tail_dirty_ = false;
  items_.clear();
  meta_.Processed = 0;
  reset_unpersisted_ = !persist();
}

bool Spool::waitNotify(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto until = std::chrono::steady_clock::now() +
               std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
  if (auto deadline = ctx.deadline(); deadline && *deadline < until) until = *deadline;
  return waitUnlessCancelled(
      ctx, mu_, notify_cv_, until, [this] { return notified_; },
      [this] { return std::exchange(notified_, false); });
}

Status Spool::close() {
  std::lock_guard lock(mu_);
  if (!f_) return {};
  if (::close(f_.release()) != 0) return fail(Error::fromErrno(errno, "close", log_path_));
  return {};
}

Status Spool::persist() {
  // Written whole beside the old record and renamed over it, the file and
  // its directory flushed: a crash leaves one complete record, old or new.
  return replaceFileAtomic(meta_path_, encodeSpoolMeta(meta_), 0600);
}

}  // namespace zelko::channel
