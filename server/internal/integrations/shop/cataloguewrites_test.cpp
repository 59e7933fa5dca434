/*
 * Drives stock writes through fully assembled adapters, with fakes at both ends that count
 * catalogue loads and writes. The tests check that an availability change empties the cached
 * catalogue while an adjustment leaves it, that a cancelled change queued behind another never
 * reaches the writer, and what happens with no writer at all.
 */
#include "server/internal/integrations/shop/cataloguewrites.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Fills the order side of the adapters, which these tests do not use.
class noOrders final : public test::orderStub {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(kErrOrderNotKnown);
  }
};

// Counts its loads, so a test can tell a cached catalogue from a fresh one. The counter is mutable
// because Products is const.
class oneProduct final : public CatalogueSource {
 public:
  Result<std::vector<inventory::CatalogProduct>> Products(const Context&, const tenant::ID&) const override {
    ++loads;
    inventory::CatalogProduct p;
    p.ID = "p1";
    p.Name = "Blüte A [TEST]";
    p.Kind = inventory::Kind::kFlower;
    return std::vector<inventory::CatalogProduct>{p};
  }
  mutable std::atomic<int> loads = 0;
};

// Counts what reaches the shop; an availability change may wait until released.
class countingWriter final : public inventory::StockWriter {
 public:
  Error SetAvailability(const Context&, const tenant::ID&, const inventory::AvailabilityChange&) override {
    ++availability;
    // Set after the count, so a test woken by entered already sees this call in availability.
    entered.Set();
    // The time limit keeps a test that never sets release from hanging for good.
    if (hold) release.WaitFor(std::chrono::seconds(30));
    return Error();
  }
  Error AdjustStock(const Context&, const tenant::ID&, const inventory::StockAdjustment&) override {
    ++adjustments;
    return Error();
  }
  std::atomic<int> availability = 0, adjustments = 0;
  bool hold = false;
  sync::Event entered, release;
};

inventory::AvailabilityChange Online() {
  return inventory::AvailabilityChange{"p1", inventory::Kind::kFlower, inventory::Availability::kOnline,
                                       inventory::PricePerGram(950)};
}

inventory::StockAdjustment Counted() {
  inventory::StockAdjustment a;
  a.ProductID = "p1";
  a.Kind = inventory::Kind::kFlower;
  a.Charge = "CH-1 [TEST]";
  a.Quantity = inventory::Grams(5000);
  a.Reason = inventory::AdjustmentReason::kExpiry;
  return a;
}

AdaptersInputs inputsWith(std::shared_ptr<oneProduct> products, std::shared_ptr<countingWriter> writer) {
  AdaptersInputs in;
  in.Catalogue = std::move(products);
  in.Writes = std::move(writer);
  return in;
}

// The member order matters: the initializer of adapters uses products and writer, so both must be
// declared before it.
struct bound {
  std::shared_ptr<oneProduct> products = std::make_shared<oneProduct>();
  std::shared_ptr<countingWriter> writer = std::make_shared<countingWriter>();
  Adapters adapters = test::adaptersOver(std::make_shared<noOrders>(), inputsWith(products, writer));
  bool cached() { return static_cast<bool>(adapters.Catalog().Read(Context(), kPharmacy)); }
};

TEST(CatalogueWrites, AnAvailabilityChangeDropsTheCachedCatalogueAndAnAdjustmentKeepsIt) {
  bound b;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(b.adapters.RefreshCatalogue(Context(), kPharmacy));
  ASSERT_TRUE(b.cached());
  ASSERT_FALSE(b.adapters.Writes()->AdjustStock(Context(), kPharmacy, Counted()));
  EXPECT_EQ(b.writer->adjustments, 1);
  EXPECT_TRUE(b.cached());

  ASSERT_FALSE(b.adapters.Writes()->SetAvailability(Context(), kPharmacy, Online()));
  EXPECT_EQ(b.writer->availability, 1);
  auto cold = b.adapters.Catalog().Read(Context(), kPharmacy);
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold")) << cold.error().Text();
  ASSERT_FALSE(b.adapters.RefreshCatalogue(Context(), kPharmacy));
  // One load for each explicit refresh; neither the writes nor the cold read loaded anything.
  EXPECT_EQ(b.products->loads, 2);
}

TEST(CatalogueWrites, ACancelledChangeWaitingForAnotherSendsNothing) {
  bound b;
  // Set before the thread starts, since hold is a plain bool that the writer reads from that
  // thread.
  b.writer->hold = true;
  std::thread first([&] { EXPECT_FALSE(b.adapters.Writes()->SetAvailability(Context(), kPharmacy, Online())); });
  ASSERT_TRUE(b.writer->entered.WaitFor(std::chrono::seconds(30)));
  // Cancelled before the call, so the outcome does not depend on timing: the first change is still
  // held inside the writer when the second arrives.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  const Error err = b.adapters.Writes()->SetAvailability(ctx, kPharmacy, Online());
  // The release must come before the join, or the first change would sit out its full 30 seconds.
  b.writer->release.Set();
  first.join();
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  EXPECT_EQ(b.writer->availability, 1);
}

TEST(CatalogueWrites, WithoutAStockWriterEveryWriteIsUnsupported) {
  // With no writer supplied, Writes() still returns an object to call, and the refusal comes back
  // as an error code.
  Adapters a = test::adaptersOver(std::make_shared<noOrders>());
  EXPECT_TRUE(apperr::HasCode(a.Writes()->AdjustStock(Context(), kPharmacy, Counted()), "inventory.write_unsupported"));
}

}  // namespace
}  // namespace veltrano::shop
