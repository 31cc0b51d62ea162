// Error construction: wrapping keeps the cause, OS errors read like the
// platform's own lower-case texts ("open /x: no such file or directory").

#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zelko {

// The cause is copied into a shared const Error, so copies of the wrapper share one cause chain.
// The wrapper keeps kOther and errno 0, which makes kind(), errnum() and is() look through to the
// cause.
Error Error::wrapWithText(const Error& cause, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrapText(const Error& cause, std::string_view prefix) {
  std::string text;
  // For prefix "flush" and cause "disk full" this reserves 5 + 2 + 9 = 16 bytes, exactly the
  // length of "flush: disk full".
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return wrapWithText(cause, std::move(text));
}

static ErrorKind kindFromErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EEXIST:
      return ErrorKind::kExists;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    default:
      return ErrorKind::kOther;
  }
}

Error Error::fromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string reason = std::strerror(errnum);
  // Only a capital followed by a non-capital is lowered, so strerror's "No such file or directory"
  // reads "no such file or directory", while a text that opens with two capitals keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(reason);
  return Error(std::move(text), kindFromErrno(errnum), errnum);
}

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  // The identity is a fresh allocation compared by pointer, so copies of a sentinel match each
  // other, and two sentinels built from the same message do not.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

ErrorKind Error::kind() const {
  // Walks from this error inward and returns the first kind that is not kOther, so an explicit
  // kind on an outer wrapper takes precedence over one on its cause.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kOther) return e->kind_;
  }
  return ErrorKind::kOther;
}

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::is(const Error& sentinel) const {
  // Plain errors all have a null identity, so without this check any plain argument would match
  // every error in the chain.
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

}  // namespace zelko
