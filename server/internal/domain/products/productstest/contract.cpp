/*
 * Holds the behaviour a product-type repository must show, written once as functions over its
 * interface. RegisterProductTypeContract pairs each function with a factory and hands both to
 * GoogleTest; when a test runs, ContractTest calls the factory and passes the repository on. The
 * functions take their pharmacies from freshPharmacy, so none sees another's records, and build
 * their data with SampleType, whose fixed values let a stored record be compared whole.
 */
#include "server/internal/domain/products/productstest/contract.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"

namespace veltrano::products::productstest {

// Equal arguments give equal records, so a test can build the expected value again instead of
// keeping it. The key must be in normal form. Sequence 1 gives document numbers ending in "-01",
// whatever the key.
ProductType SampleType(std::string_view key, std::int64_t sequence, bool released) {
  ProductType pt;
  pt.Key = ParseKey(key).value();
  pt.ProductName = "Blue Dream";
  pt.ProductKey = "PZN 1234";
  pt.Profile.Kind = batchproduction::Kind::kExtract;
  pt.Profile.ApplicationRoute = batchproduction::Route::kPeroral;
  pt.Profile.THC = "22 %";
  pt.Profile.CBD = "<1 %";
  pt.Profile.Scale = "Waage 2";
  pt.Profile.CorrectionFactor = "1,02";
  pt.Sequence = sequence;
  pt.DocNrPlausibility = Sprintf("PF250601-%02d", sequence);
  pt.DocNrManufacture = Sprintf("FH250601-%02d", sequence);
  pt.DocNrInspection = Sprintf("FA250601-%02d", sequence);
  // Quotes, a line break, umlauts, outer blanks and an empty list entry are there to expose a
  // store that escapes, trims or drops anything.
  pt.Content.Plausibility.StartingMaterial = "Blüten \"Blue Dream\"\n";
  pt.Content.Manufacture.Steps = "  mahlen, wiegen ";
  pt.Content.Manufacture.InProcessControls = {"Sicht", "", "Masse"};
  pt.Content.Inspection.Procedure = {"Geruch"};
  pt.FillWeight = inventory::Grams(5'000);
  pt.PackageCount = 20;
  pt.TotalGrams = inventory::Grams(100'000);
  pt.Responsible = "Anna Weber";
  // The milliseconds make a store that cuts times to whole seconds fail the comparison.
  pt.CreatedAt = time::Date(2025, 6, 1, 7, 30, 0, 123000000);
  pt.UpdatedAt = time::Date(2025, 6, 1, 8, 0, 0, 456000000);
  if (released) {
    pt.Status = Status::kReleased;
    Signature s;
    s.Kind = SignatureKind::kQualified;
    s.Algorithm = "SHA256withRSA";
    s.Value = "c2lnbmF0dXJl";
    s.SignedBy = "Dr. Anna Weber";
    s.SignedAt = time::Date(2025, 6, 2, 9, 0, 0, 789000000);
    s.PayloadVersion = 2;
    s.Container = "cades";
    s.Certificate = signatures::Certificate{"CN=Anna Weber", "0a1b", {"MIIB", "MIIC"}};
    pt.Signature = s;
  }
  return pt;
}

}  // namespace veltrano::products::productstest

namespace veltrano::productstest_detail {
namespace {

using namespace veltrano::products;
using productstest::SampleType;

// The process id keeps apart test processes running side by side on one database, and the atomic
// counter the calls within one process.
tenant::ID freshPharmacy() {
  static std::atomic<int> counter{0};
  return tenant::MustParse(Sprintf("ptypes-%d-%d", static_cast<int>(::getpid()), ++counter));
}

const Context kCtx;

// A missing record is an empty optional and not an error when read, but deleting it reports
// kCodeNotFound.
void GetSaveAndListRoundTrip(ProductTypeRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Key key = ParseKey("blue dream").value();
  auto missing = repo.Get(kCtx, t, key);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(CodeOf(repo.Delete(kCtx, t, key)), kCodeNotFound);

  // The open record must come first: a released one that is not archived would refuse the second
  // save. Both have sequence 1, so the second replaces the first.
  for (bool released : {false, true}) {
    const ProductType pt = SampleType("blue dream", 1, released);
    ASSERT_TRUE(repo.Save(kCtx, t, pt).ok());
    auto got = repo.Get(kCtx, t, key);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, pt) << "released " << released;
  }
  const ProductType other = SampleType("ärger öl", 1, false);
  ASSERT_TRUE(repo.Save(kCtx, t, other).ok());
  auto list = repo.List(kCtx, t);
  ASSERT_TRUE(list);
  // The key saved twice counts once, next to the one with umlauts.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(repo.List(kCtx, freshPharmacy()).value().empty());
  EXPECT_FALSE(repo.Get(kCtx, freshPharmacy(), key).value().has_value());
}

// A released record may only be replaced once a copy of it is archived; otherwise the next save
// would destroy it.
void SaveRefusesAReleasedRecordWithoutArchive(ProductTypeRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const ProductType released = SampleType("blue dream", 1, true);
  ASSERT_TRUE(repo.Save(kCtx, t, released).ok());
  const ProductType next = SampleType("blue dream", 2, false);
  const veltrano::Error refused = repo.Save(kCtx, t, next);
  const products::Error* e = AsError(refused);
  ASSERT_NE(e, nullptr) << refused.Text();
  EXPECT_EQ(e->Code, kCodeReleasedSinceRead);
  EXPECT_EQ(e->Key, "blue dream");
  EXPECT_EQ(e->ExistingDocNr, "FH250601-01");
  // The refused save must have left the stored record alone.
  EXPECT_EQ(repo.Get(kCtx, t, next.Key).value()->Sequence, 1);

  // Archiving copies: the current record stays at sequence 1 until the save puts sequence 2 in its
  // place.
  ASSERT_TRUE(repo.Archive(kCtx, t, released).ok());
  EXPECT_EQ(repo.Get(kCtx, t, next.Key).value()->Sequence, 1);
  ASSERT_TRUE(repo.Save(kCtx, t, next).ok());
  EXPECT_EQ(**repo.Get(kCtx, t, next.Key), next);
}

// With 3 stored, 2 is refused as out of date, while another 3 is an ordinary edit and passes. The
// error names no document, because the stored record is not released.
void SaveRefusesALowerSequence(ProductTypeRepository& repo) {
  const tenant::ID t = freshPharmacy();
  ASSERT_TRUE(repo.Save(kCtx, t, SampleType("blue dream", 3, false)).ok());
  const veltrano::Error refused = repo.Save(kCtx, t, SampleType("blue dream", 2, false));
  const products::Error* e = AsError(refused);
  ASSERT_NE(e, nullptr) << refused.Text();
  EXPECT_EQ(e->Code, kCodeReleasedSinceRead);
  EXPECT_EQ(e->ExistingDocNr, "");
  ProductType same = SampleType("blue dream", 3, false);
  same.Responsible = "Ben";
  EXPECT_TRUE(repo.Save(kCtx, t, same).ok());
  EXPECT_EQ(repo.Get(kCtx, t, same.Key).value()->Responsible, "Ben");
}

void SupersededNewestFirstAndKeptOnDelete(ProductTypeRepository& repo) {
  const tenant::ID t = freshPharmacy();
  for (std::int64_t seq : {1, 2}) ASSERT_TRUE(repo.Archive(kCtx, t, SampleType("blue dream", seq, true)).ok());
  // This key begins with the other one and has a higher sequence, so a store matching by prefix
  // would return it first.
  ASSERT_TRUE(repo.Archive(kCtx, t, SampleType("blue dreams", 5, true)).ok());
  ASSERT_TRUE(repo.Save(kCtx, t, SampleType("blue dream", 3, false)).ok());
  const Key key = ParseKey("blue dream").value();

  auto old = repo.Superseded(kCtx, t, key);
  ASSERT_TRUE(old) << old.error().Text();
  ASSERT_EQ(old->size(), 2u);
  EXPECT_EQ((*old)[0], SampleType("blue dream", 2, true));
  EXPECT_EQ((*old)[1].Sequence, 1);
  // Archived records do not appear in the list; only the open record with sequence 3 does.
  EXPECT_EQ(repo.List(kCtx, t).value().size(), 1u);

  // Deleting removes the current record and leaves the archive as it was.
  ASSERT_TRUE(repo.Delete(kCtx, t, key).ok());
  EXPECT_FALSE(repo.Get(kCtx, t, key).value().has_value());
  EXPECT_EQ(repo.Superseded(kCtx, t, key).value().size(), 2u);
  EXPECT_TRUE(repo.Superseded(kCtx, t, ParseKey("none").value()).value().empty());
}

// A number counts as used once handed out, even if no record is ever saved with it.
void SequencesFollowTheCurrentRecord(ProductTypeRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Key fresh = ParseKey("fresh").value();
  EXPECT_EQ(repo.NextDocumentSequence(kCtx, t, fresh).value(), 1);
  EXPECT_EQ(repo.NextDocumentSequence(kCtx, t, fresh).value(), 2);
  ASSERT_TRUE(repo.Save(kCtx, t, SampleType("blue dream", 7, false)).ok());
  const Key key = ParseKey("blue dream").value();
  // The next number lies above both the last one handed out and the current record's: with 7
  // stored it is 8, then 9 although 7 is still stored.
  EXPECT_EQ(repo.NextDocumentSequence(kCtx, t, key).value(), 8);
  EXPECT_EQ(repo.NextDocumentSequence(kCtx, t, key).value(), 9);
  EXPECT_EQ(repo.NextDocumentSequence(kCtx, freshPharmacy(), key).value(), 1);
}

void ConcurrentSequencesNeverRepeat(ProductTypeRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Key key = ParseKey("blue dream").value();
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  // Sized before the threads start, so each writes only to its own element and needs no lock.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  {
    // The jthreads join when this block ends; the results may be read only after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < kEach; ++n) {
          auto seq = repo.NextDocumentSequence(kCtx, t, key);
          // A failed call is recorded as -1, which then becomes the smallest value and fails the
          // check for 1.
          got[i].push_back(seq ? *seq : -1);
        }
      });
    }
  }
  std::set<std::int64_t> seen;
  for (const auto& list : got) seen.insert(list.begin(), list.end());
  // 20 distinct numbers with smallest 1 and largest 20 can only be 1 to 20 without a gap.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
}

using Case = void (*)(ProductTypeRepository&);

// Wraps one contract function as a GoogleTest test. The factory is called when the test runs and
// not when it is registered, so each test gets its own call and an unavailable store can be
// skipped.
class ContractTest : public ::testing::Test {
 public:
  ContractTest(products::productstest::ProductTypeFactory factory, Case body)
      : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    std::shared_ptr<ProductTypeRepository> repo = factory_();
    // The skip returns from TestBody, so a null repository is never dereferenced.
    if (!repo) GTEST_SKIP() << "no product-type repository to test";
    body_(*repo);
  }

 private:
  products::productstest::ProductTypeFactory factory_;
  Case body_;
};

}  // namespace
}  // namespace veltrano::productstest_detail

namespace veltrano::products::productstest {

void RegisterProductTypeContract(const std::string& prefix, const ProductTypeFactory& factory) {
  using namespace productstest_detail;
  const std::pair<const char*, Case> cases[] = {
      {"GetSaveAndListRoundTrip", GetSaveAndListRoundTrip},
      {"SaveRefusesAReleasedRecordWithoutArchive", SaveRefusesAReleasedRecordWithoutArchive},
      {"SaveRefusesALowerSequence", SaveRefusesALowerSequence},
      {"SupersededNewestFirstAndKeptOnDelete", SupersededNewestFirstAndKeptOnDelete},
      {"SequencesFollowTheCurrentRecord", SequencesFollowTheCurrentRecord},
      {"ConcurrentSequencesNeverRepeat", ConcurrentSequencesNeverRepeat},
  };
  const std::string suite = prefix + "ProductTypeContract";
  // The lambda copies the factory, because it runs long after this function has returned.
  // GoogleTest takes ownership of the test it creates.
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                            [factory, body]() -> ::testing::Test* { return new ContractTest(factory, body); });
  }
}

}  // namespace veltrano::products::productstest
