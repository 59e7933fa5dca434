/*
 * Checks the text that Sprintf's %v produces for a paint kind, with 0, 5 and -1 standing for
 * values outside the enumerators.
 */
#include "devices/printer/paint.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::devices::printer {
namespace {

TEST(PaintKind, TextForms) {
  const std::pair<std::int64_t, std::string> cases[] = {{0, "unset"},  {1, "text"},  {2, "rect"},  {3, "path"},
                                                        {4, "bitmap"}, {5, "unset"}, {-1, "unset"}};
  for (const auto& [k, want] : cases) EXPECT_EQ(Sprintf("%v", PaintKind{k}), want);
}

}  // namespace
}  // namespace veltrano::devices::printer
