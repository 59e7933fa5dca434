/*
 * Runs a client over an in-memory store and checks what it answers from the cached detail snapshot
 * and status lists: one order by number, with or without unsettled ones, and the orders that the
 * reservations name. A test builds rows with the helpers, fills the store through partner(), then
 * tells answers apart by row ID and refusals by error code. The fixture keeps the store in store_,
 * so failures can be switched on and the load counter read after the client has been built.
 */
#include "server/internal/integrations/shop/localorders.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using orders::Status;

// The client is built for kPharmacy alone; kOther is a well-formed ID that it has to refuse all
// the same.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");

// A row with lines read, told apart by its ID.
Order row(std::string number, std::string id, std::string status = "new") {
  Order o = cachedOrder(std::move(number), std::move(status));
  o.ID = std::move(id);
  return o;
}
// Clears the lines together with their read time, so the row looks like one whose lines were never
// fetched.
Order unread(Order o) {
  o.Lines.clear();
  o.LinesReadAt = time::Time();
  return o;
}
Order pending(Order o) {
  o.StatusPending = true;
  return o;
}

// The true marks the snapshot as complete, and no pending queue is attached. The reservations are
// order numbers; their sequence matters to ReservationOrders below.
OrderDetailSnapshot complete(std::vector<Order> orders, std::vector<std::string> reservations) {
  return OrderDetailSnapshot{std::move(orders), std::move(reservations), kCacheT0, true, std::nullopt};
}
// The opposite of complete(): no orders, no reservations and the flag off, so a row can be found
// in the pending queue alone.
OrderDetailSnapshot queueOnly(std::vector<Order> queued) {
  return OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, kCacheT0, false,
                             ReservationQueueSnapshot{std::move(queued), kCacheT0, false}};
}

// Each partner() call puts a new store into store_. Failures must therefore be set after that
// call, and they reach only the newest client.
class LocalOrders : public ::testing::Test {
 protected:
  // A client whose store holds the snapshot (none when absent) and the given lists, all others cold.
  std::shared_ptr<Partner> partner(std::optional<OrderDetailSnapshot> details,
                                   std::map<Status, std::vector<Order>> lists = {}) {
    store_ = std::make_shared<memorySnapshots>();
    if (details) store_->putDetails(kPharmacy, std::move(*details));
    // The map was passed by value, so its rows can be moved out. Each list is filed under its map
    // key, whatever status the rows themselves carry.
    for (auto& [s, l] : lists) store_->putList(kPharmacy, OrderStatusSnapshot{s, std::move(l), kCacheT0});
    PartnerSettings settings = shoptest::StandInSettings(standin_, kPharmacy, kCacheT0);
    settings.Snapshots = store_;
    return *NewPartner(std::move(settings));
  }

  shoptest::StandIn standin_;
  std::shared_ptr<memorySnapshots> store_;
};

// Pins the search order and what stops it. B4 is refused at its pending first row although a
// usable second row follows, whereas B2 skips its unread first row and answers the second.
TEST_F(LocalOrders, OneOrderFromTheCaches) {
  struct Case {
    std::string name;
    std::optional<OrderDetailSnapshot> details;
    std::map<Status, std::vector<Order>> lists;
    std::string number;
    bool acceptPending = false;
    std::string wantID;    // the answered row
    // Empty means that an answer is expected; the loop then compares wantID instead.
    std::string wantCode;  // or the refusal
  };
  // Complete, with A1 settled and P1 unsettled. The B numbers are missing here, so those cases can
  // only be answered from the status lists.
  const OrderDetailSnapshot held = complete({row("A1", "detail-A1"), pending(row("P1", "detail-P1"))}, {"A1", "P1"});
  // The number asked for is trimmed but stored numbers are not: "  A1\t" becomes "A1" and matches,
  // while the stored " B6 " is missed both by "B6" and by " B6 ", which is trimmed to "B6" first.
  // B7 shows that a list row does not help when there is no detail snapshot.
  const std::vector<Case> cases = {
      {"detail snapshot first", held, {{Status::kNew, {row("A1", "list-A1")}}}, "A1", false, "detail-A1", ""},
      {"padded number finds the stored one", held, {}, "  A1\t", false, "detail-A1", ""},
      {"pending refused", held, {}, "P1", false, "", "resource.conflict"},
      {"pending accepted", held, {}, "P1", true, "detail-P1", ""},
      {"list row with lines",
       held,
       {{Status::kConfirmed, {row("B1", "list-B1", "confirmed")}}},
       "B1",
       false,
       "list-B1",
       ""},
      {"row without lines skipped for a later one",
       held,
       {{Status::kNew, {unread(row("B2", "first")), row("B2", "second")}}},
       "B2",
       false,
       "second",
       ""},
      {"row without lines only",
       held,
       {{Status::kNew, {unread(row("B3", "only"))}}},
       "B3",
       false,
       "",
       "data.snapshot_cold"},
      {"pending without lines still refused",
       held,
       {{Status::kNew, {pending(unread(row("B4", "first"))), row("B4", "second")}}},
       "B4",
       false,
       "",
       "resource.conflict"},
      {"later status list",
       held,
       {{Status::kOnHoldOther, {row("B5", "list-B5", "onhold_other")}}},
       "B5",
       false,
       "list-B5",
       ""},
      {"stored padded number never found",
       held,
       {{Status::kNew, {row(" B6 ", "padded")}}},
       "B6",
       false,
       "",
       "data.snapshot_cold"},
      {"stored padded number asked padded",
       held,
       {{Status::kNew, {row(" B6 ", "padded")}}},
       " B6 ",
       false,
       "",
       "data.snapshot_cold"},
      {"queue of an incomplete snapshot", queueOnly({row("Q1", "queued")}), {}, "Q1", false, "queued", ""},
      {"queue row without lines", queueOnly({unread(row("Q2", "queued"))}), {}, "Q2", false, "", "data.snapshot_cold"},
      {"unknown everywhere", held, {}, "Z9", false, "", "data.snapshot_cold"},
      {"no detail snapshot",
       std::nullopt,
       {{Status::kNew, {row("B7", "list-B7")}}},
       "B7",
       false,
       "",
       "data.snapshot_cold"},
      {"blank number", held, {}, " \t", false, "", "validation.required"},
  };
  for (const Case& c : cases) {
    auto p = partner(c.details, c.lists);
    // P1 is asked through both calls: the plain one answers a conflict, the other one the row
    // itself.
    auto got = c.acceptPending ? p->LocalOrderIncludingPending(Context(), kPharmacy, c.number)
                               : p->LocalOrder(Context(), kPharmacy, c.number);
    if (!c.wantCode.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(apperr::HasCode(got.error(), c.wantCode)) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->ID, c.wantID) << c.name;
  }
}

TEST_F(LocalOrders, AnsweredOrdersAreCopies) {
  auto p = partner(complete({row("A1", "detail-A1")}, {"A1"}));
  auto first = p->LocalOrder(Context(), kPharmacy, "A1");
  ASSERT_TRUE(first);
  // Empties the first answer in place. If it shared its vectors with the cache, the second read
  // would come back without the one line and one shipment that cachedOrder() gives.
  first->Lines.clear();
  first->Shipments.clear();
  auto again = p->LocalOrder(Context(), kPharmacy, "A1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Lines.size(), 1u);
  EXPECT_EQ(again->Shipments.size(), 1u);
}

TEST_F(LocalOrders, RefusalsBeforeAnyCache) {
  auto p = partner(complete({row("A1", "detail-A1")}, {"A1"}));
  // One well-formed ID of another tenant and the zero ID; both reads must refuse both.
  for (const tenant::ID& t : {kOther, tenant::ID()}) {
    EXPECT_TRUE(apperr::HasCode(p->LocalOrder(Context(), t, "A1").error(), "tenant.unknown"));
    EXPECT_TRUE(apperr::HasCode(p->LocalReservationOrders(Context(), t).error(), "tenant.unknown"));
  }
  // The counter covers list and detail loads alike, so zero shows that the tenant check comes
  // before either.
  EXPECT_EQ(store_->loads.load(), 0) << "nothing is loaded for a refused call";
}

TEST_F(LocalOrders, StoreFailuresAreInternal) {
  const Error broken = errors::New("store: broken");
  auto p = partner(std::nullopt);
  // A store that fails must not look like one that holds nothing: the latter gives
  // "data.snapshot_cold", this "internal.error" with the cause still in the chain.
  store_->detailErr = broken;
  auto got = p->LocalOrder(Context(), kPharmacy, "A1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(got.error(), broken));
  EXPECT_TRUE(apperr::HasCode(p->LocalReservationOrders(Context(), kPharmacy).error(), "internal.error"));

  p = partner(complete({row("A1", "detail-A1")}, {"A1"}));
  // Only the confirmed list fails. B1 is not in the detail snapshot, so its search reaches that
  // list; A1 is found earlier and never gets there.
  store_->failing = {Status::kConfirmed};
  store_->loadErr = broken;
  got = p->LocalOrder(Context(), kPharmacy, "B1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(got.error(), broken));
  EXPECT_TRUE(p->LocalOrder(Context(), kPharmacy, "A1")) << "the detail snapshot answers before the lists";
}

TEST_F(LocalOrders, ReservationOrders) {
  // The reservations name A2 before A1, the reverse of the rows, and leave out C1. The answer must
  // follow the reservations and take the detail rows, not the list row "l-A1".
  const OrderDetailSnapshot held =
      complete({row("A1", "d-A1"), row("A2", "d-A2", "confirmed"), row("C1", "d-C1", "complete")}, {"A2", "A1"});
  auto p = partner(held, {{Status::kNew, {row("A1", "l-A1")}}});
  auto got = p->LocalReservationOrders(Context(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "d-A2");
  EXPECT_EQ((*got)[1].ID, "d-A1");

  // A complete snapshot without reservations proves that there are none, so the answer is an empty
  // list and not a refusal.
  auto none = partner(complete({row("C1", "d-C1", "complete")}, {}))->LocalReservationOrders(Context(), kPharmacy);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // In the first case the detail snapshot alone would do, yet a pending row in a status list is
  // enough to make the set of reservations uncertain.
  const std::vector<std::pair<std::string, std::shared_ptr<Partner>>> cold = {
      {"pending mark in a list", partner(held, {{Status::kOnHoldOther, {pending(row("X1", "l-X1", "onhold_other"))}}})},
      {"incomplete snapshot", partner(queueOnly({row("Q1", "queued")}))},
      {"no snapshot", partner(std::nullopt)},
  };
  for (const auto& [name, client] : cold) {
    auto refused = client->LocalReservationOrders(Context(), kPharmacy);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(apperr::HasCode(refused.error(), "data.snapshot_cold")) << name << ": " << refused.error().Text();
  }
}

}  // namespace
}  // namespace veltrano::shop
