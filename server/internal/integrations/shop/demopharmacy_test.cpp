// The demonstration pharmacy at one moment: the fixed and generated orders, values, lots and listings.
#include "server/internal/integrations/shop/demopharmacy.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::shop {
namespace {

// Expected dates and times are worked out by hand from this moment: order 1 lies three hours
// before it, order 7 45 days (24 January) and order 12 twelve days (26 February). Moving it means
// recomputing every one of them.
const time::Time kAt = time::Date(2026, 3, 10, 12, 0, 0);

// Orders are numbered from 1 while the vector starts at 0, so order 17 is element 16. at throws
// for a number outside the list, 0 included, instead of reading past it. The reference points into
// d, which must outlive it.
const shop::Order& Numbered(const DemoPharmacy& d, int n) { return d.Orders.at(static_cast<std::size_t>(n - 1)); }

// Only the end of the text counts; a mark in the middle does not pass.
bool Marked(std::string_view s) { return s.ends_with("[TEST]"); }

TEST(DemoPharmacy, OrdersAtAMoment) {
  const DemoPharmacy d = DemoPharmacyAt(kAt);
  // Asserted rather than expected, because the lookups by number below rely on the full list.
  ASSERT_EQ(d.Orders.size(), 108u);
  EXPECT_EQ(d.Products.size(), 24u);

  struct Want {
    int n;
    const char* status;
    time::Time created;
    double value;
  };
  // Orders 1, 2, 7 and 9 belong to the eleven fixed ones; 12 is the first generated one, so both
  // ways of making an order are sampled.
  for (const Want& w : std::vector<Want>{
           {1, "new", time::Date(2026, 3, 10, 9, 0, 0), 95.00},
           {2, "confirmed", time::Date(2026, 3, 9, 10, 0, 0), 185.00},
           {7, "onhold_doc_feedback", time::Date(2026, 1, 24, 12, 0, 0), 95.00},
           {9, "delivered", time::Date(2026, 3, 4, 12, 0, 0), 228.50},
           {12, "confirmed", time::Date(2026, 2, 26, 12, 0, 0), 142.50},
       }) {
    const shop::Order& o = Numbered(d, w.n);
    // Padded to three digits: 1 gives DEMO-ORDER-001-[TEST] here and demo-order-001 as the ID.
    EXPECT_EQ(o.Number, Sprintf("DEMO-ORDER-%03d-[TEST]", w.n));
    EXPECT_EQ(o.ID, Sprintf("demo-order-%03d", w.n));
    EXPECT_EQ(o.Status, w.status) << w.n;
    EXPECT_EQ(o.CreatedAt, w.created) << w.n << " " << o.CreatedAt.String();
    EXPECT_EQ(o.Value, analytics::NewNum(w.value)) << w.n;
  }

  const shop::Order& first = Numbered(d, 1);
  EXPECT_EQ(first.CustomerName, "Demo Patient A [TEST]");
  // The full name is divided after its first word, and the mark stays with the last name.
  EXPECT_EQ(first.Customer.FirstName, "Demo");
  EXPECT_EQ(first.Customer.LastName, "Patient A [TEST]");
  EXPECT_EQ(first.PaymentAttribute, "open");
  EXPECT_EQ(first.CustomerCity, "Demostadt");
  ASSERT_EQ(first.Lines.size(), 1u);
  EXPECT_EQ(first.Lines[0].THC, "22");
  // The content is text, not a number, so a bound such as "<1" survives as written.
  EXPECT_EQ(first.Lines[0].CBD, "<1");
  // Order 2 covers delivery to the billing address; the source and the street have to agree on
  // that.
  EXPECT_EQ(Numbered(d, 2).Delivery.Source, shipping::AddressSource::kBilling);
  EXPECT_EQ(Numbered(d, 2).Delivery.Street, "Rechnungsweg 3");
  EXPECT_EQ(Numbered(d, 8).Delivery.StreetAdd, "Aufgang B");
  EXPECT_EQ(Numbered(d, 3).Carrier.ShippingMethod, "EXPRESS");
  EXPECT_EQ(Numbered(d, 3).Delivery.Street, "Demoweg 12");
  EXPECT_TRUE(Marked(Numbered(d, 3).Customer.LastName));
  EXPECT_EQ(Numbered(d, 5).PaymentAttribute, "immediate");

  // Generated order 17 carries the message, order 18 the second line.
  EXPECT_EQ(Numbered(d, 17).CustomerMessage, "Demo: Bitte vor der Übergabe kurz anrufen [TEST]");
  EXPECT_TRUE(Numbered(d, 16).CustomerMessage.empty());
  const shop::Order& eighteen = Numbered(d, 18);
  // Stops the test before Lines[1] is read when the second line is missing.
  ASSERT_EQ(eighteen.Lines.size(), 2u);
  EXPECT_EQ(eighteen.Lines[1].Slug, "demo-bluete-18-1");
  EXPECT_EQ(eighteen.Lines[1].Amount, analytics::NewNum(5));
  EXPECT_EQ(eighteen.Lines[1].PricePerGram, analytics::NewNum(8.90));
  EXPECT_EQ(eighteen.DeliveryType, "PICKUP");
  // A pickup order has no shipping method, whereas order 13 below is sent and names one.
  EXPECT_EQ(eighteen.Carrier.ShippingMethod, "");
  EXPECT_EQ(Numbered(d, 13).Carrier.ShippingMethod, "DHL");

  // The last order covers the missing price: the amounts are there, but the first line has no
  // price per gram. The order value must then be unset, not zero or the sum of the other lines,
  // and the note says why.
  const shop::Order& last = d.Orders.back();
  EXPECT_EQ(last.Number, "DEMO-ORDER-108-[TEST]");
  EXPECT_EQ(last.Status, "onhold_doc_feedback");
  EXPECT_EQ(last.DeliveryType, "PICKUP");
  ASSERT_EQ(last.Lines.size(), 2u);
  EXPECT_EQ(last.Lines[0].Slug, "demo-bluete-22-1");
  EXPECT_EQ(last.Lines[0].Amount, analytics::NewNum(7.5));
  EXPECT_FALSE(last.Lines[0].PricePerGram.IsSet());
  EXPECT_EQ(last.Lines[1].Amount, analytics::NewNum(5));
  EXPECT_FALSE(last.Value.IsSet());
  EXPECT_EQ(last.InternalNotes, "Demo: Verkaufspreis wurde nicht übermittelt [TEST]");

  // Two counts are kept, so that a shift between fixed and generated orders shows even when the
  // total stays the same.
  int reserving = 0;
  int reservingFixed = 0;
  for (std::size_t i = 0; i < d.Orders.size(); ++i) {
    const shop::Order& o = d.Orders[i];
    EXPECT_TRUE(Marked(o.Number)) << o.Number;
    EXPECT_TRUE(Marked(o.CustomerName)) << o.Number;
    EXPECT_TRUE(o.Payment == "paid" || o.Payment == "unpaid") << o.Number;
    auto s = orders::ParseStatus(o.Status);
    // Must hold before s is dereferenced below.
    ASSERT_TRUE(s) << o.Status;
    if (orders::ReservesStock(*s)) {
      ++reserving;
      // Indexes 0 to 10 are the fixed orders 1 to 11.
      if (i < 11) ++reservingFixed;
    }
  }
  // 84 of 108 orders hold stock; 8 are fixed, which leaves 76 of the 97 generated ones.
  EXPECT_EQ(reserving, 84);
  EXPECT_EQ(reservingFixed, 8);
}

TEST(DemoPharmacy, LotsAndListings) {
  const DemoPharmacy d = DemoPharmacyAt(kAt);
  EXPECT_EQ(d.Lots.size(), 24u);
  // One fewer than the 24 products, since demo-product-extract has no listing, as checked below.
  EXPECT_EQ(d.Platforms.size(), 23u);
  const auto& flower = d.Lots.at("demo-product-flower");
  ASSERT_EQ(flower.size(), 2u);
  // Expiry dates count whole months from 10 March: four months give 10 July, one month gives 10
  // April.
  EXPECT_EQ(flower[0].Expiry, "2026-07-10");
  EXPECT_EQ(flower[1].Expiry, "2026-04-10");
  EXPECT_EQ(flower[1].Remaining, inventory::Grams(90'000));
  EXPECT_EQ(flower[1].EKPricePerGram, inventory::PricePerGram(445));
  const auto& flower2 = d.Lots.at("demo-product-flower-2");
  // One month before the moment, so the demonstration includes a lot that has already expired.
  EXPECT_EQ(flower2[0].Expiry, "2026-02-10");
  EXPECT_EQ(flower2[1].EKPricePerGram, inventory::PricePerGram(0));
  EXPECT_EQ(flower2[1].Expiry, "2026-08-10");
  EXPECT_EQ(d.Lots.at("demo-product-extract")[0].Expiry, "2026-09-10");

  // Product 3: one lot with its stock, half its price rounded down, seven months.
  const auto& fourth = d.Lots.at("demo-product-004");
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0].Charge, "DEMO-LOT-004-[TEST]");
  EXPECT_EQ(fourth[0].Expiry, "2026-10-10");
  // With a single lot, the whole stock of the product lies in it.
  EXPECT_EQ(fourth[0].Remaining, d.Products[3].StockAvailable);
  EXPECT_TRUE(fourth[0].RemainingKnown);
  EXPECT_EQ(fourth[0].EKPricePerGram.Int(), d.Products[3].VKPricePerGram.Int() / 2);
  // An odd price rounds down.
  EXPECT_EQ(d.Lots.at(d.Products[4].ID)[0].EKPricePerGram.Int(), (d.Products[4].VKPricePerGram.Int() - 1) / 2);
  // k = 9: 9 mod 9 + 4 = 4 months.
  EXPECT_EQ(d.Lots.at(d.Products[9].ID)[0].Expiry, "2026-07-10");
  for (const auto& [id, lots] : d.Lots) {
    for (const Lot& l : lots) EXPECT_TRUE(Marked(l.Charge)) << l.Charge;
  }

  const auto& listings = d.Platforms.at("demo-product-flower");
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[1], (PlatformListing{"demo-platform-sued", false, inventory::Grams(0), true,
                                          inventory::PricePerGram(0), false}));
  // An unknown stock is told by its flag, so it can be kept apart from a stock of zero.
  EXPECT_FALSE(d.Platforms.at("demo-product-flower-2")[1].StockKnown);
  EXPECT_FALSE(d.Platforms.contains("demo-product-extract"));
  const auto& last = d.Platforms.at(d.Products[23].ID);
  // A generated listing repeats the online flag, stock and price of its product.
  EXPECT_EQ(last[0], (PlatformListing{"demo-platform-nord", d.Products[23].Online, d.Products[23].StockAvailable, true,
                                      d.Products[23].VKPricePerGram, true}));
}

// The tenth exists in every month, so the tests above can't reach this case; it takes a moment on
// the 31st.
TEST(DemoPharmacy, ExpiryOverflowsIntoTheNextMonth) {
  // 31 May: product 0's second lot (+1) lands on 31 June, which is 1 July.
  const DemoPharmacy d = DemoPharmacyAt(time::Date(2026, 5, 31, 8, 0, 0));
  EXPECT_EQ(d.Lots.at("demo-product-flower")[1].Expiry, "2026-07-01");
  // The same rule going back: one month before 31 May is 31 April, which becomes 1 May.
  EXPECT_EQ(d.Lots.at("demo-product-flower-2")[0].Expiry, "2026-05-01");
}

}  // namespace
}  // namespace veltrano::shop
