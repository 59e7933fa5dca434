// Day rollups on the real store: the stored form byte for byte, the records read as absent or refused,
// and the checks made before any store access.
#include "server/internal/repository/analytics/analytics.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::analytics {
namespace {

namespace domain = veltrano::analytics;
using domain::DayKey;

// The id is spelled out rather than built, which pins the zero-padded month and day.
const DayKey kMarch7{2024, 3, 7};
const std::string kMarch7ID = "analytics-day:2024-03-07";

// The totals agree with the products: 10 + 2.5 = 12.5 grams, 100 + 20.4 = 120.4 revenue and 3 + 1
// = 4 items, with 120.4 / 3 rounded to 40.13. The names and contents bring in a non-ASCII letter,
// & and <, and the second product has empty texts to show which fields are left out.
domain::DayRollup March7() {
  domain::DayRollup r;
  r.Day = kMarch7;
  r.Orders = 3;
  r.Grams = 12.5;
  r.Revenue = 120.4;
  r.FulfilledOrders = 2;
  r.FulfilledShippingOrders = 1;
  r.FulfilledPickupOrders = 1;
  r.ShippingOrders = 2;
  r.ShippingRevenue = 80.25;
  r.ShippingGrams = 7.5;
  r.AvgPricePerGram = 9.63;
  r.AvgOrderValue = 40.13;
  r.Items = 4;
  r.ItemsWithoutFigures = 1;
  r.Products = {
      {"Blüte A & B", "bluete-a", "22%", "<1%", 10, 100, 3, 1, 2, 50, 5},
      {"Unbekannt", "", "", "", 2.5, 20.4, 1, 0, 1, 20.4, 2.5},
  };
  return r;
}

// Null if the chain holds no domain error, which the callers assert against before reading the
// code.
const domain::Error* analyticsError(const Error& err) { return errors::As<domain::Error>(err); }

// Inside this fixture the name Rollups means the fixture itself, so the class under test is
// written analytics::Rollups.
class Rollups : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The guard matters if the base set-up left no store: NewRollups would panic on null and hide
    // the first failure.
    if (store_) rollups_ = NewRollups(store_);
  }
  // Reads past the repository, so tests see the raw payload and can tell an unwritten document
  // from one read as absent.
  Result<store::Record> Stored(const std::string& id) {
    return store_->Documents().Get(Context(), tenant_, store::kDayRollups, id);
  }
  std::shared_ptr<analytics::Rollups> rollups_;
};

TEST_F(Rollups, AFinishedDayIsStoredAndReadBackExactly) {
  ASSERT_EQ(rollups_->SaveDayRollup(Context(), tenant_, March7()), Error());
  auto rec = Stored(kMarch7ID);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Payload,
            R"({"version":3,"day":"2024-03-07","orders":3,"grams":12.5,"revenue":120.4,"fulfilledOrders":2,)"
            R"("fulfilledShippingOrders":1,"fulfilledPickupOrders":1,"shippingOrders":2,"shippingRevenue":80.25,)"
            R"("shippingGrams":7.5,"avgPricePerGram":9.63,"items":4,"itemsWithoutFigures":1,"avgOrderValue":40.13,)"
            R"("products":[{"name":"Blüte A \u0026 B","slug":"bluete-a","thc":"22%","cbd":"\u003c1%","grams":10,)"
            R"("revenue":100,"items":3,"itemsWithoutFigures":1,"orders":2,"avgOrderValue":50,"avgOrderGrams":5},)"
            R"({"name":"Unbekannt","grams":2.5,"revenue":20.4,"items":1,"itemsWithoutFigures":0,"orders":1,)"
            R"("avgOrderValue":20.4,"avgOrderGrams":2.5}]})");
  auto back = rollups_->DayRollup(Context(), tenant_, kMarch7);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->Found);
  EXPECT_EQ(back->Rollup, March7());

  // A later fill replaces the day without a version check.
  domain::DayRollup later = March7();
  later.Orders = 4;
  // An empty list must be written as [] and not left out or null, which the end of the payload
  // shows below.
  later.Products.clear();
  ASSERT_EQ(rollups_->SaveDayRollup(Context(), tenant_, later), Error());
  rec = Stored(kMarch7ID);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Payload.ends_with(R"("avgOrderValue":40.13,"products":[]})")) << rec->Payload;
  back = rollups_->DayRollup(Context(), tenant_, kMarch7);
  ASSERT_TRUE(back && back->Found);
  EXPECT_EQ(back->Rollup, later);

  // The neighbouring day shows that the lookup goes by the exact day, and that an absent result
  // carries a default rollup.
  auto absent = rollups_->DayRollup(Context(), tenant_, DayKey{2024, 3, 8});
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(absent->Found);
  EXPECT_EQ(absent->Rollup, domain::DayRollup{});
}

TEST_F(Rollups, StoredRecordsOfOtherVersionsAreAbsentAndBadDaysRefused) {
  // Completes the payloads that begin with an opening brace and a day; it leaves out many figures,
  // which decoding accepts.
  const std::string tail = R"(,"orders":1,"grams":1,"revenue":1,"products":[]})";
  struct stored {
    std::string name;
    std::string payload;
    std::string refusal;  // empty: absent without an error
  };
  // The one-digit month comes with version 2 on purpose: it is refused although that version alone
  // would read as absent, which fixes the order of the two checks. 30 February has the right shape
  // but is no date. The last two expect only the start of the message, since the rest comes from
  // the decoder.
  for (const stored& c : std::vector<stored>{
           {"version 2", R"({"version":2,"day":"2024-03-07")" + tail, ""},
           {"version as text", R"({"version":"3","day":"2024-03-07")" + tail, ""},
           {"no version", R"({"day":"2024-03-07")" + tail, ""},
           {"another day", R"({"version":3,"day":"2024-03-08")" + tail,
            "analytics: record analytics-day:2024-03-07 holds day 2024-03-08"},
           {"one-digit month in an old record", R"({"version":2,"day":"2024-3-07")" + tail,
            R"(analytics: stored day rollup has an unusable day "2024-3-07")"},
           {"30 February", R"({"version":3,"day":"2024-02-30")" + tail,
            R"(analytics: stored day rollup has an unusable day "2024-02-30")"},
           {"not JSON", "{", "analytics: decode day rollup: "},
           {"orders as text", R"({"version":3,"day":"2024-03-07","orders":"1"})", "analytics: decode day rollup: "},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one id, so each payload takes the place of the one before.
    Seed(tenant_, store::kDayRollups, kMarch7ID, c.payload);
    auto r = rollups_->DayRollup(Context(), tenant_, kMarch7);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_FALSE(r->Found);
      // Nothing from the old record may leak into the result, although it was decoded before being
      // set aside.
      EXPECT_EQ(r->Rollup, domain::DayRollup{});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.refusal)) << r.error().Text();
  }
}

// JSON has no form for NaN or infinity. One sits in the day's own figures and the other in the
// second product, so nested values are covered as well.
TEST_F(Rollups, AFigureThatIsNoNumberIsNotSaved) {
  domain::DayRollup grams = March7();
  grams.Grams = std::nan("");
  domain::DayRollup product = March7();
  product.Products[1].AvgOrderGrams = std::numeric_limits<double>::infinity();
  for (const domain::DayRollup& r : {grams, product}) {
    const Error err = rollups_->SaveDayRollup(Context(), tenant_, r);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("analytics: encode day rollup 2024-03-07: ")) << err.Text();
    // The encoding error must come before the write, so no document may exist afterwards.
    auto rec = Stored(kMarch7ID);
    ASSERT_FALSE(rec);
    EXPECT_TRUE(errors::Is(rec.error(), store::kErrNotFound));
  }
}

TEST_F(Rollups, TenantAndDayAreCheckedFirstAndStoreFailuresKeepTheirCause) {
  const Error broken = errors::New("store down");
  // Answers store calls with the same error and counts them, which serves both halves of the test:
  // first no call may arrive, then the error must come through.
  auto failing = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call&) {
    return store::storetest::Action{broken, nullptr, std::nullopt};
  });
  auto rollups = NewRollups(failing);

  struct refusal {
    std::string name;
    tenant::ID pharmacy;
    DayKey day;
    std::string_view code;
    Error cause;
  };
  // An empty cause means that only the code is compared; the zero day has no underlying error to
  // find.
  for (const refusal& c : std::vector<refusal>{
           {"no tenant", tenant::ID(), kMarch7, domain::kCodeTenantUnknown, store::kErrMissingTenantScope},
           {"zero day", tenant_, DayKey(), domain::kCodeMalformed, Error()},
       }) {
    SCOPED_TRACE(c.name);
    // A valid rollup apart from the day, so that a refusal can only come from the tenant or the
    // day.
    domain::DayRollup r = March7();
    r.Day = c.day;
    auto read = rollups->DayRollup(Context(), c.pharmacy, c.day);
    ASSERT_FALSE(read);
    const Error save = rollups->SaveDayRollup(Context(), c.pharmacy, r);
    for (const Error& err : {read.error(), save}) {
      ASSERT_NE(analyticsError(err), nullptr) << err.Text();
      EXPECT_EQ(analyticsError(err)->Code, c.code);
      if (c.cause) {
        EXPECT_TRUE(errors::Is(err, c.cause)) << err.Text();
      }
    }
  }
  // Must stay ahead of the calls below, which do reach the store and raise the count.
  EXPECT_EQ(failing->Calls(), 0);

  // With a valid tenant and day the store is reached; its error is wrapped with the operation and
  // the id but can still be matched.
  auto read = rollups->DayRollup(Context(), tenant_, kMarch7);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "analytics: read analytics-day:2024-03-07: store down");
  EXPECT_TRUE(errors::Is(read.error(), broken));
  const Error save = rollups->SaveDayRollup(Context(), tenant_, March7());
  EXPECT_EQ(save.Text(), "analytics: write analytics-day:2024-03-07: store down");
  EXPECT_TRUE(errors::Is(save, broken));

  EXPECT_THROW(NewRollups(nullptr), Panic);
}

}  // namespace
}  // namespace veltrano::repository::analytics
