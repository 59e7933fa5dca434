/*
 * Checks that repeated marks give one true take and that a later mark counts again.
 */
#include "agentkit/handoff/handoff.h"

#include <gtest/gtest.h>

namespace veltrano::handoff {
namespace {

TEST(Flag, TakesOncePerMark) {
  Flag f;
  EXPECT_FALSE(f.Take());
  f.Mark();
  f.Mark();
  EXPECT_TRUE(f.Take());
  EXPECT_FALSE(f.Take());
  f.Mark();
  EXPECT_TRUE(f.Take());
}

}  // namespace
}  // namespace veltrano::handoff
