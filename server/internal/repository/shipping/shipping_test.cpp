// Shipping labels, recovery claims and the operator tally on the real store.
#include "server/internal/repository/shipping/shipping.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/domain/shipping/shippingtest/contract.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::shipping {
namespace {

namespace fixture = store::postgres::fixture;

// Runs the label, recovery and operator repositories against the fixture's store and checks both
// what callers get back and the raw JSON underneath. The three repositories share one store, so a
// case can write through a repository and inspect the stored payload, or plant a payload and read
// it through the repository. Label versions drive the conditional calls: a write raises the
// version by one, List reports it, and a conditional store or delete must present the current one.
// Code reduces a domain error to its code string, and gives the error text for a foreign error so
// that a mismatch stays readable.
std::string Code(const Error& err) {
  const auto* e = errors::As<domain::Error>(err);
  return e ? e->Code : "not a shipping error: " + err.Text();
}

domain::Label Full(std::string order) {
  domain::Label l;
  l.Order = std::move(order);
  l.Tracking = "00340434161094042557";
  l.Carrier = domain::Carrier::kDHL;
  l.Level = domain::ServiceLevel::kExpress;
  l.URL = "https://dhl.example/label/1";
  l.PDF = "%PDF-1.4";
  l.Filename = "label.pdf";
  l.ContentType = "application/pdf";
  l.CreatedAt = time::Date(2026, 5, 1, 9, 30, 0, 500'000'000).WithOffset(7200);
  l.Simulated = true;
  l.Unconfirmed = true;
  return l;
}

class ShippingRecords : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store the repositories stay null, because NewLabels panics on a null store.
    if (!store_) return;
    labels_ = NewLabels(store_);
    recovery_ = std::make_shared<Recovery>(store_);
    operators_ = std::make_shared<OperatorRecords>(store_);
  }
  // Reads below the repositories, so a renamed field shows up here even though a round trip
  // through the repository would hide it.
  Result<store::Record> Raw(const store::Collection& c, const std::string& id) {
    return store_->Documents().Get(Context(), tenant_, c, id);
  }

  std::shared_ptr<Labels> labels_;
  std::shared_ptr<Recovery> recovery_;
  std::shared_ptr<OperatorRecords> operators_;
};

TEST_F(ShippingRecords, LabelsStoredForm) {
  ASSERT_FALSE(labels_->Store(Context(), tenant_, Full("A-1")));
  auto raw = Raw(store::kShippingLabels, "A-1");
  ASSERT_TRUE(raw);
  // The payload has no order in it; the order is the record's ID. The PDF bytes are stored as
  // Base64.
  EXPECT_EQ(
      raw->Payload,
      R"({"tracking":"00340434161094042557","carrier":"dhl","level":"express","url":"https://dhl.example/label/1",)"
      R"("pdf":"JVBERi0xLjQ=","filename":"label.pdf","contentType":"application/pdf",)"
      R"("createdAt":"2026-05-01T11:30:00.5+02:00","simulated":true,"unconfirmed":true})");
  // With nothing optional set, url, pdf, filename, contentType and both flags leave the payload,
  // while tracking, carrier, level and createdAt stay even when empty or default.
  domain::Label bare;
  bare.Order = "A-2";
  bare.Carrier = domain::Carrier::kNone;
  bare.CreatedAt = time::Date(2026, 5, 1);
  ASSERT_FALSE(labels_->Store(Context(), tenant_, bare));
  EXPECT_EQ(Raw(store::kShippingLabels, "A-2")->Payload,
            R"({"tracking":"","carrier":"unbekannt","level":"from_order","createdAt":"2026-05-01T00:00:00Z"})");

  // All 256 byte values survive.
  domain::Label binary = Full("A-3");
  binary.PDF.clear();
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) binary.PDF.push_back(static_cast<char>(b));
  ASSERT_FALSE(labels_->Store(Context(), tenant_, binary));
  auto back = labels_->Label(Context(), tenant_, "A-3");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->PDF, binary.PDF);
  EXPECT_EQ((*back)->CreatedAt, binary.CreatedAt);
  EXPECT_EQ((*back)->Revision, 0);
}

TEST_F(ShippingRecords, TheEdgeCases) {
  auto none = labels_->Label(Context(), tenant_, "N-1");
  // A missing label is a successful result holding an empty optional, so callers have to check
  // both layers.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(labels_->Store(Context(), tenant_, Full("E-1")));
  // The second unconditional Store overwrites the first: one row, now at version 2. The
  // conditional calls below therefore treat 1 as stale and 2 as current.
  ASSERT_FALSE(labels_->Store(Context(), tenant_, Full("E-1")));
  auto listed = labels_->List(Context(), tenant_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Revision, 2);
  EXPECT_EQ((*labels_->Label(Context(), tenant_, "E-1"))->Revision, 0);

  EXPECT_EQ(Code(labels_->Store(Context(), tenant_, Full(""))), "validation.malformed");
  EXPECT_EQ(Code(labels_->Store(Context(), tenant::ID(), Full("E-2"))), "internal.error");
  // Neither rejected call left a record behind, so E-1 is still the only row.
  EXPECT_EQ(labels_->List(Context(), tenant_)->size(), 1u);

  // Label always reports revision 0, so a label from that read must not reach a conditional write.
  // It is refused with an internal error, not with kErrLabelChanged, which would suggest a
  // competing writer.
  Error zero = labels_->StoreIfUnchanged(Context(), tenant_, Full("E-1"), 0);
  const auto* ze = errors::As<domain::Error>(zero);
  ASSERT_TRUE(ze);
  EXPECT_EQ(ze->Code, "internal.error");
  EXPECT_EQ(ze->Order, "E-1");
  EXPECT_EQ(ze->Cause.Text(), "shipping repository: revision 0 was not read from storage");
  Error stale = labels_->StoreIfUnchanged(Context(), tenant_, Full("E-1"), 1);
  EXPECT_TRUE(stale == domain::kErrLabelChanged);
  EXPECT_TRUE(errors::Is(stale, domain::kErrLabelChanged));
  // A record that does not exist also counts as changed when a positive revision is given.
  EXPECT_TRUE(labels_->StoreIfUnchanged(Context(), tenant_, Full("E-gone"), 3) == domain::kErrLabelChanged);
  // Succeeds at version 2 and moves the record to 3, so the delete at 2 below fails and the one at
  // 3 goes through.
  ASSERT_FALSE(labels_->StoreIfUnchanged(Context(), tenant_, Full("E-1"), 2));

  EXPECT_TRUE(labels_->DeleteIfUnchanged(Context(), tenant_, "E-1", 2) == domain::kErrLabelChanged);
  ASSERT_FALSE(labels_->DeleteIfUnchanged(Context(), tenant_, "E-1", 3));
  EXPECT_FALSE(labels_->DeleteIfUnchanged(Context(), tenant_, "E-1", 3));  // already gone
  EXPECT_FALSE(labels_->Delete(Context(), tenant_, "E-1"));

  // Claims: one winner; read back as bare labels.
  const time::Time at = time::Date(2026, 5, 2, 8, 0, 0);
  // Losing a claim is a false value in a successful result, which is why both calls are
  // dereferenced.
  EXPECT_TRUE(*recovery_->Claim(Context(), tenant_, "C-1", at));
  EXPECT_FALSE(*recovery_->Claim(Context(), tenant_, "C-1", at));
  auto pending = recovery_->Pending(Context(), tenant_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_TRUE((*pending)[0].Tracking.empty());
  EXPECT_EQ((*pending)[0].Carrier, domain::Carrier::kUnknown);
  EXPECT_EQ((*pending)[0].Level, domain::ServiceLevel::kFromOrder);
  EXPECT_EQ((*pending)[0].CreatedAt, at);
  EXPECT_EQ((*pending)[0].Revision, 0);
  // Retaining under the same order puts the full label in place of the bare claim, and a single
  // Release then empties the list. A repeated Release is no error.
  ASSERT_FALSE(recovery_->Retain(Context(), tenant_, Full("C-1")));
  EXPECT_EQ((*recovery_->Pending(Context(), tenant_))[0].Tracking, "00340434161094042557");
  ASSERT_FALSE(recovery_->Release(Context(), tenant_, "C-1"));
  ASSERT_FALSE(recovery_->Release(Context(), tenant_, "C-1"));
  EXPECT_TRUE(recovery_->Pending(Context(), tenant_)->empty());

  // Unknown stored words.
  store::PutRequest odd;
  // Planted directly in the store, since the point is a carrier and a level that the domain does
  // not know. They read back as kUnknown and kFromOrder instead of failing the read.
  odd.ID = "W-1";
  odd.Payload = R"({"tracking":"x","carrier":"ups","level":"overnight","createdAt":"2026-05-01T00:00:00Z"})";
  odd.ExpectedVersion = -1;
  ASSERT_TRUE(store_->Documents().Put(Context(), tenant_, store::kShippingLabels, odd));
  auto w = labels_->Label(Context(), tenant_, "W-1");
  ASSERT_TRUE(w && w->has_value());
  EXPECT_EQ((*w)->Carrier, domain::Carrier::kUnknown);
  EXPECT_EQ((*w)->Level, domain::ServiceLevel::kFromOrder);

  // Operators: none, then an empty list stored.
  EXPECT_TRUE(operators_->Operators(Context(), tenant_)->empty());
  // An empty tally is written as an explicit empty array and reads the same as no record at all.
  ASSERT_FALSE(operators_->Save(Context(), tenant_, {}));
  EXPECT_EQ(Raw(store::kShippingOperatorLog, "operators")->Payload, R"({"operators":[]})");
  EXPECT_TRUE(operators_->Operators(Context(), tenant_)->empty());
}

TEST_F(ShippingRecords, ListingsComeInKeyOrder) {
  // Stored in descending order, so insertion order cannot pass for key order.
  for (const char* order : {"K-3", "K-2", "K-1"}) ASSERT_FALSE(labels_->Store(Context(), tenant_, Full(order)));
  auto listed = labels_->List(Context(), tenant_);
  ASSERT_TRUE(listed);
  std::vector<std::string> orders;
  for (const auto& l : *listed) orders.push_back(l.Order);
  EXPECT_EQ(orders, (std::vector<std::string>{"K-1", "K-2", "K-3"}));
}

TEST_F(ShippingRecords, ConcurrentTallyUpdatesAllCount) {
  // A second store object makes half the updates arrive through another instance, so a lock inside
  // one repository would not be enough to pass.
  auto second = OpenApp();
  ASSERT_TRUE(second);
  OperatorRecords other(second);
  // Depends only on the rows it is handed, so running it again on fresher rows still adds exactly
  // one. The first update finds no rows and creates the one for the count.
  auto bump = [](std::vector<domain::OperatorRow> rows) {
    if (rows.empty()) rows.push_back({"Anna", 0, time::Time()});
    rows[0].Shipments++;
    return rows;
  };
  std::atomic<int> failed = 0;
  {
    // The jthreads join when this block ends, so all 20 updates are finished before the counters
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        // Odd numbers use the second store and even ones the first, ten each. The cast gives both
        // branches of the conditional a common type.
        auto r =
            (i % 2 ? static_cast<domain::OperatorLogRepository&>(other) : *operators_).Update(Context(), tenant_, bump);
        if (!r) ++failed;
      });
    }
  }
  EXPECT_EQ(failed, 0);
  auto rows = operators_->Operators(Context(), tenant_);
  ASSERT_TRUE(rows && rows->size() == 1u);
  // Subtracting the failures keeps this check about lost updates: with one failed call, 19 is
  // still the right count.
  EXPECT_EQ((*rows)[0].Shipments, 20 - failed);
  (void)second->Close();
}

TEST_F(ShippingRecords, KeepTheRepositoryContracts) {
  // Each contract gets a tenant of its own, so records left by one cannot appear in the listings
  // of the other.
  domain::shippingtest::CheckLabelRepository([&] { return labels_; }, FreshTenant());
  domain::shippingtest::CheckRecoveryRepository([&] { return recovery_; }, FreshTenant());
  EXPECT_THROW(NewLabels(nullptr), Panic);
}

}  // namespace
}  // namespace veltrano::repository::shipping
