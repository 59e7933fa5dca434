#include "server/internal/labellayout/labellayout.h"

#include <gtest/gtest.h>

namespace veltrano::labellayout {
namespace {

TEST(SmallestType, IsTheSmallestPrintedSize) {
  EXPECT_EQ(SmallestType(Layout{}), 0);
  Layout l{"patient", 100, 50, {{"name", 9}, {"logo", 0}, {"batch", 6.5}, {"dose", 7}}};
  EXPECT_EQ(SmallestType(l), 6.5);
}

TEST(Standard, ServesWhatWasRegistered) {
  EXPECT_EQ(Standard("shipping"), Layout{});
  RegisterStandard(Layout{"shipping", 283, 425, {{"to", 10}}});
  RegisterStandard(Layout{"shipping", 300, 425, {{"to", 11}}});
  EXPECT_EQ(Standard("shipping").WidthPt, 300);
  EXPECT_EQ(Standard("patient"), Layout{});
}

}  // namespace
}  // namespace veltrano::labellayout
