/*
 * Tests the pharmacy's switch in front of stock writes and the check that expiry routes can be
 * served. One table sends both write methods through releasedStockWriter to a counting writer, so
 * each case shows which error comes back and whether the write got through. The second test fills
 * an integrations record step by step and asks again after each change.
 */
#include "server/app/services/stock_writes.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Its fixed error stands in for the shop's answer: seeing "shop answered" proves that the wrapper
// hands the inner result back unchanged.
class countingWriter final : public inventory::StockWriter {
 public:
  int calls = 0;
  Error SetAvailability(const Context&, const tenant::ID&, const inventory::AvailabilityChange&) override {
    ++calls;
    return errors::New("shop answered");
  }
  Error AdjustStock(const Context&, const tenant::ID&, const inventory::StockAdjustment&) override {
    ++calls;
    return errors::New("shop answered");
  }
};

TEST(ReleasedStockWriter, TheSwitch) {
  struct Case {
    std::string name;
    Result<bool> on;
    std::string error;
    // Calls of both write methods together, so 2 when the switch is on and 0 when either write was
    // stopped before the inner writer.
    int calls;
  };
  const std::vector<Case> cases = {
      {"off", false, "apperr: inventory.write_disabled", 0},
      {"on", true, "shop answered", 2},
      {"the switch fails", Fail(errors::New("settings unreadable")), "settings unreadable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<countingWriter>();
    releasedStockWriter w(inner, [&c](const Context&, const tenant::ID&) { return c.on; });
    EXPECT_EQ(w.SetAvailability(Context(), kPharmacy, inventory::AvailabilityChange{}).Text(), c.error);
    EXPECT_EQ(w.AdjustStock(Context(), kPharmacy, inventory::StockAdjustment{}).Text(), c.error);
    EXPECT_EQ(inner->calls, c.calls);
  }
}

// Only the pointer's presence matters to the check; the error would show if a method were called
// after all.
class nullBatches final : public httpapi::BatchSource {
 public:
  Result<std::vector<inventory::Batch>> Batches(const Context&, const tenant::ID&,
                                                const httpapi::BatchQuery&) override {
    return Fail(errors::New("nullBatches"));
  }
};

class nullReservations final : public inventory::ReservationSource {
 public:
  Result<inventory::Reservations> ReservedGrams(const Context&, const tenant::ID&) override {
    return Fail(errors::New("nullReservations"));
  }
};

TEST(InventoryExpiryAvailable, Table) {
  EXPECT_FALSE(inventoryExpiryAvailable(nullptr));
  integrations rec;
  EXPECT_FALSE(inventoryExpiryAvailable(&rec));
  rec.batches = std::make_shared<nullBatches>();
  EXPECT_FALSE(inventoryExpiryAvailable(&rec)) << "batches without reservations";
  rec.stock = std::make_shared<nullReservations>();
  EXPECT_FALSE(inventoryExpiryAvailable(&rec)) << "the routes read the reservations seam";
  rec.reservations = rec.stock;
  EXPECT_TRUE(inventoryExpiryAvailable(&rec));
  // The check does not read demo. The false comes from the missing batches, with reservations
  // still set.
  rec.batches = nullptr;
  rec.demo = true;
  EXPECT_FALSE(inventoryExpiryAvailable(&rec)) << "the demonstration's shop serves no batches";
}

}  // namespace
}  // namespace veltrano::app
