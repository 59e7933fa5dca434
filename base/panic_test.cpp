/*
 * Checks that Guard tells a panic, a foreign exception and a normal return apart, and that a
 * wrapped Error survives as a value.
 */
#include "base/panic.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace veltrano {
namespace {

[[noreturn]] void RaiseDeep() { Panicf("tenant.MustParse: %q is not valid", "Bad"); }

TEST(Panic, GuardCatchesPanicsWithStack) {
  auto r = Guard([] { RaiseDeep(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_panic);
  EXPECT_EQ(r->text, R"(tenant.MustParse: "Bad" is not valid)");
  EXPECT_FALSE(r->stack.empty());
}

TEST(Panic, GuardCatchesForeignExceptionsAndErrors) {
  auto r = Guard([] { throw std::runtime_error("vector too long"); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_panic);
  EXPECT_EQ(r->text, "vector too long");

  const Error e = errors::New("x: broken");
  auto r2 = Guard([&] { throw Panic(e); });
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->text, "x: broken");
  // The any holds an Error rather than its text, so the cast gives back an equal error.
  EXPECT_EQ(std::any_cast<Error>(r2->value), e);

  EXPECT_FALSE(Guard([] {}));
}

}  // namespace
}  // namespace veltrano
