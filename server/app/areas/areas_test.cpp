#include "server/app/areas/areas.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/orders/interim_session.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/carrier/carrier.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// Its presence alone selects the branch, as the wiring only tests the pointer; an attempt to use
// the adapters would fail with a recognisable error.
class nullPool final : public shopPool {
 public:
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    return Fail(errors::New("nullPool"));
  }
  void Close() override {}
};

// The shop's stock seam that counts the writes reaching it.
class countingStock final : public inventory::ReservationSource, public inventory::StockWriter {
 public:
  // Counts both kinds of write, so zero proves that a refusal came before the shop's writer was
  // reached.
  int writes = 0;
  Result<inventory::Reservations> ReservedGrams(const Context&, const tenant::ID&) override {
    return inventory::Reservations{};
  }
  Error SetAvailability(const Context&, const tenant::ID&, const inventory::AvailabilityChange&) override {
    ++writes;
    return Error();
  }
  Error AdjustStock(const Context&, const tenant::ID&, const inventory::StockAdjustment&) override {
    ++writes;
    return Error();
  }
};

class Areas : public store::postgres::fixture::AppStoreTest {
 protected:
  std::shared_ptr<repository::settings::Repository> settings() {
    return std::make_shared<repository::settings::Repository>(store_);
  }
  // The ASSERT macros need a void function, and a failure ends only this helper, not the calling
  // test.
  void storeSettings(const std::string& raw) {
    auto doc = repository::settings::NewDocument(raw);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(settings()->Save(Context(), tenant_, *doc));
  }
};

TEST_F(Areas, TheThreeInventoryWriteBranches) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  const inventory::AvailabilityChange change{"p1", inventory::Kind::kFlower, inventory::Availability::kOnline,
                                             inventory::PricePerGram(900)};
  {
    // A pool but no stock writer: writes are unsupported even though settings are given.
    integrations rec;
    rec.shopPool = std::make_shared<nullPool>();
    auto deps = openInventory(rec, nullptr, nullptr, settings(), time::SystemClock(), time::Zone::UTC());
    EXPECT_TRUE(apperr::HasCode(deps.Writes->Refusal(), "inventory.write_unsupported"));
    EXPECT_EQ(deps.Absence, "inventory.endpoint_missing");
  }
  {
    integrations rec;
    auto deps = openInventory(rec, nullptr, nullptr, settings(), time::SystemClock(), time::Zone::UTC());
    EXPECT_TRUE(apperr::HasCode(deps.Writes->Refusal(), "inventory.write_disabled"));
    EXPECT_TRUE(deps.Absence.empty()) << "no pool, no absence";
  }
  {
    integrations rec;
    auto stock = std::make_shared<countingStock>();
    // The object is both source and writer, so the cast in openInventory succeeds and, with
    // settings given, the switch is put in front of it.
    rec.stock = stock;
    auto deps = openInventory(rec, nullptr, nullptr, settings(), time::SystemClock(), time::Zone::UTC());
    // Enabled is true while the pharmacy's switch is still off, so it does not reflect the switch;
    // the refusal comes only from the write itself.
    ASSERT_TRUE(deps.Writes->Enabled());
    Error off = deps.Writes->SetAvailability(Context(), tenant_, change);
    EXPECT_TRUE(apperr::HasCode(off, "inventory.write_disabled")) << off.Text();
    EXPECT_EQ(stock->writes, 0) << "the switch is off by default";
    storeSettings(R"({"wawi":{"writeEnabled":true}})");
    // The same deps are used again, which shows that the switch is read per write. An Error that
    // tests false means success.
    EXPECT_FALSE(deps.Writes->SetAvailability(Context(), tenant_, change));
    EXPECT_EQ(stock->writes, 1) << "released once the pharmacy switches it on";
  }
}

TEST_F(Areas, ShippingRetentionExternalLabelAndLatch) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto carrierClient = carrier::ClientFor(
      "simulated", nullptr, false, nullptr, [] { return time::Now(); }, nullptr);
  ASSERT_TRUE(carrierClient);
  integrations rec;
  rec.carrier = *carrierClient;
  rec.transport = transport::Transport::New();
  // The collaborators can be null because the test checks only whether ExternalLabel is set and
  // does not call it.
  auto interim = std::make_shared<setupInterim>(nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr);
  rec.interim = interim;

  // The last argument is a null clock, so the check of live->Now also covers the fallback to the
  // system clock.
  auto live = openShipping(store_, rec, settings(), nullptr, nullptr);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_TRUE(live->Labels && live->Documents && live->Records && live->Operators && live->Now);
  EXPECT_TRUE(live->ExternalLabel) << "the dashboard's label lookup outside a demonstration";
  EXPECT_FALSE(live->AssertWritable) << "a store without the latch";
  EXPECT_TRUE(live->Analytics);

  // Only the demo flag changes while the same session stays in place, so the missing lookup is due
  // to the flag.
  rec.demo = true;
  auto demo = openShipping(store_, rec, settings(), nullptr, nullptr);
  ASSERT_TRUE(demo);
  EXPECT_FALSE(demo->ExternalLabel) << "a demonstration has no dashboard labels";

  // Without settings, and when the settings cannot be read, markers are kept 180 days.
  auto bare = openShipping(store_, rec, nullptr, nullptr, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->MarkerRetention(Context(), tenant_), kDefaultMarkerRetention);
  // A closed store makes the settings read fail, which is the second way to the default; the first
  // is the null repository above.
  auto closed = OpenApp();
  ASSERT_TRUE(closed);
  (void)closed->Close();
  auto failing =
      openShipping(store_, rec, std::make_shared<repository::settings::Repository>(closed), nullptr, nullptr);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->MarkerRetention(Context(), tenant_), kDefaultMarkerRetention);
}

TEST_F(Areas, TheStationsOverTheRepository) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  stationParts parts;
  parts.settings = settings();
  parts.clock = time::SystemClock();
  auto deps = openStations(std::make_shared<repository::stations::Repository>(store_), parts);
  ASSERT_TRUE(deps.Stations && deps.Config && deps.Printers && deps.Filling && deps.ProtocolPaper && deps.Now);
  EXPECT_FALSE(deps.SharedManaged);
  EXPECT_FALSE(deps.Writes || deps.Workstation) << "the composition's";
  auto listed = deps.Stations->List(Context(), tenant_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(deps.Printers->List(Context(), tenant_)) << "the profiles read the same repository";
  auto paper = deps.ProtocolPaper->ProtocolPaper(Context(), tenant_);
  EXPECT_TRUE(paper) << paper.error().Text();
}

}  // namespace
}  // namespace veltrano::app
