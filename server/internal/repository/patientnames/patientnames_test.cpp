// Patient-name corrections on the real store: trimming, stored form in UTC, damaged payloads.
#include "server/internal/repository/patientnames/patientnames.h"

#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::patientnames {
namespace {

namespace fixture = store::postgres::fixture;

// A parse failure is recorded and answered with an empty order number, since ASSERT can't be used
// in a function that returns a value.
orders::OrderNumber Order(std::string_view text) {
  auto n = orders::ParseOrderNumber(text);
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : orders::OrderNumber();
}

// The time and the names sent by the platform are fixed, so payloads can be compared literally.
orders::PatientNameCorrection Correction(std::string first, std::string last) {
  orders::PatientNameCorrection c;
  c.Name = {std::move(first), std::move(last)};
  c.Original = {"Max", "Mustermann"};
  c.CorrectedBy = "acc-7";
  c.CorrectedAt = time::Date(2026, 5, 4, 8, 30, 0);
  return c;
}

class PatientNames : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store the constructor would panic, so repo_ stays null.
    if (store_) repo_ = std::make_unique<Repository>(store_);
  }

  Result<store::Record> Stored(const orders::OrderNumber& order) {
    return store_->Documents().Get(Context(), tenant_, store::kOrderPatientNames, order.String());
  }

  std::unique_ptr<Repository> repo_;
};

TEST_F(PatientNames, RecordsInUTCAndKeepsTheNewest50) {
  const auto order = Order("B-1");
  auto none = repo_->Current(Context(), tenant_, order);
  ASSERT_TRUE(none) << none.error().Text();
  // An order without corrections gives the empty correction, which doesn't count as active.
  EXPECT_FALSE(none->Active());

  auto c = Correction("Maximilian", "Mustermann");
  c.CorrectedByName = "Anna Berg";
  // The same instant as 08:30 UTC seen from an offset of two hours, so the payload must show
  // 08:30:00Z and not the local 10:30.
  c.CorrectedAt = time::Date(2026, 5, 4, 8, 30, 0).WithOffset(2 * 3600);
  auto stored = repo_->Record(Context(), tenant_, order, c);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->CorrectedAt.Offset(), 0);
  // Equal although the offsets differ, because times are compared by instant.
  EXPECT_EQ(*stored, c);
  auto rec = Stored(order);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Version, 1);
  EXPECT_EQ(rec->Payload, R"({"changes":[{"firstName":"Maximilian","lastName":"Mustermann","originalFirstName":"Max",)"
                          R"("originalLastName":"Mustermann","correctedBy":"acc-7","correctedByName":"Anna Berg",)"
                          R"("correctedAt":"2026-05-04T08:30:00Z"}]})");

  // A withdrawal: empty names, the members left out.
  orders::PatientNameCorrection withdrawn;
  withdrawn.CorrectedAt = time::Date(2026, 5, 5);
  ASSERT_TRUE(repo_->Record(Context(), tenant_, order, withdrawn));
  auto current = repo_->Current(Context(), tenant_, order);
  ASSERT_TRUE(current);
  // A withdrawal is a change of its own: it becomes the newest entry, and the earlier correction
  // stays in the history.
  EXPECT_FALSE(current->Active());
  rec = Stored(order);
  ASSERT_TRUE(rec);
  // The leading comma and the closing brackets show that this is the last entry of the list and
  // that it holds nothing but its time.
  EXPECT_NE(rec->Payload.find(R"(,{"correctedAt":"2026-05-05T00:00:00Z"}]})"), std::string::npos) << rec->Payload;

  // Two changes exist already, so these 49 bring the total to 51, one over the limit.
  for (int i = 3; i <= 51; ++i)
    ASSERT_TRUE(repo_->Record(Context(), tenant_, order, Correction("N" + std::to_string(i), "X")));
  auto all = repo_->History(Context(), tenant_, order);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 50u);
  EXPECT_FALSE(all->front().Active());  // the second change; the first was dropped
  EXPECT_EQ(all->back().Name.FirstName, "N51");
}

TEST_F(PatientNames, ADamagedPayloadFailsEveryOperationAndStays) {
  const auto order = Order("B-2");
  store::PutRequest req;
  req.ID = order.String();
  // Valid JSON with the wrong type: a string where the list of changes belongs.
  req.Payload = R"({"changes":"no list"})";
  ASSERT_TRUE(store_->Documents().Put(Context(), tenant_, store::kOrderPatientNames, req));
  EXPECT_FALSE(repo_->Current(Context(), tenant_, order));
  EXPECT_FALSE(repo_->History(Context(), tenant_, order));
  // Record must read the list before it can append, so it fails here and the damaged document
  // stays as it was.
  EXPECT_FALSE(repo_->Record(Context(), tenant_, order, Correction("A", "B")));
  auto rec = Stored(order);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload, R"({"changes":"no list"})");
}

}  // namespace
}  // namespace veltrano::repository::patientnames
