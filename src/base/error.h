#pragma once

// Errors are values. An Error carries its full message text, an optional kind
// (so callers can ask "was this a missing file?") and an optional wrapped cause,
// the way a prefix such as "parse PATH: " is added while the cause stays
// inspectable. Result<T> and Status are the return types of anything the outside
// world can make fail.
//
// Objects come into being one way across the modules. A value type is built
// by its constructor. An object held through a pointer (it owns a thread or a
// descriptor, is shared by reference, or is reached through an interface) is
// built by a static `T::New(...)` that returns std::unique_ptr<T>, or
// Result<std::unique_ptr<T>> when building it can fail; its constructor is
// private where New does more than construct.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelko {

enum class ErrorKind {
  kOther,
  kNotFound,          // a file or directory does not exist
  kExists,            // something already exists where it was to be created
  kPermission,        // the OS refused access
  kCanceled,          // a Context was cancelled
  kDeadlineExceeded,  // a Context's deadline passed
  kTimeout,           // an I/O time-out of our own (HTTP client time-out)
  kCertificate,       // a server's TLS certificate did not verify
  kInvalidArgument,   // the caller's input is malformed
  kTooLarge,          // a size bound was exceeded
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int errnum = 0)
      : message_(std::move(message)), kind_(kind), errnum_(errnum) {}

  // Error::format("bad value {}", v): a plain error built from a format string.
  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Error::wrap(cause, "parse {}", path) gives "parse PATH: CAUSE"; the cause is
  // kept, so is() and errnum() still see through the prefix.
  template <typename... Args>
  static Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return wrapText(cause, fmt::format(f, std::forward<Args>(args)...));
  }
  // Like wrap, but the caller supplies the whole text; the cause is kept without
  // adding ": CAUSE" (for messages that place the cause text themselves).
  static Error wrapWithText(const Error& cause, std::string text);
  static Error wrapText(const Error& cause, std::string_view prefix);

  // An error from an OS call: "OP PATH: no such file or directory", with the kind
  // derived from errno. An empty path gives "OP: ...".
  static Error fromErrno(int errnum, std::string_view op, std::string_view path = {});

  // A sentinel: an error with an identity that survives wrapping, for callers that
  // must recognise one specific failure (is(sentinel)).
  static Error sentinel(std::string message);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // The kind of this error, or of the innermost cause that has one.
  ErrorKind kind() const;
  // The errno of this error or of a wrapped cause, 0 when none.
  int errnum() const;
  const Error* cause() const { return cause_.get(); }

  bool is(ErrorKind kind) const;
  // True when this error or any wrapped cause is the given sentinel.
  bool is(const Error& sentinel) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;  // set only on sentinels
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return std::unexpected(err)`.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::format(f, std::forward<Args>(args)...));
}

}  // namespace zelko

// Early return of a failed Status or Result from a function returning Status or
// Result<U>.
#define ZELKO_RETURN_IF_ERROR(expr)                               \
  do {                                                            \
    if (auto zelko_status_ = (expr); !zelko_status_)              \
      return ::std::unexpected(std::move(zelko_status_).error()); \
  } while (0)

#define ZELKO_CONCAT_INNER_(a, b) a##b
#define ZELKO_CONCAT_(a, b) ZELKO_CONCAT_INNER_(a, b)
// ZELKO_ASSIGN_OR_RETURN(auto x, makeX()) declares x from a Result or returns its error.
#define ZELKO_ASSIGN_OR_RETURN(lhs, expr) \
  ZELKO_ASSIGN_OR_RETURN_IMPL_(ZELKO_CONCAT_(zelko_result_, __LINE__), lhs, expr)
#define ZELKO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
