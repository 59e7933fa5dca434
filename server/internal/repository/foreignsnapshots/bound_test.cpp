// One shop connection's copies on the real store: listings with details, catalogue, office crawl with
// its parts, range history.
#include <sstream>

#include <gtest/gtest.h>

#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::foreignsnapshots {
namespace {

namespace fixture = store::postgres::fixture;
namespace storetest = store::storetest;
using orders::Status;

// Listing and Details both stamp kT, because a joint replacement is refused unless its listings
// carry the same instant. The fixture clock stands on the next day, so a time taken from the clock
// can't be mistaken for this one.
const time::Time kT = time::Date(2026, 4, 1, 8, 0, 0);

// The non-ASCII line name and the 6 nanoseconds in CreatedAt make the equality checks on reloaded
// orders strict: an encoding that mangled UTF-8 or cut fractions of a second would fail them.
shop::Order Order(std::string number) {
  shop::Order o;
  o.Number = std::move(number);
  o.CreatedAt = time::Date(2026, 1, 2, 3, 4, 5, 6);
  shop::Line line;
  line.Name = "Blüte";
  line.Kind = inventory::Kind::kFlower;
  o.Lines = {line};
  return o;
}

// Passing std::nullopt and passing an empty vector are different inputs: the first is a listing
// without orders, the second a listing known to be empty. Several cases below depend on that
// difference.
shop::OrderStatusSnapshot Listing(Status s, std::optional<std::vector<shop::Order>> orders, time::Time at = kT) {
  return shop::OrderStatusSnapshot{s, std::move(orders), at};
}

// ReservationNumbers is set even when the list is empty, and Pending stays unset, so a test that
// needs a pending queue adds it afterwards.
shop::OrderDetailSnapshot Details(bool complete, std::vector<std::string> numbers = {},
                                  std::vector<shop::Order> orders = {}) {
  shop::OrderDetailSnapshot d;
  d.Orders = std::move(orders);
  d.ReservationNumbers = std::move(numbers);
  d.FetchedAt = kT;
  d.ReservationsComplete = complete;
  return d;
}

// An error of another kind comes back as a descriptive string instead of failing here, so the
// caller's EXPECT_EQ prints what really arrived next to the expected cause.
std::string InternalCause(const Error& err) {
  auto app = apperr::From(err);
  if (!app || app->Code() != "internal.error") return "not internal: " + err.Text();
  return app->Cause().Text();
}

// The fixture keeps both ends of the path: tests act through shop_, then read or plant raw
// documents through cache_ under the same tenant and source. That lets them pin the stored JSON as
// well as the round trip.
class Bound : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base SetUp can return without a store, and returning from it does not stop this
    // function, so nothing may be built on a null store_.
    if (!store_) return;
    Use(store_);
  }
  // Rebuilds the whole chain, so PutPayload and Payload also go through the new store after a
  // switch. clock_ and logs_ carry over, and data already written stays visible if the new store
  // wraps the old one.
  void Use(std::shared_ptr<store::Store> s) {
    cache_ = std::make_shared<foreigncache::Repository>(std::move(s));
    snapshots_ = New(cache_);
    shop_ = std::make_unique<BoundShop>(snapshots_, source_, clock_,
                                        log::Logger(std::make_shared<log::TextHandler>(logs_)));
  }
  // Stores payload under kind for this connection, past the typed checks.
  void PutPayload(Key kind, std::string payload) {
    Error err =
        cache_->ReplaceSource(Context(), tenant_, kind, source_, foreigncache::Snapshot{kT, std::move(payload)});
    // A fatal assertion leaves just this helper; the calling test carries on.
    ASSERT_FALSE(err) << err.Text();
  }
  // A load that fails for whatever reason reads as "cold", which no JSON document could equal.
  std::string Payload(Key kind) {
    auto snap = cache_->LoadSource(Context(), tenant_, kind, source_);
    return snap ? snap->Payload : "cold";
  }
  std::string Digest() const { return SourceDigest(source_); }

  sourceid::Digest source_ = [] {
    sourceid::Digest d{};
    d.fill(0x5a);
    return d;
  }();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 4, 2, 9, 30, 0));
  std::ostringstream logs_;
  std::shared_ptr<foreigncache::Repository> cache_;
  std::shared_ptr<Store> snapshots_;
  std::unique_ptr<BoundShop> shop_;
};

TEST_F(Bound, ListingsAndDetailsAreStoredTogether) {
  ASSERT_FALSE(shop_->ReplaceOrderSnapshots(
      Context(), tenant_,
      {Listing(Status::kNew, std::vector{Order("A1")}), Listing(Status::kConfirmed, std::vector<shop::Order>{})},
      Details(true, {"R-1"}, {Order("A1")})));
  // The order's own JSON comes from the same marshaller, so the expected strings pin the envelope
  // around it: member names, their order and the numeric statuses.
  const std::string a1 = json::Marshal(Order("A1")).value();
  EXPECT_EQ(Payload(Key::kOrders), R"({"sourceDigest":")" + Digest() + R"(","snapshots":[{"status":1,"orders":[)" + a1 +
                                       R"(]},{"status":2,"orders":[]}]})");
  EXPECT_EQ(Payload(Key::kOrderDetails),
            R"({"sourceDigest":")" + Digest() +
                R"(","reservationsComplete":true,"reservationNumbers":["R-1"],"orders":[)" + a1 + "]}");

  // A status missing from the stored document is a success without a value, while the confirmed
  // listing, stored with no orders, comes back as a value holding an empty vector. Callers can
  // thus tell "not fetched" from "fetched, nothing there".
  auto canceled = shop_->LoadOrderStatusSnapshot(Context(), tenant_, Status::kCanceled);
  ASSERT_TRUE(canceled) << canceled.error().Text();
  EXPECT_FALSE(canceled->has_value());
  auto confirmed = shop_->LoadOrderStatusSnapshot(Context(), tenant_, Status::kConfirmed);
  ASSERT_TRUE(confirmed && confirmed->has_value());
  EXPECT_TRUE((*confirmed)->Orders.has_value() && (*confirmed)->Orders->empty());
  // The payload above has no time member, so FetchedAt has to come from the cache entry that holds
  // it.
  EXPECT_EQ((*confirmed)->FetchedAt, kT);
  auto details = shop_->LoadOrderDetailSnapshot(Context(), tenant_);
  ASSERT_TRUE(details && details->has_value());
  EXPECT_EQ(*(*details)->ReservationNumbers, std::vector<std::string>{"R-1"});
  EXPECT_TRUE((*details)->ReservationsComplete);
  EXPECT_FALSE((*details)->Pending.has_value());

  ASSERT_FALSE(shop_->DeleteOrderSnapshots(Context(), tenant_));
  EXPECT_EQ(Payload(Key::kOrders), "cold");
  EXPECT_EQ(Payload(Key::kOrderDetails), "cold");
}

// The read model finds the hook as the store's order-change capability; the hook is looked up on
// each change, so a binding made before it was set reaches it too.
TEST_F(Bound, OrderChangesReachTheHook) {
  // The upcast comes first so that the dynamic_cast starts from the store interface and crosses to
  // the observer interface, as it would for a caller that holds nothing but the former.
  const shop::OrderChangeObserver* observer =
      dynamic_cast<const shop::OrderChangeObserver*>(static_cast<const shop::OrderSnapshotStore*>(shop_.get()));
  ASSERT_NE(observer, nullptr);
  // With no hook set, a change is accepted without error.
  EXPECT_FALSE(observer->ObserveOrderChange(Context(), tenant_, Order("A1")));

  std::vector<std::pair<tenant::ID, std::string>> told;
  Error refusal;
  // The lambda captures refusal by reference, so assigning it later changes what the already
  // registered hook returns.
  snapshots_->OnOrderChange([&](const Context&, const tenant::ID& t, const shop::Order& o) {
    told.emplace_back(t, o.Number);
    return refusal;
  });
  EXPECT_FALSE(observer->ObserveOrderChange(Context(), tenant_, Order("A1")));
  refusal = errors::New("office cache down");
  // The hook's error reaches the caller unchanged. A2 still appears in told, because the hook
  // records the order before it refuses.
  EXPECT_EQ(observer->ObserveOrderChange(Context(), tenant_, Order("A2")), refusal);
  EXPECT_EQ(told, (std::vector<std::pair<tenant::ID, std::string>>{{tenant_, "A1"}, {tenant_, "A2"}}));
}

TEST_F(Bound, ReplacementsAreCheckedBeforeAnythingIsWritten) {
  const std::string orders = "app: decode local orders snapshot: invalid atomic replacement";
  const std::string details = "app: decode local order-details snapshot: invalid atomic replacement";
  struct Case {
    std::string label;
    std::vector<shop::OrderStatusSnapshot> listings;
    shop::OrderDetailSnapshot details;
    std::string cause;  // empty: accepted
  };
  const std::vector<shop::Order> none;
  // Times are compared as instants at full precision: one nanosecond apart is refused, yet 10:00
  // at +02:00 equals 08:00 UTC and passes. The expected cause also shows which document gets the
  // blame; an empty set of listings is reported against the details.
  const Case cases[] = {
      {"a nanosecond off",
       {Listing(Status::kNew, none), Listing(Status::kConfirmed, none, kT + std::chrono::nanoseconds(1))},
       Details(true),
       orders},
      {"the same instant at +02:00", {Listing(Status::kNew, none, kT.WithOffset(7200))}, Details(true), ""},
      {"a status twice", {Listing(Status::kNew, none), Listing(Status::kNew, none)}, Details(true), orders},
      {"status 13", {Listing(Status::kUnrecognized, none)}, Details(true), orders},
      {"a listing without orders", {Listing(Status::kNew, std::nullopt)}, Details(true), orders},
      {"incomplete and empty", {Listing(Status::kNew, none)}, Details(false), ""},
      {"incomplete with a reservation", {Listing(Status::kNew, none)}, Details(false, {"R-1"}), details},
      {"no listings", {}, Details(true), details},
  };
  for (const auto& c : cases) {
    // Starting from an empty cache makes "cold" meaningful: a refused case must have written
    // neither document, and leftovers from an accepted case can't hide that.
    ASSERT_FALSE(shop_->DeleteOrderSnapshots(Context(), tenant_));
    Error err = shop_->ReplaceOrderSnapshots(Context(), tenant_, c.listings, c.details);
    if (c.cause.empty()) {
      EXPECT_FALSE(err) << c.label << ": " << err.Text();
      EXPECT_NE(Payload(Key::kOrders), "cold") << c.label;
    } else {
      EXPECT_EQ(InternalCause(err), c.cause) << c.label;
      EXPECT_EQ(Payload(Key::kOrders), "cold") << c.label;
      EXPECT_EQ(Payload(Key::kOrderDetails), "cold") << c.label;
    }
  }

  // The single-document writes.
  EXPECT_EQ(InternalCause(
                shop_->ReplaceOrderStatusSnapshots(Context(), tenant_, {Listing(Status::kNew, none, time::Time())})),
            "app: decode local orders snapshot: invalid replacement batch");
  // Written alone, a listing without orders is accepted and stored as an empty array, although the
  // joint replacement above refuses it.
  ASSERT_FALSE(shop_->ReplaceOrderStatusSnapshots(Context(), tenant_, {Listing(Status::kNew, std::nullopt)}));
  EXPECT_EQ(Payload(Key::kOrders), R"({"sourceDigest":")" + Digest() + R"(","snapshots":[{"status":1,"orders":[]}]})");
  // An empty batch clears the stored document instead of leaving the old one or storing an empty
  // list.
  ASSERT_FALSE(shop_->ReplaceOrderStatusSnapshots(Context(), tenant_, {}));
  EXPECT_EQ(Payload(Key::kOrders), "cold");
  // Incomplete, empty details pass in the joint replacement but are refused when written alone.
  EXPECT_EQ(InternalCause(shop_->ReplaceOrderDetailSnapshot(Context(), tenant_, Details(false))),
            "app: decode local order-details snapshot: invalid replacement snapshot");
  auto pending = Details(true);
  pending.Pending = shop::ReservationQueueSnapshot{std::vector{Order("Q1")}, kT, true};
  ASSERT_FALSE(shop_->ReplaceOrderDetailSnapshot(Context(), tenant_, pending));
  EXPECT_EQ(Payload(Key::kOrderDetails), R"({"pending":)" + json::Marshal(*pending.Pending).value() +
                                             R"(,"sourceDigest":")" + Digest() +
                                             R"(","reservationsComplete":true,"reservationNumbers":[],"orders":[]})");
  auto back = shop_->LoadOrderDetailSnapshot(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->Pending, pending.Pending);
}

TEST_F(Bound, StoredListingsAreCheckedUpToTheRequestedStatus) {
  // An opened object with a matching digest and a trailing comma; each payload below adds its
  // members and the closing brace.
  const std::string head = R"({"sourceDigest":")" + Digest() + R"(",)";
  const std::string invalid = "app: decode local orders snapshot: invalid status snapshot";
  PutPayload(Key::kOrders, head + R"("snapshots":[{"status":1,"orders":[]},{"status":1,"orders":[]}]})");
  // The scan stops at the requested status, so New is served from the first entry. Looking for
  // Confirmed walks on to the repeated status 1 and fails.
  auto first = shop_->LoadOrderStatusSnapshot(Context(), tenant_, Status::kNew);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().Text());
  EXPECT_EQ(InternalCause(shop_->LoadOrderStatusSnapshot(Context(), tenant_, Status::kConfirmed).error()), invalid);

  PutPayload(Key::kOrders, head + R"("snapshots":[{"status":0,"orders":[]},{"status":2,"orders":[]}]})");
  // Status 0 is invalid and stands first, so both lookups meet it, even the one for Confirmed,
  // whose own entry is well formed.
  for (Status s : {Status::kNew, Status::kConfirmed}) {
    EXPECT_EQ(InternalCause(shop_->LoadOrderStatusSnapshot(Context(), tenant_, s).error()), invalid);
  }
  // A null orders member is an error on load; it is not read as an empty listing.
  PutPayload(Key::kOrders, head + R"("snapshots":[{"status":2,"orders":null}]})");
  EXPECT_EQ(InternalCause(shop_->LoadOrderStatusSnapshot(Context(), tenant_, Status::kConfirmed).error()), invalid);
  PutPayload(Key::kOrders, head + R"("snapshots":null})");
  EXPECT_EQ(InternalCause(shop_->LoadOrderStatusSnapshot(Context(), tenant_, Status::kNew).error()),
            "app: decode local orders snapshot: missing snapshots");
  // reservationNumbers is absent here, and its absence is an error instead of defaulting to an
  // empty list.
  PutPayload(Key::kOrderDetails, head + R"("reservationsComplete":true,"orders":[]})");
  EXPECT_EQ(InternalCause(shop_->LoadOrderDetailSnapshot(Context(), tenant_).error()),
            "app: decode local order-details snapshot: missing completeness fields");
}

TEST_F(Bound, CatalogueKeepsItsStockSourceOnlyWhenThereIsOne) {
  inventory::CatalogSnapshot plain;
  plain.FetchedAt = kT;
  ASSERT_FALSE(shop_->ReplaceCatalogSnapshot(Context(), tenant_, plain));
  EXPECT_EQ(Payload(Key::kShopCatalogue), R"({"sourceDigest":")" + Digest() + R"(","rows":[]})");
  auto back = shop_->LoadCatalogSnapshot(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_FALSE((*back)->StockSource.has_value());
  EXPECT_EQ((*back)->FetchedAt, kT);

  auto withStock = plain;
  // The three counts differ, so a mix-up between the fields checked below would show.
  withStock.StockSource = inventory::CatalogueStockSource{"partial", kT, 3, 1, 2};
  ASSERT_FALSE(shop_->ReplaceCatalogSnapshot(Context(), tenant_, withStock));
  back = shop_->LoadCatalogSnapshot(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value() && (*back)->StockSource.has_value());
  EXPECT_EQ((*back)->StockSource->State, "partial");
  EXPECT_EQ((*back)->StockSource->Matched, 3);
  EXPECT_EQ((*back)->StockSource->Ambiguous, 2);
  ASSERT_FALSE(shop_->DeleteCatalogSnapshot(Context(), tenant_));
  // After the delete, the load succeeds without a value.
  EXPECT_FALSE(shop_->LoadCatalogSnapshot(Context(), tenant_)->has_value());
}

TEST_F(Bound, OfficeCrawlSavesRemoveStrayPartsWithTheHead) {
  shop::OfficeCrawl crawl;
  crawl.Base = shop::OfficeCrawlBase{};
  // The head names parts 1 and 2 as its base. Part 5 is stored in the same save but is not among
  // them, which makes it the stray one later.
  crawl.Base->Parts = {1, 2};
  crawl.NextPart = 5;
  ASSERT_FALSE(shop_->SaveOfficeCrawl(Context(), tenant_, crawl,
                                      {{1, {Order("A1")}}, {2, {Order("A2")}}, {5, {Order("A5")}}}, {}));
  auto head = cache_->LoadSource(Context(), tenant_, Key::kOfficeCrawl, source_);
  ASSERT_TRUE(head);
  // The head is stamped from the injected clock.
  EXPECT_EQ(head->FetchedAt, clock_->Now());

  // The flag asks the save to list the stored parts and drop those the head does not name: 5 goes,
  // 2 stays.
  crawl.StrayParts = true;
  ASSERT_FALSE(shop_->SaveOfficeCrawl(Context(), tenant_, crawl, {}, {}));
  auto missing = shop_->LoadOfficeCrawlPart(Context(), tenant_, 5);
  ASSERT_FALSE(missing);
  // One error matches both sentinels, so callers can test for the crawl's own meaning or for a
  // plain cache miss.
  EXPECT_TRUE(errors::Is(missing.error(), shop::kErrOfficeCrawlPartMissing));
  EXPECT_TRUE(errors::Is(missing.error(), foreigncache::kErrCold));
  auto kept = shop_->LoadOfficeCrawlPart(Context(), tenant_, 2);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, std::vector{Order("A2")});
  auto loaded = shop_->LoadOfficeCrawl(Context(), tenant_);
  ASSERT_TRUE(loaded && loaded->has_value());
  // A successful clean-up clears the flag, and a cleared flag is left out of the JSON altogether.
  EXPECT_FALSE((*loaded)->StrayParts);
  EXPECT_EQ(Payload(Key::kOfficeCrawl).find("strayParts"), std::string::npos);

  // The listing fails: the save goes on, says so, and asks for the search again.
  auto failing = std::make_shared<storetest::HookStore>(store_, [](const storetest::Call& call) {
    storetest::Action a;
    // Listing is the single operation that fails; the others reach the real store, so the head can
    // still be written and read back.
    if (call.op == "List") a.fail = errors::New("listing refused");
    return a;
  });
  Use(failing);
  ASSERT_FALSE(shop_->SaveOfficeCrawl(Context(), tenant_, crawl, {}, {}));
  EXPECT_NE(logs_.str().find(
                "level=WARN msg=\"Zerediva office crawl: the parts of a discarded checkpoint could not be "
                "listed; the next save tries again\" error=\"foreigncache: list office-crawl parts: listing refused\""),
            std::string::npos)
      << logs_.str();
  loaded = shop_->LoadOfficeCrawl(Context(), tenant_);
  ASSERT_TRUE(loaded && loaded->has_value());
  // The flag survives in the stored head, which is how the next save knows to repeat the clean-up.
  EXPECT_TRUE((*loaded)->StrayParts);

  // Unreadable checkpoints and parts, and numbers below 1.
  PutPayload(Key::kOfficeCrawl, R"({"sourceDigest":"other","crawl":{"nextPart":1}})");
  // The planted digest is not this connection's, and the result is an error, not "no checkpoint".
  auto unreadable = shop_->LoadOfficeCrawl(Context(), tenant_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(errors::Is(unreadable.error(), shop::kErrOfficeCheckpointUnreadable));
  // Part 0 is a bad argument, so it must not be reported as an unreadable checkpoint.
  auto zero = shop_->LoadOfficeCrawlPart(Context(), tenant_, 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(errors::Is(zero.error(), foreigncache::kErrInvalidPart));
  EXPECT_FALSE(errors::Is(zero.error(), shop::kErrOfficeCheckpointUnreadable));
}

TEST_F(Bound, HistoryRoundTripsAndIgnoresUnknownMembers) {
  rangehistory::HistorySnapshot h;
  h.Start = time::Date(2026, 1, 1);
  h.End = time::Date(2026, 2, 1);
  h.ReadAt = kT;
  h.Rows = {Order("H1")};
  h.Complete = {{"H1", true}};
  // A zero time has to survive the round trip too; the whole-value comparison below covers it.
  h.Attempted = {{"H1", time::Time()}};
  h.Revision = 4;
  h.Windows = {{h.Start, h.End, kT}};
  auto none = shop_->LoadHistory(Context(), tenant_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(shop_->SaveHistory(Context(), tenant_, h));
  auto back = shop_->LoadHistory(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error().Text());
  EXPECT_EQ(**back, h);

  // Unknown members are skipped at the top level and inside a window, and members left out, such
  // as Rows, do not make the load fail.
  PutPayload(Key::kAnalyticsHistory,
             R"({"Revision":9,"Extra":{"deep":1},"Windows":[{"Start":"2026-01-01T00:00:00Z","More":2}]})");
  back = shop_->LoadHistory(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error().Text());
  EXPECT_EQ((*back)->Revision, 9u);
  ASSERT_EQ((*back)->Windows.size(), 1u);
  EXPECT_EQ((*back)->Windows[0].Start, time::Date(2026, 1, 1));

  // A default-constructed snapshot is refused on save with the cache's own invalid-snapshot error.
  rangehistory::HistorySnapshot unread;
  EXPECT_TRUE(errors::Is(shop_->SaveHistory(Context(), tenant_, unread), foreigncache::kErrInvalidSnapshot));
}

}  // namespace
}  // namespace veltrano::foreignsnapshots
