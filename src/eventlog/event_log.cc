// Writer side of the session logs. The chain hash is always the SHA-256 of the
// exact bytes written (never a re-encoding), and after a crash or a failed
// write the next record is chained to the last line known to be whole.

#include "eventlog/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "eventlog/line_reader.h"

namespace zelko::eventlog {
namespace {

// The process-wide table of open logs, keyed by path. Lock order: this mutex
// first, then a Log's own mutex.
struct Registry {
  std::mutex mu;  // guards logs
  std::map<std::string, std::shared_ptr<Log>, std::less<>> logs;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string cutMarker(size_t dropped) {
  return fmt::format(" …[event log: {} bytes of text cut to keep the line under 8 MiB]", dropped);
}

Result<struct stat> statFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  return st;
}

}  // namespace

Log::Log(Token, UniqueFd fd, std::string path, std::string sess, uint64_t seq,
         std::string last_hash, const Clock& clock)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      sess_(std::move(sess)),
      seq_(seq),
      last_hash_(std::move(last_hash)),
      clock_(clock) {}

Result<std::shared_ptr<Log>> Open(std::string_view data_dir, std::string_view id,
                                  const Clock& clock) {
  std::string name = sanitizeSession(id);
  const std::string dir = sessionsDir(data_dir);
  ZELKO_RETURN_IF_ERROR(mkdirAll(dir, 0700));
  std::string path = joinPath(dir, name + ".jsonl");

  Registry& reg = registry();
  std::lock_guard reg_lock(reg.mu);  // held for the whole open: repair and recovery included
  if (auto it = reg.logs.find(path); it != reg.logs.end()) {
    std::lock_guard log_lock(it->second->mu_);
    ++it->second->refs_;
    return it->second;
  }
  ZELKO_RETURN_IF_ERROR(healTornTail(path));
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, openFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
  TailState tail = lastState(path);
  auto log = std::make_shared<Log>(Log::Token(), std::move(fd), path, std::move(name), tail.seq,
                                   std::move(tail.hash), clock);
  reg.logs.emplace(std::move(path), log);
  return log;
}

Result<std::string> Log::encodeLocked(std::string_view kind, std::string_view text,
                                      const Json& meta) {
  Event e;
  e.Time = clock_.now();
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

Status Log::Append(std::string_view kind, std::string_view text, const Json& meta) {
  std::lock_guard lock(mu_);
  if (!fd_) return failf("event log {} is closed", path_);
  ++seq_;
  auto encoded = encodeLocked(kind, text, meta);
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
  char hex[64];
  sha_.hex(record, hex);
  last_hash_.assign(hex, sizeof hex);
  return {};
}

// A partly written line would otherwise fuse with the next record into one
// corrupt line, losing that record. Cut it off; if that fails, make the next
// line start on a fresh line instead.
void Log::dropFragmentLocked(size_t written) {
  if (written == 0) return;
  auto st = statFd(fd_.get(), path_);
  if (st && static_cast<size_t>(st->st_size) >= written &&
      ::ftruncate(fd_.get(), st->st_size - static_cast<off_t>(written)) == 0) {
    return;
  }
  fragment_pending_ = true;
}

Status Log::Close() {
  Registry& reg = registry();
  std::lock_guard reg_lock(reg.mu);  // lock order: registry, then the log
  std::lock_guard lock(mu_);
  if (refs_ <= 0) return failf("event log {} closed more often than opened", path_);
  if (--refs_ > 0) return {};
  if (auto it = reg.logs.find(path_); it != reg.logs.end() && it->second.get() == this) {
    reg.logs.erase(it);  // the caller still holds a reference, so *this lives on
  }
  if (::close(fd_.release()) != 0) return fail(Error::fromErrno(errno, "close", path_));
  return {};
}

Status healTornTail(const std::string& path) {
  auto fd = openFile(path, O_RDWR);
  if (!fd) {
    if (fd.error().is(ErrorKind::kNotFound)) return {};
    return fail(fd.error());
  }
  ZELKO_ASSIGN_OR_RETURN(struct stat st, statFd(fd->get(), path));
  if (st.st_size == 0) return {};
  char last = 0;
  ZELKO_ASSIGN_OR_RETURN(size_t got, preadAll(fd->get(), &last, 1, st.st_size - 1));
  if (got == 1 && last == '\n') return {};
  // The search for the last whole line is not limited to a window: a torn
  // line left in place would fuse with the next record written after it.
  ZELKO_ASSIGN_OR_RETURN(off_t keep, lineStartBefore(fd->get(), st.st_size, path));
  if (::ftruncate(fd->get(), keep) != 0) return fail(Error::fromErrno(errno, "truncate", path));
  return {};
}

TailState lastState(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return {};
  auto st = statFd(fd->get(), path);
  if (!st || st->st_size == 0) return {};

  // Step over the "\n"s at the end of the file.
  off_t end = st->st_size;
  std::vector<char> chunk(kLineBufferBytes);
  while (end > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>(end, kLineBufferBytes));
    auto got = preadAll(fd->get(), chunk.data(), n, end - static_cast<off_t>(n));
    if (!got || *got != n) return {};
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
  while (end > 0) {
    auto start = lineStartBefore(fd->get(), end, path);
    if (!start) return {};
    const size_t len = static_cast<size_t>(end - *start);
    if (len <= kMaxReadLineBytes) {
      line.resize(len + lineReadPadding());
      auto got = preadAll(fd->get(), line.data(), len, *start);
      if (!got || *got != len) return {};
      std::string_view text(line.data(), len);
      if (decoder.decodePadded(text, e, EventDecoder::Fields::kChain)) {
        return {e.Seq, sha256Hex(text)};
      }
    }
    if (*start == 0) break;
    end = *start - 1;
  }
  return {};
}

}  // namespace zelko::eventlog
