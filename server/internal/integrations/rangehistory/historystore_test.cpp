// The range history saved and loaded through the shop connection's copies on the real store.
#include <sstream>

#include <gtest/gtest.h>

#include "server/internal/integrations/rangehistory/rangehistory.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::rangehistory {
namespace {

namespace fixture = store::postgres::fixture;

// Answers each listing with no orders and counts the calls, so a test can tell whether a range
// came from the stored snapshot or from the source. The counter is mutable because the overridden
// method is const.
class NoListing final : public shop::RangeSource {
 public:
  Result<std::vector<shop::Order>> OrdersInRange(const Context&, const tenant::ID&, time::Time,
                                                 time::Time) const override {
    ++calls;
    return std::vector<shop::Order>{};
  }
  mutable int calls = 0;
};

// Runs the history against the fixture's store through the same BoundShop the history is given as
// its store. When the fixture has no store, SetUp stops early and cache_ and bound_ stay null.
class StoredHistory : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (!store_) return;
    cache_ = std::make_shared<foreigncache::Repository>(store_);
    bound_ = std::make_shared<foreignsnapshots::BoundShop>(foreignsnapshots::New(cache_), source_, clock_,
                                                           log::Logger(std::make_shared<log::TextHandler>(logs_)));
  }
  // Reads the stored text beneath BoundShop, so a test sees the exact bytes written; a failed load
  // reads as "cold" and then fails the comparison.
  std::string Payload() {
    auto snap = cache_->LoadSource(Context(), tenant_, foreignsnapshots::Key::kAnalyticsHistory, source_);
    return snap ? snap->Payload : "cold";
  }

  // BoundShop and the direct cache calls must share this digest; a copy written under another
  // source would not be the one the history loads.
  sourceid::Digest source_ = [] {
    sourceid::Digest d{};
    d.fill(0x33);
    return d;
  }();
  // Stands still unless a test moves it, so a census's read time can be compared exactly with
  // clock_->Now().
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 6, 2, 9, 30, 0));
  std::ostringstream logs_;
  std::shared_ptr<foreigncache::Repository> cache_;
  std::shared_ptr<foreignsnapshots::BoundShop> bound_;
};

// Pins the stored JSON byte for byte, since copies already saved must stay readable: member names,
// their order, and zero values written out instead of dropped. A renamed, added or reordered field
// fails here.
TEST_F(StoredHistory, GoldenDocumentRoundTrips) {
  const time::Zone berlin = time::LoadZone("Europe/Berlin").value();
  HistorySnapshot h;
  h.Start = time::FromCivil(berlin, 2026, 6, 1);
  h.End = time::FromCivil(berlin, 2026, 6, 2);
  // 120000000 nanoseconds are written as .12, while the row's 123456789 keeps all nine digits.
  h.ReadAt = time::FromCivil(berlin, 2026, 6, 2, 10, 15, 30, 120000000);
  shop::Order row;
  row.ID = "id-1";
  row.Number = "1001";
  row.CreatedAt = time::FromCivil(berlin, 2026, 6, 1, 14, 0, 0, 123456789);
  row.Status = "new";
  shop::Line line;
  line.Name = "Blüte";
  shop::Line weighed;
  weighed.Name = "Extrakt";
  weighed.Amount = analytics::NewNum(2.5);
  // A price of zero is set and is written as 0; the first line's untouched amount and price are
  // written as null. Completeness depends on that difference.
  weighed.PricePerGram = analytics::NewNum(0);
  row.Lines = {line, weighed};
  h.Rows = {row};
  h.Complete = {{"1001", false}};
  h.Attempted = {{"1001", time::Time()}};
  h.Revision = 3;
  h.Published = 2;
  h.Windows = {{h.Start, h.End, h.ReadAt}};
  ASSERT_FALSE(bound_->SaveHistory(Context(), tenant_, h));
  const std::string golden =
      R"({"Start":"2026-06-01T00:00:00+02:00","End":"2026-06-02T00:00:00+02:00","ReadAt":"2026-06-02T10:15:30)"
      R"(.12+02:00","NextBatch":"0001-01-01T00:00:00Z","Rows":[{"PharmacyID":0,"Shipments":[],"ShipmentsKnown)"
      R"(":false,"Number":"1001","ID":"id-1","DocID":"","PrescriptionDocID":"","Billing":{"InvoiceID":"","Inv)"
      R"(oiceNumber":"","CancellationID":"","CancellationNumber":""},"CustomerMessage":"","InternalNotes":"",)"
      R"("CreatedAt":"2026-06-01T14:00:00.123456789+02:00","Status":"new","StatusPending":false,"Payment":"",)"
      R"("PaymentAttribute":"","Prescription":"","DeliveryType":"","Carrier":{"ShippingMethod":"","ShipmentTy)"
      R"(pe":"","Carrier":"","DeliveryService":"","ShippingKind":""},"Value":null,"CustomerName":"","Customer)"
      R"(":{"FirstName":"","LastName":"","Email":"","Phone":"","Street":"","StreetAdd":"","PostalCode":"","Ci)"
      R"(ty":"","Country":""},"CustomerCity":"","Delivery":{"Source":0,"Name":"","Street":"","StreetAdd":"",")"
      R"(PostalCode":"","City":"","Country":"","Phone":"","Email":""},"Lines":[{"Name":"Blüte","THC":"","CBD")"
      R"(:"","Slug":"","PZN":"","Kind":0,"Amount":null,"PricePerGram":null},{"Name":"Extrakt","THC":"","CBD":)"
      R"("","Slug":"","PZN":"","Kind":0,"Amount":2.5,"PricePerGram":0}],"LinesReadAt":"0001-01-01T00:00:00Z",)"
      R"("LinesProvenAt":"0001-01-01T00:00:00Z"}],"Complete":{"1001":false},"Attempted":{"1001":"0001-01-01T0)"
      R"(0:00:00Z"},"Revision":3,"Published":2,"Windows":[{"Start":"2026-06-01T00:00:00+02:00","End":"2026-06)"
      R"(-02T00:00:00+02:00","ReadAt":"2026-06-02T10:15:30.12+02:00"}]})";
  EXPECT_EQ(Payload(), golden);
  auto back = bound_->LoadHistory(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error().Text());
  EXPECT_EQ(**back, h);
  EXPECT_TRUE((*back)->ReadAt.Identical(h.ReadAt));
}

// A copy without Windows must count as one window from its Start, End and ReadAt, and the first
// census after it must write that window out next to its own.
TEST_F(StoredHistory, LegacyDocumentIsOneWindowAndTheNextCensusConvertsIt) {
  // Stored before windows existed: the span and its read time only.
  ASSERT_FALSE(cache_->ReplaceSource(
      Context(), tenant_, foreignsnapshots::Key::kAnalyticsHistory, source_,
      foreigncache::Snapshot{time::Date(2026, 5, 10),
                             R"({"Start":"2026-05-01T00:00:00+02:00","End":"2026-05-08T00:00:00+02:00",)"
                             R"("ReadAt":"2026-05-10T00:00:00Z","NextBatch":"0001-01-01T00:00:00Z","Rows":null,)"
                             R"("Complete":null,"Attempted":null,"Revision":1,"Published":1})"}));
  auto listing = std::make_shared<NoListing>();
  HistoryOptions o;
  o.Source = listing;
  o.Store = bound_;
  o.Now = [this] { return clock_->Now(); };
  o.Location = time::LoadZone("Europe/Berlin").value();
  RangeHistory history(o);
  const time::Time may1 = time::FromCivil(o.Location, 2026, 5, 1);
  const time::Time may8 = time::FromCivil(o.Location, 2026, 5, 8);
  const time::Time may9 = time::FromCivil(o.Location, 2026, 5, 9);
  // The copy was read on May 10, after its span had ended, so all of May 1 to May 8 is covered and
  // the source is not asked.
  ASSERT_TRUE(history.OrdersInRange(Context(), tenant_, may1, may8));
  EXPECT_EQ(listing->calls, 0);
  // Only May 8 to May 9 is missing; one day fits into a single census, hence exactly one call.
  ASSERT_TRUE(history.OrdersInRange(Context(), tenant_, may1, may9));
  EXPECT_EQ(listing->calls, 1);
  auto back = bound_->LoadHistory(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value());
  // The old window starts before the new span, so the census keeps it and appends its own, read at
  // the fixed clock time.
  EXPECT_EQ((*back)->Windows,
            (std::vector<HistoryWindow>{{may1, may8, time::Date(2026, 5, 10)}, {may8, may9, clock_->Now()}}));
  // The one census raised the stored revision from 1 to 2.
  EXPECT_EQ((*back)->Revision, 2u);
}

}  // namespace
}  // namespace veltrano::rangehistory
