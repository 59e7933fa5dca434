/*
 * Checks how office rows complete room orders, in which order the two sources are read, and how
 * cents per gram become catalogue prices. The merge is tested as a plain function first, then
 * behind fakes, then over an office cache with a database store. The fakes keep their answers and
 * failures in public fields, so a test changes them between calls on the same wired object. The
 * steps inside a test therefore build on each other and cannot be reordered freely.
 */
#include "server/app/services/room_values.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/orders/office_cache.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Leaving out the id gives an order that matches an office row by number alone.
stations::Order roomOrder(std::string number, std::string id = "") {
  stations::Order o;
  o.Number = std::move(number);
  o.ID = std::move(id);
  return o;
}

// The number must parse as an order number, because value() is taken without a check. Value and
// known are separate, so a row can carry an amount that must not be used.
orders::OfficeRow officeRow(std::string_view number, std::string shopID, double value, bool known,
                            std::string payment = "", bool message = false, bool note = false) {
  orders::OfficeRow r;
  r.Number = orders::ParseOrderNumber(number).value();
  r.ShopID = std::move(shopID);
  r.Status = orders::Status::kNew;
  r.Value = value;
  r.ValueKnown = known;
  r.PaymentAttribute = std::move(payment);
  r.HasCustomerMessage = message;
  r.HasInternalNote = note;
  return r;
}

TEST(WithOfficeValues, GapsFilledFromTheApplyingRow) {
  // The order and its row each bring one flag: the internal note is set here, the customer message
  // in the row. Both must be set afterwards, which tells a join from an overwrite.
  auto known = roomOrder("1002", "sh-2");
  known.Value = 10;
  known.ValueKnown = true;
  known.PaymentAttribute = "invoice";
  known.HasInternalNote = true;
  const std::vector<stations::Order> list = {roomOrder("1001", "sh-1"), known, roomOrder("1003", "sh-3"),
                                             roomOrder("1004"), roomOrder("1005", "sh-5")};
  // One order per rule: 1001 has two rows, 1002 is already known, 1003 belongs to another shop,
  // 1004 has no shop id, and the row for 1005 does not know its value. That row still carries the
  // amount 3, so copying without looking at the flag would be a mistake the last case is aimed at.
  const std::vector<orders::OfficeRow> rows = {officeRow("1001", "sh-1", 1, true),
                                               officeRow("1001", "sh-1", 42.5, true, "prepaid", true, false),
                                               officeRow("1002", "sh-2", 99, true, "cash", true, false),
                                               officeRow("1003", "sh-other", 7, true, "cash", true, true),
                                               officeRow("1004", "sh-4", 12, true, "card", false, true),
                                               officeRow("1005", "sh-5", 3, false, "", false, false)};

  // The results are checked by position, which works because the merge keeps the order and length
  // of the list.
  const auto got = withOfficeValues(list, rows);
  ASSERT_EQ(got.size(), list.size());
  // The later of two rows for one order applies.
  EXPECT_TRUE(got[0].ValueKnown);
  EXPECT_DOUBLE_EQ(got[0].Value, 42.5);
  EXPECT_EQ(got[0].PaymentAttribute, "prepaid");
  EXPECT_TRUE(got[0].HasCustomerMessage);
  EXPECT_FALSE(got[0].HasInternalNote);
  // A known value and payment stay; the flags are joined.
  EXPECT_DOUBLE_EQ(got[1].Value, 10);
  EXPECT_EQ(got[1].PaymentAttribute, "invoice");
  EXPECT_TRUE(got[1].HasCustomerMessage);
  EXPECT_TRUE(got[1].HasInternalNote);
  // Another shop's record of the number gives nothing.
  EXPECT_FALSE(got[2].ValueKnown);
  EXPECT_EQ(got[2].PaymentAttribute, "");
  EXPECT_FALSE(got[2].HasCustomerMessage || got[2].HasInternalNote);
  // Without a shop id the number alone matches.
  EXPECT_TRUE(got[3].ValueKnown);
  EXPECT_DOUBLE_EQ(got[3].Value, 12);
  EXPECT_EQ(got[3].PaymentAttribute, "card");
  EXPECT_TRUE(got[3].HasInternalNote);
  // A row that does not know the value leaves it unknown.
  EXPECT_FALSE(got[4].ValueKnown);

  // The caller's list is unchanged.
  EXPECT_FALSE(list[0].ValueKnown);
  EXPECT_EQ(list[3].PaymentAttribute, "");
}

class listReader final : public httpapi::RoomOrderReader {
 public:
  std::vector<stations::Order> orders;
  // An empty Error counts as false, so the reader answers with its orders until a test sets this.
  Error fail;
  Result<std::vector<stations::Order>> RoomOrders(const Context&, const tenant::ID&, stations::Room,
                                                  const std::vector<orders::Status>&) override {
    if (fail) return Fail(fail);
    return orders;
  }
};

class rowsOf final : public officeRowsReader {
 public:
  std::vector<orders::OfficeRow> rows;
  Error fail;
  // Counted before the failure check, so a failed read counts as well.
  int reads = 0;
  Result<std::vector<orders::OfficeRow>> RoomDisplayRows(const Context&, const tenant::ID&) override {
    ++reads;
    if (fail) return Fail(fail);
    return rows;
  }
};

// Walks one wired object through four states: both sources answer, the snapshot is cold, the
// snapshot fails otherwise, and the reader itself fails.
TEST(RoomDisplayValues, ReaderFirstAndSnapshotFailures) {
  auto reader = std::make_shared<listReader>();
  reader->orders = {roomOrder("1001")};
  auto office = std::make_shared<rowsOf>();
  // The row's shop id may stay empty because the order has none either, and the shop ids are then
  // not compared.
  office->rows = {officeRow("1001", "", 5, true)};
  roomDisplayValues rooms(reader, office);

  auto merged = rooms.RoomOrders(Context(), kPharmacy, stations::Room::kShipping, {});
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_TRUE((*merged)[0].ValueKnown);

  // The rows stay set in the fake, but its failure is checked first, so the order must come back
  // without a value.
  office->fail = apperr::New("data.snapshot_cold");
  auto cold = rooms.RoomOrders(Context(), kPharmacy, stations::Room::kShipping, {});
  ASSERT_TRUE(cold) << cold.error().Text();
  EXPECT_FALSE((*cold)[0].ValueKnown);

  // Any code other than the cold one has to reach the caller instead of being hidden behind an
  // unfilled list.
  office->fail = apperr::Internal(errors::New("snapshot unreadable"));
  EXPECT_TRUE(
      apperr::HasCode(rooms.RoomOrders(Context(), kPharmacy, stations::Room::kShipping, {}).error(), "internal.error"));

  reader->fail = errors::New("shop down");
  // The three calls so far have each read the office once, so the count stands at 3 and must still
  // be 3 after the reader's failure.
  const int before = office->reads;
  EXPECT_EQ(rooms.RoomOrders(Context(), kPharmacy, stations::Room::kShipping, {}).error().Text(), "shop down");
  EXPECT_EQ(office->reads, before) << "the snapshot is read only after the reader answered";
}

// The partner behind the stored office list.
class partnerOffice final : public officeSnapshotReader, public officeInvalidator {
 public:
  std::vector<orders::OfficeRow> rows;
  // An empty Error reports success, so the cache's invalidation is not stopped by the partner.
  Error InvalidateOffice(const Context&, const tenant::ID&) override { return Error(); }
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context&, const tenant::ID&, time::Time) override {
    return rows;
  }
};

// The fixture supplies the store and the tenant the cache test runs with.
class RoomValuesPg : public store::postgres::fixture::AppStoreTest {};

TEST_F(RoomValuesPg, OverTheStoredOfficeCache) {
  auto partner = std::make_shared<partnerOffice>();
  officeCacheOptions o;
  o.store = store_;
  // One object serves as both upstream and invalidation target, so the rows set on it below are
  // what the cache fetches.
  o.upstream = partner;
  o.invalidate = partner;
  o.clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  auto cache = std::make_shared<persistentOfficeCache>(std::move(o));
  auto reader = std::make_shared<listReader>();
  reader->orders = {roomOrder("1001", "sh-1"), roomOrder("1002", "sh-2")};
  // Compares pointers: without a cache the very same reader comes back, not a wrapper around it.
  EXPECT_EQ(withRoomDisplayValues(reader, nullptr), reader);
  EXPECT_EQ(withRoomDisplayValues(nullptr, cache), nullptr);
  auto wrapped = withRoomDisplayValues(reader, cache);
  // The factory returns the interface type, so the cast is what proves that the wrapper was put in
  // between.
  ASSERT_TRUE(std::dynamic_pointer_cast<roomDisplayValues>(wrapped));
  httpapi::RoomOrderReader& rooms = *wrapped;

  auto cold = rooms.RoomOrders(Context(), tenant_, stations::Room::kShipping, {});
  ASSERT_TRUE(cold) << cold.error().Text();
  EXPECT_FALSE((*cold)[0].ValueKnown) << "no snapshot yet: the reader's list";

  // The rows must be in place before the invalidation, since the next read is expected to show
  // them.
  partner->rows = {officeRow("1001", "sh-1", 42.5, true, "prepaid", true, true),
                   officeRow("1002", "sh-other", 9, true)};
  // An Error is true when something failed, hence ASSERT_FALSE for success.
  ASSERT_FALSE(cache->InvalidateOffice(Context(), tenant_));
  auto warm = rooms.RoomOrders(Context(), tenant_, stations::Room::kShipping, {});
  ASSERT_TRUE(warm) << warm.error().Text();
  ASSERT_EQ(warm->size(), 2u);
  EXPECT_TRUE((*warm)[0].ValueKnown);
  EXPECT_DOUBLE_EQ((*warm)[0].Value, 42.5);
  EXPECT_EQ((*warm)[0].PaymentAttribute, "prepaid");
  EXPECT_TRUE((*warm)[0].HasCustomerMessage && (*warm)[0].HasInternalNote);
  // Order 1002 has the id sh-2 while its row names sh-other, so the known value 9 is not taken.
  EXPECT_FALSE((*warm)[1].ValueKnown);
}

// A product source for reading alone: All gives the list or the set failure, Get finds nothing and
// both writes are refused.
class productsOf final : public inventory::ProductRepository {
 public:
  std::vector<inventory::Product> products;
  Error fail;
  Result<std::vector<inventory::Product>> All(const Context&, const tenant::ID&) override {
    if (fail) return Fail(fail);
    return products;
  }
  Result<inventory::Product> Get(const Context&, const tenant::ID&, std::string_view) override {
    return Fail(apperr::New("resource.not_found"));
  }
  Error Save(const Context&, const tenant::ID&, const inventory::Product&) override { return errors::New("read only"); }
  Error Delete(const Context&, const tenant::ID&, std::string_view) override { return errors::New("read only"); }
};

TEST(PurchaseCatalogue, CentsPerGramAsEurosOrUnset) {
  EXPECT_DOUBLE_EQ(purchasePriceOf(inventory::PricePerGram(1234)).Value(), 12.34);
  // One cent, or 0.01 euros, is the smallest whole price that is still set.
  EXPECT_TRUE(purchasePriceOf(inventory::PricePerGram(1)).IsSet());
  EXPECT_FALSE(purchasePriceOf(inventory::PricePerGram(0)).IsSet());
  EXPECT_FALSE(purchasePriceOf(inventory::PricePerGram(-5)).IsSet());

  auto repo = std::make_shared<productsOf>();
  inventory::Product priced;
  priced.Key = "pink-kush";
  priced.PZN = "12345678";
  priced.Slug = "pink-kush-slug";
  priced.EKPricePerGram = inventory::PricePerGram(1234);
  // Its price is left at the default and must come out unset, though the product is in the
  // catalogue.
  inventory::Product free;
  free.Key = "free";
  repo->products = {priced, free};
  purchaseCatalogue catalogue(std::make_shared<inventory::LocalCatalogue>(repo));
  auto got = catalogue.PurchaseCatalog(Context(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  // Looks up the same product by key, by PZN and by slug. Each item fills a single one of these
  // fields, so a match cannot come from another.
  for (const auto& item : {analytics::Item{"", "pink-kush"}, analytics::Item{"", "", "12345678"},
                           analytics::Item{"", "", "", "pink-kush-slug"}}) {
    EXPECT_DOUBLE_EQ(got->PurchasePrice(item).Value(), 12.34);
  }
  EXPECT_FALSE(got->PurchasePrice(analytics::Item{"", "free"}).IsSet());

  // Set after a successful read, so the error also shows that the catalogue asks the repository
  // again on the second call.
  repo->fail = errors::New("catalogue unreadable");
  EXPECT_EQ(catalogue.PurchaseCatalog(Context(), kPharmacy).error().Text(), "catalogue unreadable");
}

}  // namespace
}  // namespace veltrano::app
