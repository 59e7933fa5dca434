/*
 * Pins the rounding, parsing and lookup rules of the business figures with literal inputs and
 * exact expected results. Most checks run as tables: a local struct pairs an input with its
 * outcome, and a loop feeds the rows through one function, streaming the input so that a failing
 * row can be told apart. Doubles are compared exactly, which is part of the contract under test.
 * The tests share no state and can run in any order; the one helper outside them builds an order
 * for the channel table.
 */
#include "server/internal/domain/analytics/vocabulary.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace veltrano::analytics {
namespace {

using detail::Pots;
using detail::roundHalfUp;
using detail::splitPots;

TEST(Rounding, HalvesMoveUpAndPotsAddUp) {
  EXPECT_EQ(roundHalfUp(0, 2.5), 3);
  // Halves move towards positive infinity, not away from zero: floor(-2.5 + 0.5) is -2, while
  // floor(2.5 + 0.5) is 3.
  EXPECT_EQ(roundHalfUp(0, -2.5), -2);
  EXPECT_EQ(detail::round2(1.005), 1.0);  // 1.005 is just below the half as a double
  EXPECT_TRUE(std::isnan(roundHalfUp(2, std::nan(""))));
  EXPECT_EQ(roundHalfUp(2, INFINITY), INFINITY);
  // Each part alone rounds to 0.01, which would add up to 0.03, but the total 0.015 rounds to
  // 0.02. The surplus cent is taken from the largest part, and with three equal parts that is the
  // first.
  EXPECT_EQ(splitPots(0.005, 0.005, 0.005), (Pots{0.00, 0.01, 0.01}));
  EXPECT_EQ(splitPots(1.0, 2.0, 3.0), (Pots{1.0, 2.0, 3.0}));
}

TEST(Num, NewNumRefusesNonFinite) {
  for (double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    // The refused value is not kept behind the unset flag. The defaulted comparison of Num looks
    // at the value too, so a stored NaN would make two unset numbers unequal.
    EXPECT_EQ(NewNum(v).Get(), std::make_pair(0.0, false));
  }
  // Zero is a real figure: it has the same value as an unset number and differs by the flag alone.
  EXPECT_EQ(NewNum(0).Get(), std::make_pair(0.0, true));
  EXPECT_FALSE(Num().IsSet());
}

TEST(Num, WritesShortestFormOrNull) {
  EXPECT_EQ(NewNum(12.5).MarshalJSON(), "12.5");
  // The values sit around the limits of the plain form: 1e-7 is below 1e-6 and takes an exponent,
  // 1e21 is the first large value that does, and 1e20 is still written out in digits.
  EXPECT_EQ(NewNum(1e-7).MarshalJSON(), "1e-7");
  EXPECT_EQ(NewNum(1e21).MarshalJSON(), "1e+21");
  EXPECT_EQ(NewNum(1e20).MarshalJSON(), "100000000000000000000");
  EXPECT_EQ(Num().MarshalJSON(), "null");
  struct Box {
    Num n;
    Num m;
    static void JsonFields(json::Fields<Box>& f) {
      f.Field("n", &Box::n);
      f.Field("m", &Box::m);
    }
  };
  // An unset member is written as null and stays in the object, so a reader finds the same members
  // whether or not a figure is known.
  auto text = json::Marshal(Box{NewNum(0.1), Num()});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"n":0.1,"m":null})");
}

TEST(Num, ReadingNeverFails) {
  struct Case {
    std::string raw;
    bool set;
    double v;
  };
  // Blanks are accepted around a number, inside a quoted one as well. 1e400 is well-formed JSON
  // but too large for a double, so it reads as unset, and so do the quoted words for NaN and
  // infinity.
  for (const Case& c : std::vector<Case>{{" 12.5 ", true, 12.5},
                                         {"\" 12.5 \"", true, 12.5},
                                         {"\"12.5\"", true, 12.5},
                                         {"-3e2", true, -300},
                                         {"{}", false, 0},
                                         {"[]", false, 0},
                                         {"true", false, 0},
                                         {"null", false, 0},
                                         {"", false, 0},
                                         {"1e400", false, 0},
                                         {"\"abc\"", false, 0},
                                         {"\"NaN\"", false, 0},
                                         {"\"Inf\"", false, 0},
                                         {"\"unterminated", false, 0}}) {
    // Starting from a set 7 shows that unreadable input clears the old value; with a fresh Num the
    // unset rows would pass even if nothing were written.
    Num n = NewNum(7);
    n.UnmarshalJSON(c.raw);
    EXPECT_EQ(n.Get(), std::make_pair(c.v, c.set)) << c.raw;
    // Decoding a member gives the same outcome.
    if (json::Valid(c.raw)) {
      struct Box {
        Num n;
        static void JsonFields(json::Fields<Box>& f) { f.Field("n", &Box::n); }
      };
      Box b{NewNum(7)};
      // Unmarshal returns an error that tests false when empty, so this asserts success. Rows that
      // are not JSON by themselves, the empty and the unterminated text, are skipped because they
      // would break the surrounding object before the member is read.
      ASSERT_FALSE(json::Unmarshal(R"({"n":)" + c.raw + "}", b)) << c.raw;
      EXPECT_EQ(b.n.Get(), std::make_pair(c.v, c.set)) << c.raw;
    }
  }
}

// Sets just the two inputs the channel depends on in these rows; the other members keep their
// defaults.
Order shipped(std::string delivery, CarrierFields fields = {}) {
  Order o;
  o.DeliveryType = std::move(delivery);
  o.CarrierFields = std::move(fields);
  return o;
}

TEST(Channel, DeliveryTypesAndCarriers) {
  struct Case {
    Order order;
    orders::Channel channel;
    shipping::Carrier carrier;
    std::string raw;
  };
  using C = orders::Channel;
  using K = shipping::Carrier;
  // The delivery type is matched without regard to letter case but is not trimmed: "Machine" is a
  // pickup, while " PICKUP" is unknown. Carrier texts count for shipped orders alone, so the DHL
  // given with a pickup or a courier leaves kNone and an empty text. In the STANDARD row the blank
  // first field is passed over and " DHL Paket " comes back trimmed.
  for (const Case& c : std::vector<Case>{
           {shipped("pickup", {.ShippingMethod = "DHL"}), C::kPickup, K::kNone, ""},
           {shipped("Machine"), C::kPickup, K::kNone, ""},
           {shipped(" PICKUP"), C::kUnknown, K::kNone, ""},
           {shipped("courier", {.Carrier = "DHL"}), C::kUnknown, K::kNone, ""},
           {shipped("STANDARD", {.ShippingMethod = "  ", .ShipmentType = " DHL Paket "}), C::kShipping, K::kDHL,
            "DHL Paket"},
           {shipped("express", {.Carrier = "DHL Express"}), C::kShipping, K::kDHLExpress, "DHL Express"},
           {shipped("delivery", {.DeliveryService = "standard"}), C::kShipping, K::kDHL, "standard"},
           {shipped("EXPRESSPLUS", {.ShippingKind = "GLS"}), C::kShipping, K::kOther, "GLS"},
           {shipped("DELIVERY", {" ", "\t", "", " ", ""}), C::kShipping, K::kOther, ""},
       }) {
    const OrderChannel got = ChannelOf(c.order);
    EXPECT_EQ(got.Channel, c.channel) << c.order.DeliveryType;
    EXPECT_EQ(got.Carrier, c.carrier) << c.order.DeliveryType;
    EXPECT_EQ(got.RawCarrier, c.raw) << c.order.DeliveryType;
  }
}

TEST(Enumerations, WordsAndBuckets) {
  EXPECT_EQ(String(ReservationStatus::kNone), "");
  EXPECT_EQ(String(ReservationStatus::kDelivered), "delivered");
  EXPECT_EQ(String(ReservationStatus::kOnHoldOther), "onhold_other");
  EXPECT_EQ(String(ReservationStatus::kUnknown), "unbekannt");
  // 14 is one past the last enumerator and gives the empty word, unlike 13, which has a word of
  // its own.
  EXPECT_EQ(String(static_cast<ReservationStatus>(14)), "");
  EXPECT_EQ(ParseReservationStatus("complete"), ReservationStatus::kComplete);
  // Parsing is exact, and "unbekannt" is refused although String writes it, so the word for
  // kUnknown does not survive a round trip.
  for (const char* bad : {"", "Complete", " complete", "unbekannt"}) EXPECT_FALSE(ParseReservationStatus(bad)) << bad;
  // Runs from kNone to one past kUnknown, so a status added to the fulfilled ones by mistake shows
  // up here.
  for (int v = 0; v <= 14; ++v) {
    EXPECT_EQ(IsFulfilled(static_cast<ReservationStatus>(v)), v == 6 || v == 7) << v;
  }

  EXPECT_EQ(PaymentBucketOf("paid"), PaymentBucket::kPaid);
  EXPECT_EQ(PaymentBucketOf("open"), PaymentBucket::kOpen);
  for (const char* other : {"Paid", " paid", "", "refunded"}) EXPECT_EQ(PaymentBucketOf(other), PaymentBucket::kOther);

  EXPECT_EQ(ParseMode("interim"), Mode::kInterim);
  EXPECT_EQ(ParseMode("partner-api"), Mode::kPartnerAPI);
  EXPECT_EQ(ParseMode("Interim"), Mode::kDemo);
  // 0 is not an enumerator of Mode, so a zeroed value reads as demo and not as a live source.
  EXPECT_EQ(String(static_cast<Mode>(0)), "demo");
  EXPECT_EQ(String(Mode::kPartnerAPI), "partner-api");
}

TEST(Catalog, ConflictingTokensGiveNoPrice) {
  // The PZN 111 comes with 4.10, then 4.20, then 4.10 again. The third entry must not bring the
  // price back, so a conflict has to be remembered and not merely erased. The keys k1 to k3 keep
  // their own prices, because a conflict affects the shared token and not the products.
  const Catalog c = NewCatalog({
      {.Key = "k1", .PZN = "111", .Slug = "alpha", .PurchasePrice = NewNum(4.10)},
      {.Key = "k2", .PZN = "111", .Slug = "beta", .PurchasePrice = NewNum(4.20)},
      {.Key = "k3", .PZN = "111", .Slug = "", .PurchasePrice = NewNum(4.10)},
      {.Key = "k4", .PZN = "222", .Slug = "gamma", .PurchasePrice = NewNum(3.00)},
      {.Key = "k5", .PZN = "222", .Slug = "", .PurchasePrice = NewNum(3.00)},
      {.Key = "k6", .PZN = "333", .Slug = "", .PurchasePrice = Num()},
  });
  struct Case {
    Item item;
    Num want;
  };
  for (const Case& c2 : std::vector<Case>{
           {{.PZN = "111"}, Num()},                          // conflicting for good
           {{.Key = "k3", .PZN = "111"}, NewNum(4.10)},      // the key decides first
           {{.Key = "none", .Slug = "beta"}, NewNum(4.20)},  // unknown key, then the slug
           {{.PZN = "222"}, NewNum(3.00)},                   // same price twice is kept
           {{.PZN = "333"}, Num()},                          // entries without a price are left out
           {{}, Num()},
       }) {
    EXPECT_EQ(c.PurchasePrice(c2.item), c2.want) << c2.item.Key << "/" << c2.item.PZN << "/" << c2.item.Slug;
  }
}

TEST(Error, MessagesAndCauses) {
  const veltrano::Error cause = errors::New("store down");
  Error fill(std::string(kCodeDayFillFailed), cause);
  EXPECT_EQ(fill.ToError().Text(), "analytics: day rollup fill failed: store down");
  // The cause stays reachable through the converted error, so callers can test for the original
  // failure as well as for the code.
  EXPECT_TRUE(errors::Is(fill.ToError(), cause));
  EXPECT_EQ(Error(std::string(kCodeDayFillFailed)).Message(), "analytics: day rollup fill failed");
  EXPECT_EQ(Error(std::string(kCodeSourceUnsupported)).Message(),
            "analytics: the order source cannot answer a range query");
  EXPECT_EQ(TimeoutError(std::chrono::seconds(180)).Text(), "analytics: range crawl exceeded 3m0s");
  // The offending text is quoted and its newline escaped, which keeps the message on one line.
  EXPECT_EQ(MalformedError("2024-2-05\n").Text(), "analytics: malformed day key \"2024-2-05\\n\"");
  // A code without a sentence of its own falls back to the code as text.
  EXPECT_EQ(Error("something.else").Message(), "analytics: something.else");

  const veltrano::Error bad = detail::requireTenant(tenant::ID());
  const auto* e = errors::As<Error>(bad);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kCodeTenantUnknown);
  // The cause is left out of this text, unlike the day fill message above, yet errors::Is still
  // finds it.
  EXPECT_EQ(bad.Text(), "analytics: tenant.unknown");
  EXPECT_TRUE(errors::Is(bad, tenant::kErrInvalid));
  EXPECT_FALSE(detail::requireTenant(tenant::MustParse("apotheke-1")));
}

}  // namespace
}  // namespace veltrano::analytics
