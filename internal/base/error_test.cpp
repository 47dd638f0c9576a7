/*
 * Tests for the error type: a sentinel keeps its identity when wrapped by Errorf's %w, whether it
 * is one of two wrapped errors or sits several layers deep, while an error with the same text does
 * not match. A payload attached with WithPayload is found by As through a wrapping chain.
 * PathError and SyscallError turn an errno into a message and into a matching sentinel. TRY
 * returns the first failure in a chain of Result calls.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/format.h"

namespace morlend::base {
namespace {

inline const Error ErrTestSentinel = NewSentinel("test: sentinel");
inline const Error ErrOtherSentinel = NewSentinel("test: sentinel");  // same text, other identity

struct HTTPStatus {
  int code;
};

TEST(Error, IdentitySurvivesWrappingAndIsNotText) {
  const Error wrapped = Errorf("agent: reading %s: %w", "/x", ErrTestSentinel);
  EXPECT_EQ(wrapped.Message(), "agent: reading /x: test: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrTestSentinel));
  EXPECT_FALSE(Is(wrapped, ErrOtherSentinel));
  EXPECT_TRUE(Is(ErrTestSentinel, ErrTestSentinel));
  // An Error built from the sentinel's exact text still fails Is, so matching goes by identity and
  // never by message.
  EXPECT_FALSE(Is(Error("test: sentinel"), ErrTestSentinel));

  const Error twice = Errorf("outer: %w", Errorf("middle: %w", wrapped));
  EXPECT_TRUE(Is(twice, ErrTestSentinel));
  EXPECT_EQ(twice.Message(), "outer: middle: agent: reading /x: test: sentinel");
}

TEST(Error, TwoWrappedErrorsKeepBothIdentities) {
  const Error both = Errorf("%w: %w", ErrTestSentinel, ErrCanceled);
  EXPECT_TRUE(Is(both, ErrTestSentinel));
  EXPECT_TRUE(Is(both, ErrCanceled));
  EXPECT_FALSE(Is(both, ErrDeadlineExceeded));
}

TEST(Error, PayloadFoundThroughChain) {
  const Error http = Error::WithPayload("agent: server said 503", HTTPStatus{503});
  const Error outer = Errorf("agent: heartbeat: %w", http);
  // ASSERT rather than EXPECT, so the test stops before the next line can dereference a null
  // pointer.
  ASSERT_NE(As<HTTPStatus>(outer), nullptr);
  EXPECT_EQ(As<HTTPStatus>(outer)->code, 503);
  EXPECT_EQ(As<Errno>(outer), nullptr);
}

TEST(Error, PathErrorMapsErrno) {
  const Error missing = PathError("open", "/etc/morlend/policy.toml", ENOENT);
  EXPECT_EQ(missing.Message(), "open /etc/morlend/policy.toml: no such file or directory");
  EXPECT_TRUE(Is(missing, ErrNotExist));
  ASSERT_NE(As<Errno>(missing), nullptr);
  EXPECT_EQ(As<Errno>(missing)->value, ENOENT);

  const Error denied = PathError("open", "/x", EACCES);
  EXPECT_TRUE(Is(denied, ErrPermission));
  EXPECT_FALSE(Is(denied, ErrNotExist));
  EXPECT_EQ(SyscallError("socket", EMFILE).Message(), "socket: too many open files");
}

Result<int> half(int v) {
  if (v % 2 != 0) return Failf("odd value %d", v);
  return v / 2;
}

Result<void> check(int v) {
  if (v < 0) return Fail("negative");
  return {};
}

// quarter(8): check passes, half(8) is 4, half(4) is 2. quarter(6): half(6) is 3 and half(3) fails
// with "odd value 3". quarter(-4): check fails first, so half never runs.
Result<int> quarter(int v) {
  TRY(check(v));
  const int h = TRY(half(v));
  return TRY(half(h));
}

TEST(Error, TryPropagatesFirstFailure) {
  ASSERT_TRUE(quarter(8).has_value());
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().Message(), "odd value 3");
  EXPECT_EQ(quarter(-4).error().Message(), "negative");
}

}  // namespace
}  // namespace morlend::base
