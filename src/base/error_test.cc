// Callers branch on kinds, errno values and sentinels through any number of
// wrapping prefixes, so those must survive wrapping while the text grows.

#include "base/error.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelko {
namespace {

// A constructor called with only a message leaves the kind at kOther, errno at 0 and the cause
// null; is() then matches no specific kind.
TEST(ErrorTest, PlainErrorsHaveNoKindErrnoOrCause) {
  Error e("something broke");
  EXPECT_EQ(e.message(), "something broke");
  EXPECT_STREQ(e.what(), "something broke");
  EXPECT_EQ(e.kind(), ErrorKind::kOther);
  EXPECT_EQ(e.errnum(), 0);
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(e.is(ErrorKind::kNotFound));
  EXPECT_EQ(Error::format("bad value {} in {}", 42, "x").message(), "bad value 42 in x");
}

TEST(ErrorTest, WrapPrefixesTheTextAndKeepsTheCause) {
  Error inner("disk full", ErrorKind::kTooLarge, ENOSPC);
  // outer keeps inner as its cause, and outermost keeps outer, giving a chain three errors deep.
  Error outer = Error::wrap(inner, "write {}", "/tmp/x");
  Error outermost = Error::wrap(outer, "save");

  EXPECT_EQ(outer.message(), "write /tmp/x: disk full");
  EXPECT_EQ(outermost.message(), "save: write /tmp/x: disk full");
  // cause() gives only the next error inward, outer here; inner is reached through outer.
  ASSERT_NE(outermost.cause(), nullptr);
  EXPECT_EQ(outermost.cause()->message(), "write /tmp/x: disk full");
  // The kind and errno were set only on inner, yet they are found through both prefixes.
  EXPECT_EQ(outermost.kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(outermost.errnum(), ENOSPC);
  EXPECT_TRUE(outermost.is(ErrorKind::kTooLarge));
  EXPECT_FALSE(outermost.is(ErrorKind::kNotFound));

  // wrapWithText drops the ": disk full" suffix from the text but still keeps inner as its cause,
  // so the kind stays visible.
  Error whole = Error::wrapWithText(inner, "no room left for the ledger");
  EXPECT_EQ(whole.message(), "no room left for the ledger");
  EXPECT_TRUE(whole.is(ErrorKind::kTooLarge));
  EXPECT_EQ(Error::wrapText(inner, "flush").message(), "flush: disk full");
}

TEST(ErrorTest, FromErrnoReadsLikeThePlatformText) {
  struct Case {
    int errnum;
    std::string_view op, path, want;
    ErrorKind kind;
  };
  // The wanted texts are strerror's wording with its first letter lowered. EISDIR, ELOOP and EINTR
  // have no case in kindFromErrno and so give kOther; the empty path of the EINTR case leaves
  // "wait: " with no path.
  const Case kCases[] = {
      {ENOENT, "open", "/x", "open /x: no such file or directory", ErrorKind::kNotFound},
      {ENOTDIR, "stat", "/f/x", "stat /f/x: not a directory", ErrorKind::kNotFound},
      {EACCES, "open", "/root/y", "open /root/y: permission denied", ErrorKind::kPermission},
      {EPERM, "chmod", "/y", "chmod /y: operation not permitted", ErrorKind::kPermission},
      {EEXIST, "mkdir", "/d", "mkdir /d: file exists", ErrorKind::kExists},
      {EISDIR, "read", "/d", "read /d: is a directory", ErrorKind::kOther},
      {ELOOP, "open", "/l", "open /l: too many levels of symbolic links", ErrorKind::kOther},
      {EINTR, "wait", "", "wait: interrupted system call", ErrorKind::kOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Error e = Error::fromErrno(c.errnum, c.op, c.path);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.errnum(), c.errnum);
    EXPECT_EQ(e.kind(), c.kind);
  }
}

TEST(ErrorTest, SentinelsAreRecognisedThroughWrappingByIdentity) {
  // escape and other share a message but are separate sentinels; copy shares escape's identity.
  const Error escape = Error::sentinel("path escapes the workspace");
  const Error other = Error::sentinel("path escapes the workspace");
  const Error copy = escape;

  Error wrapped = Error::wrap(Error::wrap(escape, "resolve {}", "../x"), "read_file");
  EXPECT_EQ(wrapped.message(), "read_file: resolve ../x: path escapes the workspace");
  EXPECT_TRUE(wrapped.is(escape));
  EXPECT_TRUE(wrapped.is(copy));
  EXPECT_FALSE(wrapped.is(other));
  // An error with the sentinel's text but built by the plain constructor has no identity, so it is
  // not taken for the sentinel.
  EXPECT_FALSE(Error("path escapes the workspace").is(escape));
  EXPECT_FALSE(escape.is(Error("plain")));  // a non-sentinel matches nothing
}

Result<int> parsePositive(int v) {
  if (v <= 0) return failf("not positive: {}", v);
  return v;
}

// When the first parse fails the second never runs and *sum is left untouched.
Status checkAll(int a, int b, int* sum) {
  ZELKO_ASSIGN_OR_RETURN(int x, parsePositive(a));
  ZELKO_ASSIGN_OR_RETURN(int y, parsePositive(b));
  *sum = x + y;
  return {};
}

Result<int> doubledIfBothPositive(int a, int b) {
  int sum = 0;
  // The macro carries checkAll's Status error out as the error of a Result<int>.
  ZELKO_RETURN_IF_ERROR(checkAll(a, b, &sum));
  return 2 * sum;
}

Status firstFailure(Status a, Status b) {
  ZELKO_RETURN_IF_ERROR(a);
  ZELKO_RETURN_IF_ERROR(b);
  return {};
}

TEST(ErrorMacrosTest, ReturnEarlyWithTheFirstError) {
  int sum = 0;
  ASSERT_TRUE(checkAll(2, 3, &sum).has_value());
  EXPECT_EQ(sum, 5);

  Status s = checkAll(2, -1, &sum);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "not positive: -1");
  // Both arguments are invalid; the message names 0 because the first failing step returns before
  // the second is checked.
  s = checkAll(0, -1, &sum);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "not positive: 0");

  Result<int> d = doubledIfBothPositive(1, 2);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, 6);
  d = doubledIfBothPositive(1, -7);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "not positive: -7");

  EXPECT_TRUE(firstFailure({}, {}).has_value());
  // Both statuses have failed; only the first one reaches the caller, so "two" is never seen.
  Status f = firstFailure(fail(Error("one")), fail(Error("two")));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "one");
  // The error comes back unchanged, so its kind survives the early return.
  f = firstFailure({}, fail(Error("two", ErrorKind::kExists)));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is(ErrorKind::kExists));
}

}  // namespace
}  // namespace zelko
