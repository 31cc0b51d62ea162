// Writer side of the session logs. The chain hash is always the SHA-256 of the
// exact bytes written (never a re-encoding), and after a crash or a failed
// write the next record is chained to the last line known to be whole.
//
// Several processes may write one file (a chat beside another chat on the
// same session). Each append takes an advisory lock on the file and, when the
// file is no longer the size this writer left it, first catches up with what
// the others wrote: it repairs a torn tail and reads the last line's number
// and hash again. So every record follows the line before it in the file,
// whoever wrote that line.

#include "eventlog/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json_lines.h"
#include "base/utf8.h"

namespace zelko::eventlog {
namespace {

// The process-wide table of open files, keyed by path. It does not own them:
// the Logs do, and the last one to close takes the entry out. Lock order:
// this mutex first, then a file's own mutex.
struct Registry {
  std::mutex mu;  // guards files, and every copy or release of a LogFile pointer
  std::map<std::string, std::weak_ptr<LogFile>, std::less<>> files;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string cutMarker(size_t dropped) {
  return fmt::format(" …[event log: {} bytes of text cut to keep the line under 8 MiB]", dropped);
}

// preadAll with the path in its error: "read PATH: ...".
Result<size_t> readTail(int fd, char* data, size_t size, off_t offset, const std::string& path) {
  auto got = preadAll(fd, data, size, offset);
  if (!got) return fail(Error::fromErrno(got.error().errnum(), "read", path));
  return got;
}

Error shrank(const std::string& path) {
  return Error(fmt::format("read {}: file shrank while being read", path));
}

Result<struct stat> statFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  return st;
}

Result<TailState> lastStateOf(int fd, const std::string& path);

}  // namespace

// The state of one open file. Appends from every holder go through here, so
// one sequence counter and one chain hash cover the file.
class LogFile {
 public:
  LogFile(UniqueFd fd, std::string path, std::string sess, TailState tail, off_t end)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        sess_(std::move(sess)),
        seq_(tail.seq),
        last_hash_(std::move(tail.hash)),
        end_(end) {}

  Status append(const Clock& clock, std::string_view kind, std::string_view text,
                const Json& meta);
  Status close();

 private:
  // Builds the line for the next record, cutting the text when the line would
  // be too long. Caller holds mu_.
  Result<std::string> encodeLocked(SystemTime now, std::string_view kind, std::string_view text,
                                   const Json& meta);
  // Removes the part of a line that a failed write left behind. Caller holds
  // mu_ and the writer lock.
  void dropFragmentLocked(size_t written);
  // Brings seq_, last_hash_ and end_ up to the file as it stands when its size
  // is not end_: another process appended, or a torn line was left. Caller
  // holds mu_ and the writer lock.
  Status catchUpLocked();

  std::mutex mu_;  // guards everything below, and the write itself
  UniqueFd fd_;
  const std::string path_;
  const std::string sess_;
  uint64_t seq_;           // the last sequence number issued
  std::string last_hash_;  // hex SHA-256 of the last whole line, empty if none
  off_t end_;              // the file's size as this writer last knew it
  // Set when a failed write left a fragment that could not be cut off: the
  // next line then starts with "\n" so that it does not fuse with it.
  bool fragment_pending_ = false;
  Sha256 sha_;
};

Log::Log(std::shared_ptr<LogFile> file, std::string path, const Clock& clock)
    : file_(std::move(file)), path_(std::move(path)), clock_(clock) {}

Log::~Log() {
  if (file_) (void)Close();
}

Result<std::unique_ptr<Log>> Log::New(std::string_view data_dir, std::string_view id,
                                  const Clock& clock) {
  std::string name = sanitizeSession(id);
  const std::string dir = sessionsDir(data_dir);
  ZELKO_RETURN_IF_ERROR(mkdirAll(dir, 0700));
  std::string path = joinPath(dir, name + ".jsonl");

  Registry& reg = registry();
  std::lock_guard reg_lock(reg.mu);  // held for the whole open: repair and recovery included
  if (auto it = reg.files.find(path); it != reg.files.end()) {
    if (std::shared_ptr<LogFile> file = it->second.lock()) {
      return std::unique_ptr<Log>(new Log(std::move(file), std::move(path), clock));
    }
  }
  // Read and write: the repair and the recovery below, and each catching up
  // later, go through this same descriptor, the one the lock is on.
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openRegularFile(path, O_RDWR | O_APPEND | O_CREAT));
  TailState tail;
  off_t end = 0;
  {
    ExclusiveFlock locked(fd.get());
    ZELKO_RETURN_IF_ERROR(healTornTailOf(fd.get(), path));
    // Without the last record's number and hash the next line would restart
    // the sequence and break the chain; better to fail the turn.
    ZELKO_ASSIGN_OR_RETURN(tail, lastStateOf(fd.get(), path));
    ZELKO_ASSIGN_OR_RETURN(struct stat st, statFd(fd.get(), path));
    end = st.st_size;
  }
  auto file =
      std::make_shared<LogFile>(std::move(fd), path, std::move(name), std::move(tail), end);
  reg.files.insert_or_assign(path, file);
  return std::unique_ptr<Log>(new Log(std::move(file), std::move(path), clock));
}

Status Log::Append(std::string_view kind, std::string_view text, const Json& meta) {
  if (!file_) return failf("event log {} is closed", path_);
  return file_->append(clock_, kind, text, meta);
}

Status Log::Close() {
  if (!file_) return failf("event log {} closed more often than opened", path_);
  Registry& reg = registry();
  std::lock_guard reg_lock(reg.mu);  // lock order: registry, then the file
  // Every copy and release of a LogFile pointer happens under the registry
  // lock, so the count is exact here: 1 means this holder is the last.
  std::shared_ptr<LogFile> file = std::move(file_);
  if (file.use_count() > 1) return {};
  reg.files.erase(path_);
  return file->close();
}

Result<std::string> LogFile::encodeLocked(SystemTime now, std::string_view kind,
                                          std::string_view text, const Json& meta) {
  Event e;
  e.Time = now;
  e.Seq = seq_;
  e.Session = sess_;
  e.Kind = kind;
  e.Text = text;
  e.Meta = meta;
  e.Prev = last_hash_;
  std::string line;
  ZELKO_RETURN_IF_ERROR(appendEventLine(line, e));
  // Over-long text is cut rather than written whole: the readers refuse
  // longer lines, and a refused line would make the whole session unreadable
  // for the kernel. The text's encoded form shrinks about in proportion to the
  // bytes cut; the last passes cut byte for byte, which always fits because
  // every byte cut shortens the line by at least one.
  std::string_view kept = text;
  size_t without_text = 0;  // the line's length less its encoded text
  if (line.size() > kMaxWrittenLineBytes) {
    std::string saved = std::exchange(e.Text, std::string());
    std::string probe;
    ZELKO_RETURN_IF_ERROR(appendEventLine(probe, e));
    without_text = probe.size();
    e.Text = std::move(saved);
  }
  for (int pass = 0; line.size() > kMaxWrittenLineBytes && !kept.empty() && pass < 16; ++pass) {
    const size_t over = line.size() - kMaxWrittenLineBytes;
    const size_t encoded_text = line.size() - without_text;
    size_t target = 0;
    if (pass >= 12) {
      target = kept.size() > over ? kept.size() - over : 0;
    } else if (encoded_text > over) {
      const double keep_share =
          static_cast<double>(encoded_text - over) / static_cast<double>(encoded_text);
      target = std::min(static_cast<size_t>(static_cast<double>(kept.size()) * keep_share),
                        kept.size() - 1);
    }
    kept = truncateRunes(kept, static_cast<int64_t>(target));
    e.Text.assign(kept);
    e.Text.append(cutMarker(text.size() - kept.size()));
    line.clear();
    ZELKO_RETURN_IF_ERROR(appendEventLine(line, e));
  }
  if (line.size() > kMaxWrittenLineBytes) {
    return failf("event log record of kind {} is too large ({} bytes) even without its text", kind,
                 line.size());
  }
  return line;
}

Status LogFile::catchUpLocked() {
  ZELKO_ASSIGN_OR_RETURN(struct stat st, statFd(fd_.get(), path_));
  if (st.st_size == end_) return {};
  ZELKO_RETURN_IF_ERROR(healTornTailOf(fd_.get(), path_));
  ZELKO_ASSIGN_OR_RETURN(TailState tail, lastStateOf(fd_.get(), path_));
  ZELKO_ASSIGN_OR_RETURN(st, statFd(fd_.get(), path_));
  seq_ = tail.seq;
  last_hash_ = std::move(tail.hash);
  end_ = st.st_size;
  // The repair removed whatever fragment a failed write of ours had left.
  fragment_pending_ = false;
  return {};
}

Status LogFile::append(const Clock& clock, std::string_view kind, std::string_view text,
                       const Json& meta) {
  std::lock_guard lock(mu_);
  if (!fd_) return failf("event log {} is closed", path_);
  // Lock order: mu_, then the writer lock; both until the line is written.
  ExclusiveFlock locked(fd_.get());
  // Nothing is written, and no number used, when the file cannot be read.
  ZELKO_RETURN_IF_ERROR(catchUpLocked());
  ++seq_;
  auto encoded = encodeLocked(clock.now(), kind, text, meta);
  if (!encoded) {
    --seq_;  // nothing was written, so the number is still free
    return fail(encoded.error());
  }
  const std::string& record = *encoded;
  std::string line;
  line.reserve(record.size() + 2);
  if (fragment_pending_) line.push_back('\n');
  line.append(record);
  line.push_back('\n');

  // One write call; the loop only continues after a short write.
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd_.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error cause = Error::fromErrno(n < 0 ? errno : EIO, "write", path_);
      dropFragmentLocked(written);
      return fail(Error::wrap(cause, "event log write failed ({})", path_));
    }
    written += static_cast<size_t>(n);
  }
  fragment_pending_ = false;
  end_ += static_cast<off_t>(line.size());
  char hex[64];
  sha_.hex(record, hex);
  last_hash_.assign(hex, sizeof hex);
  return {};
}

// A partly written line would otherwise fuse with the next record into one
// corrupt line, losing that record. Cut it off; if that fails, make the next
// line start on a fresh line instead.
void LogFile::dropFragmentLocked(size_t written) {
  if (written == 0) return;
  auto st = statFd(fd_.get(), path_);
  if (st && static_cast<size_t>(st->st_size) >= written &&
      ::ftruncate(fd_.get(), st->st_size - static_cast<off_t>(written)) == 0) {
    return;
  }
  fragment_pending_ = true;
  // The fragment is known: the next append continues after it rather than
  // taking it for another writer's torn line.
  if (st) end_ = st->st_size;
}

Status LogFile::close() {
  std::lock_guard lock(mu_);
  if (::close(fd_.release()) != 0) return fail(Error::fromErrno(errno, "close", path_));
  return {};
}

Result<TailState> lastState(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) {
    if (fd.error().is(ErrorKind::kNotFound)) return TailState{};
    return fail(fd.error());
  }
  return lastStateOf(fd->get(), path);
}

namespace {

Result<TailState> lastStateOf(int fd, const std::string& path) {
  ZELKO_ASSIGN_OR_RETURN(struct stat st, statFd(fd, path));
  if (st.st_size == 0) return TailState{};

  // Step over the "\n"s at the end of the file.
  off_t end = st.st_size;
  std::vector<char> chunk(kLineBufferBytes);
  while (end > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>(end, kLineBufferBytes));
    ZELKO_ASSIGN_OR_RETURN(size_t got,
                           readTail(fd, chunk.data(), n, end - static_cast<off_t>(n), path));
    if (got != n) return fail(shrank(path));
    size_t k = n;
    while (k > 0 && chunk[k - 1] == '\n') --k;
    end -= static_cast<off_t>(n - k);
    if (k > 0) break;
  }

  // Then walk back line by line to the last one that decodes. Lines are read
  // one at a time, so a long last line costs its own length and no more.
  EventDecoder decoder;
  std::string line;
  Event e;
  bool terminated = end < st.st_size;  // every line before the last one is
  while (end > 0) {
    ZELKO_ASSIGN_OR_RETURN(off_t start, lineStartBefore(fd, end, path));
    const size_t len = static_cast<size_t>(end - start);
    if (len <= kMaxReadLineBytes) {
      line.resize(len + lineReadPadding());
      ZELKO_ASSIGN_OR_RETURN(size_t got, readTail(fd, line.data(), len, start, path));
      if (got != len) return fail(shrank(path));
      std::string_view text(line.data(), len);
      // Verification drops the "\r" of a "\r\n" line end before hashing (a
      // log converted to CRLF still verifies), so the link is made to the
      // same bytes.
      if (terminated && text.ends_with('\r')) text.remove_suffix(1);
      if (decoder.decodePadded(text, e, EventDecoder::Fields::kChain)) {
        return TailState{e.Seq, sha256Hex(text)};
      }
    }
    if (start == 0) break;
    end = start - 1;
    terminated = true;
  }
  return TailState{};
}

}  // namespace

}  // namespace zelko::eventlog
