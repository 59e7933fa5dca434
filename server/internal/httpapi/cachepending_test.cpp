/*
 * Checks that a pending row sets the marker header and that the search ends there.
 */
#include "server/internal/httpapi/cachepending.h"

#include <vector>

#include <gtest/gtest.h>

namespace veltrano::httpapi {
namespace {

TEST(CachePending, MarksOnFirstPendingRowOnly) {
  struct Row {
    bool cachePending;
  };
  struct Case {
    std::vector<Row> rows;
    std::string want;
    int looked;
  };
  const std::vector<Case> cases = {
      {{}, "", 0},
      {{{false}, {false}}, "", 2},
      {{{false}, {true}, {true}}, "1", 2},
  };
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    int looked = 0;
    markCachePendingIfAny(w, c.rows, [&](const Row& r) {
      // Counts the rows examined: for false, true, true it stops at 2, so the last row is never
      // looked at.
      ++looked;
      return r.cachePending;
    });
    EXPECT_EQ(w.Header().Get("X-Veltrano-Cache-Pending"), c.want);
    EXPECT_EQ(looked, c.looked);
  }
}

}  // namespace
}  // namespace veltrano::httpapi
