/*
 * Tests how one order is taken into cached lists and snapshot, on a partner whose caches are
 * filled through the test world's prior. The table runs RefreshOrderFrom from start to finish and
 * looks at the lists, the reservation numbers and what the observer was told. The other tests call
 * prepareOrderObservation and saveOrderChange directly, to reach the refusals and the order in
 * which store and observer are served.
 */
#include "server/internal/integrations/shop/orderobserve.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

Order Identified(std::string number, std::string status, std::string id) {
  Order o = Row(std::move(number), std::move(status));
  o.ID = std::move(id);
  return o;
}

// Names the lists in the order of AllStatuses, so expected values have to follow it. Uncached
// lists and failed reads are skipped, and an order standing in two lists gives two entries.
std::vector<std::string> WhereIs(const Partner& p, const std::string& number) {
  std::vector<std::string> out;
  for (Status s : orders::AllStatuses()) {
    auto got = p.lists->read(Context(), kPharmacy, s);
    if (!got || !got->present) continue;
    for (const auto& o : got->orders)
      if (o.Number == number) out.push_back(orders::String(s) + (o.StatusPending ? "*" : ""));
  }
  return out;
}

// The cases cover both sides of each check. With A1 in both the new and the complete list, for
// example, preparation counts two matches and fails before the read is called, so the order stays
// in both lists and the observer hears nothing.
TEST(OrderObservation, RefreshOrderFrom) {
  struct row {
    std::string name;
    std::optional<std::map<Status, std::vector<Order>>> cached;  // absent: nothing cached
    Order read;
    std::string code;                // the error; empty for success
    std::vector<std::string> where;  // the lists that hold the order afterwards ("*" marks pending)
    // How many orders the observer was told of: one after a success, none after a refusal.
    std::size_t told;
    bool reserved = false;  // among the snapshot's reservation numbers afterwards
  };
  const std::vector<row> rows = {
      {"nothing cached: only the observer hears of it", std::nullopt, Row("A1", "confirmed"), "", {}, 1},
      {"an order in no list is patched into the list of its status",
       std::map<Status, std::vector<Order>>{},
       Row("A1", "confirmed"),
       "",
       {"confirmed"},
       1,
       true},
      {"a completed order leaves the reservations",
       std::map<Status, std::vector<Order>>{{Status::kConfirmed, {Identified("A1", "confirmed", "id-1")}}},
       Row("A1", "complete"),
       "",
       {"complete"},
       1,
       false},
      {"an order put on hold stays among the reservations",
       std::map<Status, std::vector<Order>>{{Status::kConfirmed, {Identified("A1", "confirmed", "id-1")}}},
       Row("A1", "onhold_feedback"),
       "",
       {"onhold_feedback"},
       1,
       true},
      {"another shop identifier is another order",
       std::map<Status, std::vector<Order>>{{Status::kConfirmed, {Identified("A1", "confirmed", "id-1")}}},
       Identified("A1", "inprocess", "id-2"),
       "order.source_mismatch",
       {"confirmed"},
       0,
       true},
      {"the number in two lists",
       std::map<Status, std::vector<Order>>{{Status::kNew, {Row("A1", "new")}},
                                            {Status::kComplete, {Row("A1", "complete")}}},
       Row("A1", "confirmed"),
       "order.source_mismatch",
       {"new", "complete"},
       0,
       true},
      {"a read of another number",
       std::map<Status, std::vector<Order>>{},
       Row("A2", "new"),
       "order.source_mismatch",
       {},
       0},
      {"a read with an unknown status",
       std::map<Status, std::vector<Order>>{},
       Row("A1", "lost"),
       "order.source_mismatch",
       {},
       0},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<observedSnapshots>();
    world w(store);
    // The prior picture is an hour older than T0, which lets the check of LinesReadAt below tell
    // the time of this read from that of the cached data.
    if (c.cached) w.prior(*c.cached, T0 - 1h);
    const Error err =
        w.partner->RefreshOrderFrom(Context(), kPharmacy, "A1", [&](const Context&) { return Result<Order>(c.read); });
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(apperr::HasCode(err, c.code)) << err.Text();
    }
    EXPECT_EQ(WhereIs(*w.partner, "A1"), c.where);
    EXPECT_EQ(store->told.size(), c.told);
    if (!c.cached) {
      // A single order must not create a snapshot, as that would pass for the pharmacy's whole
      // picture.
      EXPECT_FALSE(w.stored());
      continue;
    }
    auto snap = w.stored();
    ASSERT_TRUE(snap);
    const auto& numbers = *snap->ReservationNumbers;
    EXPECT_EQ(std::find(numbers.begin(), numbers.end(), "A1") != numbers.end(), c.reserved);
    // Picks the successful cases that had "id-1" cached under confirmed, which are the completed
    // order and the one put on hold.
    if (c.code.empty() && c.cached->contains(Status::kConfirmed)) {
      // The shop identifier the read lacked comes from the cached order.
      EXPECT_EQ(store->told[0].ID, "id-1");
      EXPECT_EQ(store->told[0].LinesReadAt, T0);
    }
  }
}

TEST(OrderObservation, PatchesNeedOneGenerationAndNoOpenMark) {
  world w;
  Order pending = Row("P1", "confirmed");
  // Set in the cached order, so preparation finds a status change still open. The plain context is
  // not marked as landing-checked, so the mark is not passed over.
  pending.StatusPending = true;
  w.prior({{Status::kNew, {Row("A1", "new")}}, {Status::kConfirmed, {pending}}}, T0 - 1h);
  EXPECT_TRUE(apperr::HasCode(w.partner->prepareOrderObservation(Context(), kPharmacy, "P1", false).error(),
                              "order.status_pending"));
  // Z9 is in no list, and the last argument forbids absence; RefreshOrderFrom passes true there
  // and would accept it.
  EXPECT_TRUE(apperr::HasCode(w.partner->prepareOrderObservation(Context(), kPharmacy, "Z9", false).error(),
                              "order.source_mismatch"));
  auto marked = w.partner->prepareOrderObservation(Context(), kPharmacy, "A1", false);
  ASSERT_TRUE(marked) << marked.error().Text();
  EXPECT_TRUE(marked->cached.StatusPending);
  EXPECT_TRUE(marked->patch->listings.at(Status::kNew)[0].StatusPending);
  EXPECT_EQ(WhereIs(*w.partner, "A1"), std::vector<std::string>{"new"});  // the caches are untouched

  // A list of another refresh than the snapshot's.
  {
    std::lock_guard lock(w.partner->lists->mu);
    // The entry is copied, changed and put back under the lock. Its time is now T0 while the
    // snapshot stays at T0 - 1h. The complete list does not hold A1, yet one list out of step is
    // enough to refuse the whole patch.
    auto entry = std::make_shared<listEntry>(*w.partner->lists->entries.at(listKey{kPharmacy, Status::kComplete}));
    entry->fetchedAt = T0;
    w.partner->lists->entries[listKey{kPharmacy, Status::kComplete}] = entry;
  }
  EXPECT_TRUE(apperr::HasCode(w.partner->prepareOrderObservation(Context(), kPharmacy, "A1", false).error(),
                              "data.snapshot_cold"));

  // The tenant check comes before the callback is used, so the empty order it would return plays
  // no part.
  EXPECT_TRUE(apperr::HasCode(w.partner->RefreshOrderFrom(Context(), tenant::MustParse("apotheke-sued"), "A1",
                                                          [](const Context&) { return Result<Order>(Order{}); }),
                              "tenant.unknown"));
  // Both checks hold for one error: the internal code is wrapped around the cause, which stays
  // findable.
  const Error missing = w.partner->RefreshOrderFrom(Context(), kPharmacy, "A1", nullptr);
  EXPECT_TRUE(apperr::HasCode(missing, "internal.error"));
  EXPECT_TRUE(errors::Is(missing, kErrMutationCallbackMissing));
}

TEST(OrderObservation, AnObserverThatRefusesAMarkWithdrawsIt) {
  auto store = std::make_shared<observedSnapshots>();
  world w(store);
  w.prior({{Status::kConfirmed, {Row("A1", "confirmed")}}}, T0 - 1h);
  auto prepared = w.partner->prepareOrderObservation(Context(), kPharmacy, "A1", false);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // Set after the prior picture and the preparation, so the refusal meets only the calls to
  // saveOrderChange.
  store->refuse = errors::New("office cache refused");
  // The prepared order is pending, so the mark is stored first and the observer asked second. Its
  // refusal triggers a second store without the mark, and the list then shows "confirmed" with no
  // "*".
  const Error err = w.partner->saveOrderChange(Context(), kPharmacy, *prepared->patch, prepared->cached);
  EXPECT_TRUE(errors::Is(err, store->refuse));
  EXPECT_EQ(WhereIs(*w.partner, "A1"), std::vector<std::string>{"confirmed"});
  // The observer records an order even when it refuses it, so the one entry proves that it was
  // asked with the mark set.
  ASSERT_EQ(store->told.size(), 1u);
  EXPECT_TRUE(store->told[0].StatusPending);

  // A settled order reaches the observer first: refused, nothing is stored.
  Order settled = Row("A1", "inprocess");
  // Moves the order to the inprocess list of the patch only. The caches still show "confirmed" at
  // the end because the observer's refusal comes before the store.
  replaceChangedOrder(*prepared->patch, settled);
  EXPECT_TRUE(errors::Is(w.partner->saveOrderChange(Context(), kPharmacy, *prepared->patch, settled), store->refuse));
  EXPECT_EQ(WhereIs(*w.partner, "A1"), std::vector<std::string>{"confirmed"});
}

}  // namespace
}  // namespace veltrano::shop
