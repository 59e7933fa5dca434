/*
 * Runs the expiry parsing, the filling order, the product lookup and the stock list through inputs
 * with expected results. Dates are read in Berlin time, so the expected instants show the shift
 * between local midnight and UTC. The batch helper builds inputs, and charges reduces a list to
 * its batch numbers, which lets the ordering test compare plain strings. Quantities are written in
 * milligrams and prices in cents per gram.
 */
#include "server/internal/domain/inventory/stock.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::inventory {
namespace {

using namespace std::chrono_literals;

const time::Zone& berlin() {
  static const time::Zone z = *time::LoadZone("Europe/Berlin");
  return z;
}

TEST(ParseExpiryTest, ReadsTheSourcesForms) {
  struct Case {
    const char* in;
    std::optional<time::Time> want;  // as UTC instants
  };
  // Berlin midnight is 23:00 UTC of the day before in winter and 22:00 in summer time. A text
  // without a day means the 28th, so "2026-03" becomes 27 March 23:00 UTC; summer time starts on
  // 29 March that year.
  const Case cases[] = {
      {"2026-03", time::Date(2026, 3, 27, 23)},
      {"3/2026", time::Date(2026, 3, 27, 23)},
      {"03.2026", time::Date(2026, 3, 27, 23)},
      {"2026-03-15", time::Date(2026, 3, 14, 23)},
      {"2026-03-15T10:00:00Z", time::Date(2026, 3, 14, 23)},
      {"2026-03-15 and more", time::Date(2026, 3, 14, 23)},
      {"2026/03/15", time::Date(2026, 3, 14, 23)},
      {"2026-07-01", time::Date(2026, 6, 30, 22)},
      // Both change days of 2024 begin at their own local midnight.
      {"2024-03-31", time::Date(2024, 3, 30, 23)},
      {"2024-10-27", time::Date(2024, 10, 26, 22)},
      {"2024-02-29", time::Date(2024, 2, 28, 23)},
      {"", std::nullopt},
      {"2026/3/15", std::nullopt},
      {"15.03.2026", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-13", std::nullopt},
      {"2026-00-10", std::nullopt},
      // The leading date decides even when it does not exist.
      {"2026-13-01 2026/03/15", std::nullopt},
      {"13/2026", std::nullopt},
      {"3/2026 ", std::nullopt},
      {"2026/03/15 10:00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseExpiry(c.in, &berlin());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in << ": " << got->String();
    }
  }
}

TEST(ParseExpiryTest, MissingLocationIsAWiringFault) {
  try {
    (void)ParseExpiry("2026-03", nullptr);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(),
                 "inventory: ParseExpiry requires an explicit location; an implicit UTC fallback moves every expiry "
                 "boundary");
  }
  // A default batch has an empty expiry, which shows that the location is checked before the text.
  EXPECT_THROW((void)FillingLot({Batch{}}, nullptr), Panic);
}

TEST(ExpiryOfTest, StatesAroundTheBoundaries) {
  const time::Time day = time::FromCivil(berlin(), 2026, 3, 15);
  struct Case {
    time::Time now;
    int soon;
    ExpiryState want;
    int days;
  };
  // Days are floored: 10:00 on the expiry day lies 10 hours past its start and gives -1, and 49
  // hours past gives -3. One nanosecond before the day gives 0, which is still soon. Day 60 is
  // inside a limit of 60 and day 61 is outside; a limit of -5 acts as 0, so one day ahead is
  // already ok.
  const Case cases[] = {
      {time::FromCivil(berlin(), 2026, 3, 15, 10), 60, ExpiryState::kExpired, -1},
      {day, 60, ExpiryState::kSoon, 0},
      {day - 1ns, 60, ExpiryState::kSoon, 0},
      {day - 60 * 24h, 60, ExpiryState::kSoon, 60},
      {day - 61 * 24h, 60, ExpiryState::kOk, 61},
      {day - 24h, -5, ExpiryState::kOk, 1},
      {day, -5, ExpiryState::kSoon, 0},
      {day + 49h, 60, ExpiryState::kExpired, -3},
  };
  for (const auto& c : cases) {
    const Expiry e = ExpiryOf("2026-03-15", c.now, c.soon, &berlin());
    EXPECT_EQ(e.State, c.want) << c.now.String();
    EXPECT_EQ(e.DaysLeft, c.days) << c.now.String();
    EXPECT_EQ(e.At, day);
  }
  // A day-first date with dots matches none of the patterns, so the defaults of Expiry come back.
  const Expiry unknown = ExpiryOf("15.03.2026", day, 60, &berlin());
  EXPECT_FALSE(unknown.Known());
  EXPECT_TRUE(unknown.At.IsZero());
  EXPECT_EQ(unknown.DaysLeft, 0);
  EXPECT_EQ(ToString(ExpiryState::kSoon), "soon");
  EXPECT_EQ(ToString(static_cast<ExpiryState>(8)), "unknown");
}

// The name is fixed and the slug has a default, so batches share a reservation key unless a test
// changes it.
Batch batch(std::string charge, std::string expiry, std::int64_t initial, std::int64_t sold, bool known = true,
            std::string slug = "nordlicht") {
  Batch b;
  b.Charge = std::move(charge);
  b.Slug = std::move(slug);
  b.Name = "Nordlicht";
  b.Expiry = std::move(expiry);
  b.InitialGrams = Grams(initial);
  b.SoldGrams = Grams(sold);
  b.StockKnown = known;
  return b;
}

std::vector<std::string> charges(const std::vector<Batch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(b.Charge);
  return out;
}

TEST(FillingTest, FirstExpiryFirstOut) {
  // The two January 2027 texts both mean the 28th, so their input order must survive the sort.
  // "bald" matches no pattern and goes last.
  std::vector<Batch> batches = {batch("late", "2027-01", 10, 0), batch("unreadable", "bald", 10, 0),
                                batch("soldout", "2026-02", 5000, 5000), batch("early", "2026-06-01", 10, 0, false),
                                batch("late-too", "01/2027", 10, 0)};
  auto sorted = batches;
  SortBatchesFEFO(sorted, &berlin());
  EXPECT_EQ(charges(sorted), (std::vector<std::string>{"soldout", "early", "late", "late-too", "unreadable"}));
  EXPECT_EQ(FillingExpiryAt("bald", &berlin()), time::FromCivil(berlin(), 9999, 12, 31));

  // The sold-out batch is skipped; unknown stock is not consulted.
  const auto lot = FillingLot(batches, &berlin());
  ASSERT_TRUE(lot);
  EXPECT_EQ(lot->Charge, "early");
  EXPECT_EQ(charges(batches).front(), "late");  // the caller's list stays as it was

  // In filling order, oversold has -1000 left and soldout 0, so the unreadable batch with 2000
  // left is the one chosen.
  const auto only = FillingLot({batch("soldout", "2026-02", 3000, 3000), batch("unreadable", "bald", 3000, 1000),
                                batch("oversold", "2026-01", 1000, 2000)},
                               &berlin());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Charge, "unreadable");
  EXPECT_FALSE(FillingLot({batch("soldout", "2026-02", 3000, 3000)}, &berlin()));
  EXPECT_FALSE(FillingLot({}, &berlin()));
}

TEST(FillingTest, ResolveFillingProduct) {
  struct Row {
    const char *id, *name, *pzn;
    Kind kind;
  };
  // "0003" and "PZN 0003" are expected to count as the same number, which makes the ambiguous case
  // below.
  const Row table[] = {{"f", "Nordlicht Kush", "0001", Kind::kFlower},
                       {"e", "Nordlicht Extrakt", "0002", Kind::kExtract},
                       {"d1", "Morgentau", "0003", Kind::kFlower},
                       {"d2", "Sonnenwind", "PZN 0003", Kind::kFlower}};
  std::vector<CatalogProduct> products(std::size(table));
  for (std::size_t i = 0; i < products.size(); ++i) {
    products[i].ID = table[i].id;
    products[i].Name = table[i].name;
    products[i].PZN = table[i].pzn;
    products[i].Kind = table[i].kind;
  }
  const Catalog c = *NewCatalog(products);
  struct Case {
    const char *pzn, *name;
    MatchOutcome want;
    const char* id;
  };
  // The PZN outranks a name that points elsewhere. The extract "0002" ends with nothing although
  // the name would match a flower, and the shared "0003" stays ambiguous instead of being settled
  // by name. A blank or unmatched PZN falls through to the name.
  const Case cases[] = {
      {"0001", "Sonnenwind", MatchOutcome::kUnique, "f"},
      {"0002", "Nordlicht Kush", MatchOutcome::kNone, ""},
      {"0003", "Nordlicht Kush", MatchOutcome::kAmbiguous, ""},
      {"   ", "Kush Nordlicht", MatchOutcome::kUnique, "f"},
      {"9999", "Morgentau", MatchOutcome::kUnique, "d1"},
      {"", "Nordlicht Extrakt", MatchOutcome::kNone, ""},
      {"", "Unbekannt", MatchOutcome::kNone, ""},
  };
  for (const auto& k : cases) {
    const auto m = c.ResolveFillingProduct(k.pzn, k.name);
    EXPECT_EQ(m.Outcome, k.want) << k.pzn << " " << k.name;
    EXPECT_EQ(m.Product.ID, k.id) << k.pzn << " " << k.name;
  }
}

TEST(StockTest, ReservationKey) {
  EXPECT_EQ(ReservationKey(" Nordlicht-22 ", "Other"), "nordlicht-22");
  EXPECT_EQ(ReservationKey("", "  Nordlicht Kush "), "nordlicht kush");
  EXPECT_EQ(ReservationKey("  ", "Nordlicht"), "");
  EXPECT_EQ(ReservationKey("", ""), "");
}

TEST(StockTest, ReservationsGoToTheEarliestBatchesWithKnownStock) {
  const time::Time now = time::FromCivil(berlin(), 2026, 1, 10, 9);
  std::vector<Batch> batches = {
      batch("b4", "2026-09-01", 6000, 2000),  // 4 g, expiring last
      batch("other", "2026-02-01", 2000, 0, true, "sonnenwind"),
      batch("unknown", "2026-05-01", 9000, 0, false),  // between the two, stock unknown
      batch("b3", "2026-03-01", 3000, 0),              // 3 g, expiring first
  };
  batches[0].EKPricePerGram = PricePerGram(450);
  // "absent" matches no batch, and no row is made for it. The 5000 for nordlicht go 3000 to b3,
  // past the batch with unknown stock, and 2000 to b4, which keeps 2000 available.
  const auto rows = BuildStock(batches, {{"nordlicht", Grams(5000)}, {"absent", Grams(1000)}}, now, 60, &berlin());
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* charge;
    std::int64_t onHand, reserved, available;
    ExpiryState state;
  };
  // The nordlicht group comes before sonnenwind because b4 opens the list. From 10 January 09:00
  // to 1 March is 50 days less 9 hours, so b3 has 49 days left and is soon.
  const Want want[] = {
      {"b3", 3000, 3000, 0, ExpiryState::kSoon},
      {"unknown", 9000, 0, 9000, ExpiryState::kOk},
      {"b4", 4000, 2000, 2000, ExpiryState::kOk},
      {"other", 2000, 0, 2000, ExpiryState::kSoon},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Batch.Charge, want[i].charge) << i;
    EXPECT_EQ(rows[i].OnHand.Int(), want[i].onHand) << i;
    EXPECT_EQ(rows[i].Reserved.Int(), want[i].reserved) << i;
    EXPECT_EQ(rows[i].Available.Int(), want[i].available) << i;
    EXPECT_EQ(rows[i].Expiry.State, want[i].state) << i;
  }
  EXPECT_TRUE(rows[2].ValueKnown);
  // 450 cents per gram times the 4 g on hand; the 2 g reserved do not lower the value.
  EXPECT_EQ(rows[2].ValueEK.Int(), 1800);
  EXPECT_FALSE(rows[0].ValueKnown);
  EXPECT_EQ(rows[0].ValueEK.Int(), 0);
}

TEST(StockTest, GroupsByNameAndKeepsUnreadableExpiriesLast) {
  const time::Time now = time::FromCivil(berlin(), 2026, 1, 10);
  // The slugs are empty, so the names form the key; the spaces and capitals given to the first one
  // below must not split the group.
  std::vector<Batch> batches = {
      batch("unread", "bald", 1000, 0, true, ""), batch("oversold", "2025-12-01", 1000, 3000, true, ""),
      batch("expired", "2026-01-05", 2000, 0, true, ""), batch("late", "2026-06-01", 2000, 0, true, "")};
  batches[0].Name = "  NORDLICHT ";
  batches[1].EKPricePerGram = PricePerGram(1);
  // Replaces the 3000 sold from above: 1000 - 2600 leaves -1600 on hand.
  batches[1].SoldGrams = Grams(2600);
  const auto rows = BuildStock(batches, {{"nordlicht", Grams(10000)}}, now, 60, &berlin());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Batch.Charge, "oversold");
  EXPECT_EQ(rows[0].OnHand.Int(), -1600);
  EXPECT_EQ(rows[0].Reserved.Int(), 0);
  EXPECT_EQ(rows[0].Available.Int(), -1600);
  // -1.6 g at 1 cent per gram is -1.6 cents, expected as -2.
  EXPECT_EQ(rows[0].ValueEK.Int(), -2);
  EXPECT_EQ(rows[1].Batch.Charge, "expired");
  EXPECT_EQ(rows[1].Expiry.State, ExpiryState::kExpired);
  EXPECT_EQ(rows[1].Reserved.Int(), 2000);  // expired batches take reservations too
  EXPECT_EQ(rows[2].Batch.Charge, "late");
  EXPECT_EQ(rows[2].Reserved.Int(), 2000);
  EXPECT_EQ(rows[3].Batch.Charge, "unread");
  EXPECT_FALSE(rows[3].Expiry.Known());
  // Of the 10000 reserved, 2000 + 2000 + 1000 are booked; the other 5000 appear in no row.
  EXPECT_EQ(rows[3].Reserved.Int(), 1000);
  EXPECT_EQ(rows[3].Available.Int(), 0);
}

}  // namespace
}  // namespace veltrano::inventory
