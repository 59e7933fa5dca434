/*
 * Checks the test-mode wrapper over three kinds of source: one with plain local reads, one that
 * adds nothing but Order, and a partner with cached listings. The stubs return a different status
 * from each read, so an assertion on the status also tells which method was reached. Together the
 * tests cover writes that stay in the wrapper, the answers for missing capabilities, and reads and
 * refreshes that pass through.
 */
#include "server/internal/integrations/shop/testmode.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

StatusWrite statusTo(orders::Status to) {
  StatusWrite w;
  w.To = to;
  return w;
}

// A source that keeps only plain local reads, and counts what reaches it.
class localOnly final : public test::orderStub, public LocalOrderDetails {
 public:
  // Says "confirmed" where LocalOrder below says "inprocess", which lets a test tell the two reads
  // apart.
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) const override {
    return Row(std::string(number), "confirmed");
  }
  Result<StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view,
                                  const StatusWrite&) const override {
    // Counts calls that the wrapper should have kept to itself. The counter is mutable because
    // SetStatus is const.
    ++writes;
    return StatusOutcome{};
  }
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view number) const override {
    return Row(std::string(number), "inprocess");
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{Row("R1", "new")};
  }
  mutable int writes = 0;
};

// Has no local reads, so the wrapper must use its cold-snapshot answers and the last office
// fallback.
class bare final : public test::orderStub {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) const override {
    return Row(std::string(number), "new");
  }
};

TEST(TestModeSource, StatusWritesAreSimulatedOrRefused) {
  auto inner = std::make_shared<localOnly>();
  testModeSource src(kPharmacy, inner);
  // The stub would return a default outcome, so Updated and Simulated being set shows that the
  // wrapper answered. The order number plays no part.
  auto delivered = src.SetStatus(Context(), kPharmacy, "UNKNOWN-1", statusTo(Status::kDelivered));
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_TRUE(delivered->Updated);
  EXPECT_TRUE(delivered->Simulated);
  EXPECT_FALSE(delivered->CachePending);
  EXPECT_FALSE(delivered->ViaDashboard);
  // Each of these targets must be refused, including the two values that stand for no status and
  // an unrecognised one.
  for (Status to : {Status::kNone, Status::kNew, Status::kConfirmed, Status::kCanceled, Status::kUnrecognized}) {
    SCOPED_TRACE(orders::String(to));
    auto refused = src.SetStatus(Context(), kPharmacy, "N1", statusTo(to));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(apperr::HasCode(refused.error(), orders::kCodeStatusNotSettable));
    EXPECT_TRUE(errors::Is(refused.error(), orders::kErrWriteRefusedNotLost));
  }
  // kComplete is a settable target, so the foreign pharmacy is the only reason left for this
  // refusal.
  auto other = src.SetStatus(Context(), tenant::MustParse("apotheke-sued"), "N1", statusTo(Status::kComplete));
  ASSERT_FALSE(other);
  EXPECT_TRUE(apperr::HasCode(other.error(), "tenant.unknown"));
  // Checked last, so it covers the accepted write, the five refused targets and the foreign
  // pharmacy at once.
  EXPECT_EQ(inner->writes, 0);
}

TEST(TestModeSource, MissingCapabilitiesHaveTheirOwnAnswers) {
  testModeSource src(kPharmacy, std::make_shared<localOnly>());
  // localOnly lacks the pending lookup, so the wrapper falls back to LocalOrder. "inprocess"
  // confirms that; a fallback to Order would give "confirmed".
  auto pending = src.LocalOrderIncludingPending(Context(), kPharmacy, "N1");
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->Status, "inprocess");
  auto snapshots = src.OrderSnapshots(Context(), kPharmacy);
  ASSERT_FALSE(snapshots);
  EXPECT_TRUE(apperr::HasCode(snapshots.error(), "partner.unreachable"));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the call
  // succeeded without doing anything.
  EXPECT_FALSE(src.RefreshCachedReads(Context(), kPharmacy));
  EXPECT_FALSE(src.InvalidateOrders(Context(), kPharmacy));
  EXPECT_EQ(src.CacheWindow(), time::Duration::zero());
  auto times = src.FetchTimes(Context(), kPharmacy);
  ASSERT_TRUE(times);
  EXPECT_TRUE(times->empty());

  testModeSource plain(kPharmacy, std::make_shared<bare>());
  auto local = plain.LocalOrder(Context(), kPharmacy, "N1");
  ASSERT_FALSE(local);
  EXPECT_TRUE(apperr::HasCode(local.error(), "data.snapshot_cold"));
  auto reserved = plain.LocalReservationOrders(Context(), kPharmacy);
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(apperr::HasCode(reserved.error(), "data.snapshot_cold"));
  bool read = false;
  // The callback sets a flag because an empty result alone would not show that it ran. The call
  // passes both missing refresh capabilities before it gets here.
  auto office = plain.RefreshCompleteOfficeOrders(Context(), kPharmacy, [&](const Context&) {
    read = true;
    return OfficeRowsRead{};
  });
  EXPECT_TRUE(read);
  EXPECT_FALSE(office.Err);
}

TEST(TestModeSource, OverAPartnerReadsPassAndWritesStayLocal) {
  world w;
  // The partner starts with one stored listing, C1 as confirmed, dated three hours before T0.
  w.prior({{Status::kConfirmed, {Row("C1", "confirmed")}}}, T0 - 3h);
  auto wrapped = std::make_shared<testModeSource>(kPharmacy, w.partner);
  Adapters a = test::adaptersOver(wrapped);

  auto written = wrapped->SetStatus(Context(), kPharmacy, "C1", statusTo(Status::kComplete));
  ASSERT_TRUE(written && written->Simulated);
  auto shown = wrapped->Order(Context(), kPharmacy, "C1");
  ASSERT_TRUE(shown) << shown.error().Text();
  // The accepted write to kComplete has left the partner's order as it was.
  EXPECT_EQ(shown->Status, "confirmed");

  // Unlike a status write, a refresh brings in data read from the shop. It must get through the
  // wrapper and update the partner's cache.
  auto [handled, err] = a.RefreshOrderFrom(Context(), kPharmacy, "C1", [](const Context&) -> Result<Order> {
    Order o = Row("C1", "inprocess");
    o.LinesReadAt = T0;
    return o;
  });
  EXPECT_TRUE(handled);
  ASSERT_FALSE(err) << err.Text();
  // C1 is now listed under the status the callback returned, so the partner's stored listings did
  // change.
  EXPECT_EQ(w.cached(Status::kInProcess), std::vector<std::string>{"C1"});

  auto [inputs, freshErr] = a.Freshness(Context(), kPharmacy);
  ASSERT_FALSE(freshErr) << freshErr.Text();
  ASSERT_FALSE(inputs.empty());
  // Without forwarding, the wrapper would report no fetch times and a zero window; these values
  // can only come from the partner.
  EXPECT_EQ(inputs[0].Input.FetchedAt.size(), 13u);
  EXPECT_EQ(inputs[0].Input.CacheWindow, w.partner->CacheWindow());
}

}  // namespace
}  // namespace veltrano::shop
