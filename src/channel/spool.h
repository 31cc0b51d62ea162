#pragma once

// The durable update spool between the Telegram poller and its worker: an
// append-only file of accepted messages ("telegram-spool.jsonl"), each made
// durable before the poller lets Telegram forget the update, with the
// worker's commit marks among them, and a small progress record
// ("telegram-spool.meta"). After a crash the worker resumes
// with the first message it had not finished and the poller with the update
// after the last one spooled. Delivery is at least once: a message can be
// handled twice after a crash, but one that reached the spool is never lost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace zelko::channel {

inline constexpr std::string_view kSpoolFileName = "telegram-spool.jsonl";
inline constexpr std::string_view kSpoolMetaName = "telegram-spool.meta";
// Lines longer than this make the spool unreadable (a Telegram message is far
// shorter; such a line can only be damage).
inline constexpr size_t kMaxSpoolLineBytes = 4 * 1024 * 1024;

// One accepted message; one line {"u":..,"c":..,"t":..} of the spool file.
struct SpoolItem {
  int64_t UpdateID = 0;
  int64_t ChatID = 0;
  std::string Text;  // already trimmed
  bool operator==(const SpoolItem&) const = default;
};

// The progress record: {"last_spooled":..,"processed":..}.
struct SpoolMeta {
  int64_t LastSpooled = 0;  // highest update id written so far (0: none)
  int64_t Processed = 0;    // items finished, counted from the file's start
};

// All methods are thread-safe: one lock guards the whole spool. The poller
// calls append while the worker calls pending, commit and waitNotify.
class Spool {
 public:
  // Opens the spool in `data_dir` (created with mode 0700 and its parents; an
  // empty value means the working directory, where the session logs of that
  // setting live too). A relative `data_dir` is taken against the working
  // directory of the call, once: the spool's paths are absolute from then
  // on. Repairs a torn last line (a line without "\n" is cut off: it was
  // never acknowledged, so Telegram delivers it again) and loads the items. A missing or damaged progress record counts as 0 and 0.
  // Fails when the directory cannot be created, the spool file cannot be read
  // or opened, or it holds a line longer than kMaxSpoolLineBytes.
  static Result<std::unique_ptr<Spool>> New(const std::string& data_dir);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // The highest update id spooled so far; the poller resumes after it.
  int64_t lastSpooled() const;

  // Writes the item as one line and flushes it to stable storage; only then is
  // the update counted as spooled (LastSpooled) and the worker woken. An
  // update id not above LastSpooled is already in the spool: nothing happens
  // and the call succeeds. Fails when the write or the flush fails (the file
  // is cut back to its previous length, so a retry starts on a clean line) or
  // when the spool is closed; the update is then not spooled.
  Status append(int64_t update_id, int64_t chat_id, std::string_view text);

  // append for a whole batch of updates at once: the new items (those with
  // ids above LastSpooled and above every earlier one of the batch) are
  // written with one write and made durable with one flush, and the progress
  // record is replaced once. All or nothing: on failure none of them is
  // spooled.
  Status appendBatch(std::span<const SpoolItem> batch);

  // Lowers LastSpooled to `last` when it is higher, so that updates above
  // `last` are taken again: Telegram starts its update ids over at a new
  // value after a quiet spell. Refused (false, nothing changes) while items
  // are pending, whose ids and order belong to the old numbering. A record
  // that cannot be written is harmless: after a restart the lower ids are
  // seen to go back again.
  bool rewind(int64_t last);

  // A copy of the items not yet processed, in spool order.
  std::vector<SpoolItem> pending() const;

  // Marks the first pending item as processed, durably before it returns: a
  // mark line {"processed":N} appended to the spool file and flushed. When
  // that was the last one, the spool file is emptied instead. Never fails: a
  // mark that cannot be written is replaced by a whole progress record, a
  // record that cannot be written is written whole by the next change, and
  // an emptying that fails is tried again at the next commit that finds
  // everything processed.
  void commit();

  // Waits until an append has raised the notify signal since the last wait
  // (true; the signal is consumed), `timeout` passes or `ctx` is cancelled
  // (false). Several appends before a wait count as one signal.
  bool waitNotify(const Context& ctx, std::chrono::nanoseconds timeout);

  // Closes the spool file and returns the result; later appends fail.
  Status close();

  const std::string& logPath() const { return log_path_; }
  const std::string& metaPath() const { return meta_path_; }

 private:
  explicit Spool(const std::string& dir);

  Status load();
  // Writes `lines` at the end of the spool file and flushes them; on failure
  // the file is cut back to its last whole line (now, or before the next
  // write when that fails too).
  Status writeDurably(std::string_view lines);
  // Replaces the record with meta_ atomically (a uniquely named temporary
  // file beside it, flushed, renamed over it, the directory flushed).
  Status persist();

  const std::string dir_;
  const std::string log_path_;
  const std::string meta_path_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable notify_cv_;
  bool notified_ = false;  // the one-slot notify signal
  UniqueFd f_;             // the spool file, write-only, append mode
  off_t good_size_ = 0;    // the file's length after its last whole line
  bool tail_dirty_ = false;       // a failed append may have left bytes past good_size_
  bool reset_unpersisted_ = false;  // emptied, but "processed 0" is not on disk yet
  std::vector<SpoolItem> items_;  // the file's items, processed ones included
  SpoolMeta meta_;
};

// The spool file line of an item (with its "\n"), of a commit mark (with
// its "\n") and the progress record.
std::string encodeSpoolItem(const SpoolItem& item);
std::string encodeSpoolMark(int64_t processed);
std::string encodeSpoolMeta(const SpoolMeta& meta);

}  // namespace zelko::channel
