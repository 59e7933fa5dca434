#include "server/internal/integrations/zeredivaview/zeredivaview.h"

#include <gtest/gtest.h>

namespace veltrano::zeredivaview {
namespace {

TEST(ZeredivaView, RequestBodies) {
  Request r;
  r.pagination = {3, 50};
  EXPECT_EQ(*json::Marshal(r), R"({"pagination":{"page":3,"pageSize":50}})");
  r.filters =
      Filters{{Filter{"status", "is", json::Value::String("new")}, Filter{"category_id", "is", json::Value::Int(7)}}};
  r.sort = {Sort{"createdAt", "desc"}};
  EXPECT_EQ(*json::Marshal(r),
            R"({"pagination":{"page":3,"pageSize":50},"filters":{"items":[{"field":"status","operator":"is",)"
            R"("value":"new"},{"field":"category_id","operator":"is","value":7}]},)"
            R"("sort":[{"field":"createdAt","dir":"desc"}]})");
}

TEST(ZeredivaView, EnvelopeWithAndWithoutAPageCount) {
  Envelope<json::Value> e;
  ASSERT_FALSE(json::Unmarshal(R"({"data":{"data":[{"id":1},{"id":2}],"meta":{"pagination":{"pageCount":4}}}})", e));
  EXPECT_EQ(e.data.data.size(), 2u);
  EXPECT_EQ(e.data.meta.pagination.pageCount, 4);
  Envelope<json::Value> bare;
  ASSERT_FALSE(json::Unmarshal(R"({"data":{"data":[]}})", bare));
  EXPECT_EQ(bare.data.meta.pagination.pageCount, 0);
}

}  // namespace
}  // namespace veltrano::zeredivaview
