// The office inbox read from the partner API: one status listed and checked against its batch
// details, every status through the crawl.
#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/officeworld_test.h"

namespace veltrano::shop {
namespace {

using namespace officetest;

// The numbers each batch read asked for, in order.
std::vector<std::size_t> BatchSizes(const World& w) {
  std::vector<std::size_t> out;
  for (const auto& s : w.standin.Requests()) {
    if (s.RequestURI != "/api/v1/orders/batch") continue;
    // The numbers in a body are separated by commas, so the count is the commas plus one: 49
    // commas mean a batch of 50. A body without a comma counts as one number.
    out.push_back(static_cast<std::size_t>(std::count(s.Body.begin(), s.Body.end(), ',')) + 1);
  }
  return out;
}

orders::OfficeFilter Of(orders::Status status) {
  orders::OfficeFilter f;
  f.Status = status;
  return f;
}

TEST(PartnerOffice, OneStatusIsListedAndCheckedInBatches) {
  World w;
  // The orders are created a minute apart, so N000 is the oldest and must come first in the
  // result.
  for (int i = 0; i < 120; ++i) w.Add({Sprintf("N%03d", i), "new", T0 - 48h + std::chrono::minutes(i)});
  // A confirmed order in the same office: the listing asks for new orders only, so it must not
  // become row 121.
  w.Add({"C1", "confirmed", T0 - 24h});
  auto rows = w.partner->OfficeOrders(Context(), kPharmacy, Of(orders::Status::kNew), T0);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 120u);
  EXPECT_EQ((*rows)[0].Number.String(), "N000");
  // Details are asked for in batches of at most 50 numbers, so 120 orders take 50, 50 and 20.
  EXPECT_EQ(BatchSizes(w), (std::vector<std::size_t>{50, 50, 20}));

  // Closed statuses make no request; an unknown pharmacy is refused before any.
  const std::size_t before = w.standin.Count();
  for (auto closed : {orders::Status::kComplete, orders::Status::kCanceled}) {
    auto none = w.partner->OfficeOrders(Context(), kPharmacy, Of(closed), T0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_TRUE(apperr::HasCode(
      w.partner->OfficeOrders(Context(), tenant::MustParse("apotheke-sued"), Of(orders::Status::kNew), T0).error(),
      "tenant.unknown"));
  EXPECT_EQ(w.standin.Count(), before);
  // InvalidateOffice returns an Error, so false means that it succeeded; the unknown pharmacy gets
  // the same code as in the read.
  EXPECT_FALSE(w.partner->InvalidateOffice(Context(), kPharmacy));
  EXPECT_TRUE(
      apperr::HasCode(w.partner->InvalidateOffice(Context(), tenant::MustParse("apotheke-sued")), "tenant.unknown"));
}

// The engine gives N1 another detail answer than its listing, while N0 stays consistent. One
// differing order must fail the whole read instead of being left out of the rows.
TEST(PartnerOffice, AnOrderThatChangedBetweenListingAndBatchFailsTheRead) {
  struct Case {
    std::string name;
    std::function<void(Engine&)> change;
    // Whether the error must also wrap kErrListingChanged, the mark by which the crawl tells a
    // drift from other failures.
    bool listingChanged;
  };
  const std::vector<Case> cases = {
      {"payment", [](Engine& e) { e.batchPayment["N1"] = "unpaid"; }, true},
      {"status", [](Engine& e) { e.batchStatus["N1"] = "confirmed"; }, true},
      {"vanished", [](Engine& e) { e.batchStatus["N1"] = "gone"; }, true},
  };
  // Each case gets its own world, so the change made to one engine cannot reach the next case.
  for (const auto& c : cases) {
    World w;
    w.Add({"N0", "new", T0 - 48h});
    w.Add({"N1", "new", T0 - 47h});
    c.change(w.engine);
    auto got = w.partner->OfficeOrders(Context(), kPharmacy, Of(orders::Status::kNew), T0);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(apperr::HasCode(got.error(), "order.source_mismatch")) << c.name << ": " << got.error().Text();
    EXPECT_EQ(errors::Is(got.error(), kErrListingChanged), c.listingChanged) << c.name;
  }
}

TEST(PartnerOffice, EveryStatusComesFromTheCrawlAndFillsTheCompleteRead) {
  World w;
  w.Add({"N1", "new", T0 - 48h});
  w.Add({"D1", "delivered", T0 - 47h});
  auto adapters = NewAdapters(AdaptersInputs{
      w.partner, w.partner, w.partner, nullptr, nullptr, nullptr, nullptr, [] { return T0; }, {}, nullptr});
  ASSERT_TRUE(adapters);
  // The filter carries no status, which sends the read through the crawl instead of a single
  // status listing.
  auto rows = adapters->Office()->OfficeOrders(Context(), kPharmacy, orders::OfficeFilter{}, T0);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].Number.String(), "D1");
  EXPECT_EQ(adapters->Range(), w.partner);

  // The reader fills a completeOfficeRead only when it belongs to the pharmacy being read. The
  // second one names another tenant: its read must succeed too, but leave complete false.
  auto reading = std::make_shared<completeOfficeRead>();
  reading->partner = w.partner.get();
  reading->tenant = kPharmacy;
  auto other = std::make_shared<completeOfficeRead>();
  other->partner = w.partner.get();
  other->tenant = tenant::MustParse("apotheke-sued");
  auto snapshot = w.partner->OfficeSnapshotRows(WithValue(Context(), completeOfficeReadKey, reading), kPharmacy, T0);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->size(), 2u);
  EXPECT_TRUE(reading->complete);
  EXPECT_EQ(reading->details.size(), 2u);
  ASSERT_TRUE(w.partner->OfficeSnapshotRows(WithValue(Context(), completeOfficeReadKey, other), kPharmacy, T0));
  EXPECT_FALSE(other->complete);
}

}  // namespace
}  // namespace veltrano::shop
