/*
 * Checks how a detail snapshot is built against a fake shop: how many detail reads it makes, how
 * many orders it returns, which error ends it and what it writes back into the lists. The
 * table-driven test fills shop and lists with the same orders, lets a case change the shop
 * afterwards, then runs the load with an empty or a full reuse plan. The second test calls
 * candidate selection and the write-back directly, without a shop.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"
#include "server/internal/integrations/shop/reservationqueue.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

std::vector<Order> Rows(const std::vector<std::string>& numbers, const std::string& status) {
  std::vector<Order> out;
  for (const auto& n : numbers) out.push_back(Row(n, status));
  return out;
}

// A plan that proves every given row held, read an hour before the run.
detailReuse Holding(const std::vector<Order>& rows) {
  detailReuse plan;
  plan.usable = true;
  // Differs from the rows' read time on purpose: the snapshot must carry the proof time and the
  // older read time side by side.
  plan.provenAt = T0;
  for (Order o : rows) {
    o.LinesReadAt = T0 - 1h;
    plan.held.emplace(o.Number, o);
  }
  return plan;
}

// Gives -1 both for an error without app data and for a missing parameter. That equals the default
// of held and total in the table, so cases that name no counts also check that the error carries
// none.
std::int64_t ParamOf(const Error& err, std::string_view name) {
  auto app = apperr::From(err);
  if (!app) return -1;
  const auto* v = app->Params().Find(name);
  return v == nullptr ? -1 : v->AsInt();
}

TEST(DetailLoad, Outcomes) {
  struct row {
    std::string name;
    std::map<std::string, std::vector<std::string>> shop;  // the partner's orders by status word
    std::function<void(fakeShop&)> arrange;
    bool heldNew;  // the plan holds every "new" row
    bool optional;
    std::string code;  // the load's error; empty for a snapshot
    // On a failed load only reads is compared; orders is then a filler.
    std::size_t reads, orders;
    std::int64_t held = -1, total = -1;  // the refusal's parameters
  };
  // The counts follow from the load's arithmetic. With 41 unproven reservations the set does not
  // fit, so 40 are read ahead and the refusal says 40 of 41. With 5 proven ones nothing is
  // required, so all 50 reads go to optional orders and the snapshot holds 5 + 50 = 55. In the
  // padded case 0 reads shows that not even N1 was asked for.
  const std::vector<row> rows = {
      {"forty required reads fit and are made", {{"new", Numbered("N", 40)}}, nullptr, false, false, "", 40, 40},
      {"forty-one required reads: a partial advance, then the refusal with the counts",
       {{"new", Numbered("N", 41)}},
       nullptr,
       false,
       false,
       "data.reservations_incomplete",
       40,
       0,
       40,
       41},
      {"all held: no required read, fifty optional ones, newest first",
       {{"new", Numbered("N", 5)}, {"complete", Numbered("K", 60)}},
       nullptr,
       true,
       true,
       "",
       50,
       55},
      {"optional reads not allowed",
       {{"new", Numbered("N", 5)}, {"complete", Numbered("K", 60)}},
       nullptr,
       true,
       false,
       "",
       0,
       5},
      {"an optional order now in another status fails the load",
       {{"new", Numbered("N", 1)}, {"complete", Numbered("K", 1)}},
       [](fakeShop& s) { s.detailStatus["K1"] = "canceled"; },
       true,
       true,
       "inventory.unavailable",
       1,
       0},
      {"a required order the partner no longer knows fails the load",
       {{"new", {"N1", "N2"}}},
       [](fakeShop& s) { s.orders["new"] = {"N1"}; },
       false,
       false,
       "inventory.unavailable",
       2,
       0},
      {"a padded number fails the load before any read",
       {{"new", {"N1", " N2"}}},
       nullptr,
       false,
       false,
       "inventory.unavailable",
       0,
       0},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    world w;
    w.shop.orders = c.shop;
    StatusLists lists;
    // The status word is dereferenced unchecked, so each key in a case's shop must be a word that
    // ParseStatus knows.
    for (const auto& [word, numbers] : c.shop) lists[*orders::ParseStatus(word)] = Rows(numbers, word);
    // Has to run after the lists are filled: the change then reaches only the shop, which is how
    // an order moves or vanishes between listing and detail read.
    if (c.arrange) c.arrange(w.shop);
    const detailReuse plan = c.heldNew ? Holding(lists[Status::kNew]) : detailReuse{};
    auto budget = w.partner->newOrderRefreshBudget();
    auto got = w.partner->loadDetailSnapshot(Context(), kPharmacy, lists, T0, detailLoad{*budget, plan, c.optional});
    // Compared before the error branch, so reads made by a load that fails in the end are counted
    // too.
    EXPECT_EQ(w.detailReads(), c.reads);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
      EXPECT_EQ(ParamOf(got.error(), "reservationsHeld"), c.held);
      EXPECT_EQ(ParamOf(got.error(), "reservationsTotal"), c.total);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Orders->size(), c.orders);
    EXPECT_TRUE(got->ReservationsComplete);
    EXPECT_FALSE(got->Pending);
    // Optional orders are in Orders but not among the reservation numbers; in this table only the
    // "new" rows are reservations.
    EXPECT_EQ(got->ReservationNumbers->size(), lists[Status::kNew].size());
    // Every reservation row carries its detail now; a proven one keeps its read time.
    for (const Order& o : lists[Status::kNew]) {
      EXPECT_EQ(o.LinesReadAt, c.heldNew ? T0 - 1h : T0) << o.Number;
      // A row read in this run was not taken from the plan, so its proof time stays zero.
      EXPECT_EQ(o.LinesProvenAt, c.heldNew ? T0 : time::Time()) << o.Number;
    }
  }
}

// N1 is listed four times, under three statuses, to show that a number yields one candidate and
// that a reservation does not come back as an optional order.
TEST(DetailLoad, OptionalOrdersAreNewestFirstAndUndatedLast) {
  StatusLists lists;
  Order undated = Row("U1", "complete");
  Order older = Row("K1", "complete"), newer = Row("K2", "complete");
  older.CreatedAt = T0 - 48h;
  newer.CreatedAt = T0 - 1h;
  lists[Status::kNew] = {Row("N1", "new"), Row("N1", "new")};
  lists[Status::kConfirmed] = {Row("N1", "confirmed")};
  lists[Status::kComplete] = {undated, older, newer, Row("N1", "complete")};
  auto reservations = reservationCandidates(lists);
  ASSERT_TRUE(reservations);
  ASSERT_EQ(reservations->size(), 1u);  // the first listing wins
  EXPECT_EQ((*reservations)[0].status, Status::kNew);
  EXPECT_EQ((*reservations)[0].index, 0u);
  // Room for three optional orders: K2 (1 hour old), K1 (48 hours old), then U1 without a date.
  // The "complete" listing of N1 takes none of the three places.
  const auto all = detailCandidates(lists, *reservations, 3);
  std::vector<std::string> numbers;
  for (const auto& c : all) numbers.push_back(c.order.Number);
  EXPECT_EQ(numbers, (std::vector<std::string>{"N1", "K2", "K1", "U1"}));
  // A negative allowance counts as none; the reservation itself is still returned.
  EXPECT_EQ(detailCandidates(lists, *reservations, -4).size(), 1u);

  EXPECT_TRUE(apperr::From(errReservationSetNotProvable(0, 0))->Params().empty());

  // A candidate outside its list changes nothing.
  StatusLists before = lists;
  // The read time makes this detail differ from the listed N1, so a write to a wrong row would
  // show in the comparison below. Index 7 lies past the two "new" rows, and the second status was
  // given no rows.
  Order detail = Row("N1", "new");
  detail.LinesReadAt = T0;
  attachHeldLines(lists, detailCandidate{Status::kNew, 7, detail}, detail);
  attachHeldLines(lists, detailCandidate{Status::kOnHoldOther, 0, detail}, detail);
  EXPECT_EQ(lists, before);
}

}  // namespace
}  // namespace veltrano::shop
