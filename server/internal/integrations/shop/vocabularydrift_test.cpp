// The vocabulary drift counter of office orders and the one warning line every reader shares.
#include "server/internal/integrations/shop/vocabularydrift.h"

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// Sends the process-wide default logger into a recorder for the length of one test, so every
// record a test reads was written through log::Default() while it ran.
class VocabularyDrift : public ::testing::Test {
 protected:
  // The old logger is saved in the initializer list, before the body installs the recorder. Saving
  // it later would capture the recorder, and the destructor would leave it installed for the tests
  // that follow.
  VocabularyDrift() : previous_(log::Default()) { log::SetDefault(log::Logger(logs_)); }
  ~VocabularyDrift() override { log::SetDefault(previous_); }

  std::shared_ptr<log::Recorder> logs_ = std::make_shared<log::Recorder>();
  log::Logger previous_;
};

Order With(std::string prescription, std::string delivery) {
  Order o;
  o.Prescription = std::move(prescription);
  o.DeliveryType = std::move(delivery);
  return o;
}

// Prescription statuses match case-sensitively, since OK is counted, while express and Pickup pass
// as delivery types although not in upper case. A leading space makes a known word unknown, yet it
// is counted without the space, so " ok" appears as ok. Blank values are not counted.
TEST_F(VocabularyDrift, CountsUnknownValuesUnderTheirTrimmedText) {
  const auto [prescriptions, deliveries] = officeVocabularyDrift({
      With("ok", "express"),
      With("open", "Pickup"),
      With("received", "machine"),
      With("", "drone"),
      With("  ", "drone"),
      With(" ok", " PICKUP"),
      With("OK", "   "),
  });
  EXPECT_EQ(prescriptions, (vocabularyCounts{{"ok", 1}, {"OK", 1}}));
  EXPECT_EQ(deliveries, (vocabularyCounts{{"drone", 2}, {"PICKUP", 1}}));

  const auto none = officeVocabularyDrift({With("ok", "PICKUP"), With("open", "STANDARD"), With("received", "")});
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

TEST_F(VocabularyDrift, OneLinePerFieldWithSortedValuesAndRows) {
  const auto [prescriptions, deliveries] =
      officeVocabularyDrift({With("ok", "drone"), With("open", "drone"), With("received", " PICKUP")});
  // All three prescription statuses are known, so this call gets an empty map and writes nothing;
  // the same holds for the empty catalogue map below. That leaves one record from three calls.
  logUnknownVocabulary(Context(), "order prescription status", prescriptions);
  logUnknownVocabulary(Context(), "order delivery type", deliveries);
  logUnknownVocabulary(Context(), "catalogue category", {});

  ASSERT_EQ(logs_->records.size(), 1u);
  const log::Record& r = logs_->records[0];
  EXPECT_EQ(r.level, log::Level::Warn);
  EXPECT_EQ(r.message, "Zerediva sent values this server does not know");
  ASSERT_EQ(r.attrs.size(), 3u);
  EXPECT_EQ(r.attrs[0].key, "field");
  EXPECT_EQ(r.attrs[0].value.AsString(), "order delivery type");
  EXPECT_EQ(r.attrs[1].key, "values");
  const auto* values = r.attrs[1].value.AnyAs<std::vector<std::string>>();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(*values, (std::vector<std::string>{"PICKUP", "drone"}));  // byte order
  EXPECT_EQ(r.attrs[2].key, "rows");
  // The counts are summed, two orders with drone and one with PICKUP, so rows is 3 and not the
  // number of distinct values.
  EXPECT_EQ(r.attrs[2].value.AsInt64(), 3);

  logUnknownVocabulary(Context(), "order prescription status", {{"pending", 2}, {"lost", 1}});
  ASSERT_EQ(logs_->records.size(), 2u);
  EXPECT_EQ(logs_->records[1].attrs[0].value.AsString(), "order prescription status");
}

// Runs a whole catalogue read instead of calling the logger directly. Two rows carry accessories,
// one of them padded with spaces, and one carries vouchers, which gives two values and three rows.
TEST_F(VocabularyDrift, TheCatalogueReadWritesTheSameLine) {
  shoptest::StandIn standin;
  auto partner = *NewPartner(shoptest::StandInSettings(standin, kPharmacy, T0));
  standin.Always(shoptest::DataAnswer(R"({"catalog":[
    {"id":"p1","name":"Pink Kush","category":"flower","availibility":2},
    {"id":"g1","name":"Grinder","category":"accessories"},
    {"id":"g2","name":"Mill","category":" accessories "},
    {"id":"v1","name":"Voucher","category":"vouchers"}]})"));
  ASSERT_TRUE(partner->Products(Context(), kPharmacy));

  ASSERT_EQ(logs_->records.size(), 1u);
  const log::Record& r = logs_->records[0];
  EXPECT_EQ(r.message, "Zerediva sent values this server does not know");
  EXPECT_EQ(r.attrs[0].value.AsString(), "catalogue category");
  EXPECT_EQ(*r.attrs[1].value.AnyAs<std::vector<std::string>>(), (std::vector<std::string>{"accessories", "vouchers"}));
  EXPECT_EQ(r.attrs[2].value.AsInt64(), 3);
  // An unknown category must not be reported as a skipped row as well.
  for (const auto& rec : logs_->records) EXPECT_EQ(rec.message.find("skipped"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::shop
