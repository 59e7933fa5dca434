/*
 * Checks how errors are built, formatted and searched, using both the standard node kinds and two
 * local ones. CodeError stands for a kind with its own matching rule and an optional cause, while
 * ThrowingError throws from its hooks to show that the library contains the exceptions. Most trees
 * are built with Errorf and Join and then queried with Is, As, Causes or Walk.
 */
#include "base/errors.h"

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace veltrano {
namespace {

// Matching is by identity, so the tests must use this one object; another error with the same text
// does not match it.
const Error kSentinel = errors::New("pkg: sentinel");

// Only code 7 matches kSentinel through its own rule, so a test can tell a match by Matches from
// one by identity. An empty cause is left out of Causes.
struct CodeError : ErrorNode {
  explicit CodeError(int c, Error cause = {}) : code(c), cause(std::move(cause)) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  std::string TypeName() const override { return "*pkg.CodeError"; }
  std::vector<Error> Causes() const override { return cause ? std::vector<Error>{cause} : std::vector<Error>{}; }
  bool Matches(const Error& target) const override { return code == 7 && target == kSentinel; }
  int code;
  Error cause;
};

// TypeName does not throw, so the node can still be named. SameAs is not overridden, which leaves
// Matches as the hook that throws inside Is.
struct ThrowingError : ErrorNode {
  std::string Message() const override { throw std::runtime_error("boom"); }
  std::string TypeName() const override { return "*pkg.ThrowingError"; }
  std::vector<Error> Causes() const override { throw std::runtime_error("boom"); }
  bool Matches(const Error&) const override { throw std::runtime_error("boom"); }
};

TEST(Errors, IsMatchesByIdentityThroughWrapping) {
  const Error same_text = errors::New("pkg: sentinel");
  const Error wrapped = errors::Errorf("outer: %w", errors::Errorf("middle %d: %w", 2, kSentinel));
  EXPECT_TRUE(errors::Is(wrapped, kSentinel));
  EXPECT_FALSE(errors::Is(wrapped, same_text));
  EXPECT_EQ(wrapped.Text(), "outer: middle 2: pkg: sentinel");
  EXPECT_EQ(wrapped.TypeName(), "*fmt.wrapError");
  EXPECT_TRUE(errors::Is(Error(), Error()));
  EXPECT_FALSE(errors::Is(Error(), kSentinel));
  EXPECT_FALSE(errors::Is(kSentinel, Error()));
}

TEST(Errors, ErrorfKindsAndCauses) {
  const Error a = errors::New("a"), b = errors::New("b");
  const Error none = errors::Errorf("plain %s", "text");
  EXPECT_EQ(none.TypeName(), "*errors.errorString");
  EXPECT_TRUE(errors::Causes(none).empty());

  // Two %w verbs give a node with a list of causes, which is searched like a joined error but is
  // not one.
  const Error two = errors::Errorf("%w and %w", a, b);
  EXPECT_EQ(two.TypeName(), "*fmt.wrapErrors");
  EXPECT_EQ(two.Text(), "a and b");
  EXPECT_TRUE(errors::Is(two, a));
  EXPECT_TRUE(errors::Is(two, b));
  EXPECT_FALSE(errors::IsJoined(two));
  EXPECT_FALSE(errors::Unwrap(two));  // a list of causes has no single cause

  // An empty Error is not recorded as a cause, so the result is a plain error with the complaint
  // in its text.
  const Error nil_w = errors::Errorf("x: %w", Error());
  EXPECT_EQ(nil_w.Text(), "x: %!w(<nil>)");
  EXPECT_TRUE(errors::Causes(nil_w).empty());
}

TEST(Errors, JoinDropsEmptyAndJoinsTexts) {
  const Error a = errors::New("a"), b = errors::New("b");
  EXPECT_FALSE(errors::Join({Error(), Error()}));
  // The empty middle member leaves no blank line in the text and no entry among the causes.
  const Error j = errors::Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(errors::IsJoined(j));
  EXPECT_TRUE(errors::Is(j, b));
  EXPECT_EQ(errors::Causes(j).size(), 2u);
}

TEST(Errors, WalkIsDepthFirstPreOrder) {
  const Error a = errors::New("a"), b = errors::New("b"), c = errors::New("c");
  const Error tree = errors::Join({errors::Errorf("x: %w", a), errors::Errorf("%w %w", b, c)});
  std::vector<std::string> seen;
  // Returning false keeps the walk going, so each node is recorded: the root first, then the whole
  // "x: a" branch before "b c".
  errors::Walk(tree, [&](const Error& e) {
    seen.push_back(e.Text());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x: a\nb c", "x: a", "a", "b c", "b", "c"}));
}

TEST(Errors, CustomKindsAsAndMatches) {
  const Error inner = MakeError<CodeError>(3);
  // The chain is wrapper, code 7, code 3, so As must stop at 7 and Is must go two levels down to
  // reach inner.
  const Error outer = errors::Errorf("ctx: %w", MakeError<CodeError>(7, inner));
  const auto* found = errors::As<CodeError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);                  // the first in the chain
  EXPECT_TRUE(errors::Is(outer, kSentinel));  // through the kind's own rule
  EXPECT_TRUE(errors::Is(outer, inner));
  EXPECT_EQ(errors::As<CodeError>(kSentinel), nullptr);
  EXPECT_EQ(Sprintf("%T", outer), "*fmt.wrapError");
  EXPECT_EQ(Sprintf("%T", inner), "*pkg.CodeError");
}

TEST(Errors, ThrowingHooksAreContained) {
  const Error bad = MakeError<ThrowingError>();
  const Error wrapped = errors::Errorf("w: %w", bad);
  EXPECT_EQ(bad.Text(), "%!v(PANIC=Error method: boom)");
  // Matches throws on the inner node; the search counts that as no match instead of letting the
  // exception out.
  EXPECT_FALSE(errors::Is(wrapped, kSentinel));
  EXPECT_TRUE(errors::Is(wrapped, bad));  // identity still matches
  EXPECT_TRUE(errors::Causes(bad).empty());
}

TEST(Errors, ErrnoValues) {
  const Error e = errors::Errorf("open: %w", errors::FromErrno(EACCES));
  EXPECT_TRUE(errors::Is(e, errors::kErrPermission));
  EXPECT_TRUE(errors::Is(e, errors::FromErrno(EACCES)));  // equal by value
  // Both codes match kErrPermission, but they are different values and so do not match each other.
  EXPECT_FALSE(errors::Is(e, errors::FromErrno(EPERM)));
  EXPECT_FALSE(errors::Is(e, errors::kErrNotExist));
  EXPECT_EQ(errors::ErrnoOf(e), EACCES);
  // This is the C library's own message, so the check relies on an untranslated locale.
  EXPECT_EQ(errors::FromErrno(ENOENT).Text(), "No such file or directory");
  EXPECT_FALSE(errors::FromErrno(0));
}

}  // namespace
}  // namespace veltrano
