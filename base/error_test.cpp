/*
 * These tests pin down how errors behave as values: emptiness, identity through copies and wraps,
 * typed payloads, and the Result type that carries them. A table then checks Quote against exact
 * expected literals.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel("not found");

struct TallyFailure {
  std::string sentence;
};

// The last check covers the special case of an empty target, which matches because this error is
// empty too.
TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.What(), "");
  EXPECT_TRUE(e.Is(Error()));
}

TEST(Error, IdentitySurvivesWrapChainsAndCopies) {
  Error wrapped = Wrap("outer", Wrap("load item", ErrSentinel));
  EXPECT_EQ(wrapped.What(), "outer: load item: not found");
  EXPECT_TRUE(wrapped.Is(ErrSentinel));
  Error copy = wrapped;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is tested
  EXPECT_TRUE(copy.Is(ErrSentinel));
  // Same text, different identity.
  EXPECT_FALSE(Error("not found").Is(ErrSentinel));
  // Is walks from the receiver down to its causes, so a sentinel does not match an error that
  // wraps it.
  EXPECT_FALSE(ErrSentinel.Is(wrapped));
  // Each Cause call removes one wrap, so two calls get from "outer" through "load item" to the
  // sentinel.
  EXPECT_EQ(wrapped.Cause().Cause().What(), "not found");
}

// The payload sits on the inner node, so As has to pass the untyped "plan" node before it finds
// the type.
TEST(Error, TypedErrorsAreFoundThroughWraps) {
  Error t = Error::Typed(TallyFailure{"TallyPrime is not running."}, "tally: connection refused");
  Error w = Wrap("plan", t);
  ASSERT_NE(w.As<TallyFailure>(), nullptr);
  EXPECT_EQ(w.As<TallyFailure>()->sentence, "TallyPrime is not running.");
  EXPECT_EQ(Wrap("x", ErrSentinel).As<TallyFailure>(), nullptr);
  EXPECT_TRUE(w.Is(t));
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Wrap("step", ErrSentinel));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().Is(ErrSentinel));
  // ErrOf turns a success into the empty Error, which tests false.
  EXPECT_FALSE(ErrOf(f(true)));
}

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},  // zero-width space is not printable
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
