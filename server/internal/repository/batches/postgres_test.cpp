/*
 * Runs the PostgreSQL batch repository against a migrated database. The domain's contract suites
 * are registered while static variables are initialised and share one store, opened on first use
 * and closed by a gtest environment after the run. The fixture tests take their store from
 * StoreTest instead and also look at the raw JSON documents, the sequence records kept beside the
 * batches, and damaged documents seeded past the repository. Expected failures are mostly compared
 * by application error code, which codeOf pulls out of the returned error.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/batchproduction/batchproductiontest/contract.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::batches {
namespace {

using namespace veltrano::batchproduction;
namespace pg = store::postgres;

// One migrated database and store for the domain's contract suites, closed and dropped after the run.
class SharedStore : public ::testing::Environment {
 public:
  // Null means there is no server or the setup failed; the factories below pass that on as a null
  // repository or an empty FulfilmentStore.
  std::shared_ptr<store::Store> Get() {
    std::lock_guard lock(mu_);
    if (store_ || tried_) return store_;
    // Set before the attempt, so a failed setup is reported once and later calls return null at
    // once instead of building another database.
    tried_ = true;
    auto server = store::storetest::FromEnvironment();
    if (!server) {
      if (store::storetest::InCI()) ADD_FAILURE() << "no PostgreSQL under CI";
      return nullptr;
    }
    auto cipher = std::make_shared<store::storetest::TestCipher>();
    auto db = pg::fixture::MigratedDatabase(*server, cipher, "vt_batches");
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return nullptr;
    }
    auto st = pg::Open(Context(), server->KeyValue(server->app, (*db)->name()), cipher);
    if (!st) {
      ADD_FAILURE() << st.error().Text();
      return nullptr;
    }
    // Kept beside the store because the temporary database has to outlive the connections into it.
    db_ = std::move(*db);
    store_ = *st;
    return store_;
  }
  void TearDown() override {
    std::lock_guard lock(mu_);
    // Close is called explicitly and first: repositories may still hold shared pointers to the
    // store, so resetting store_ alone need not end its use of the database before db_ goes.
    if (store_) (void)store_->Close();
    store_.reset();
    db_.reset();
  }

 private:
  std::mutex mu_;
  bool tried_ = false;
  std::unique_ptr<store::storetest::TempDatabase> db_;
  std::shared_ptr<store::Store> store_;
};

// gtest takes ownership of the environment and deletes it. The pointer stands above the
// registrations because variables of one file are initialised in order and the factories read it.
SharedStore* const kShared = static_cast<SharedStore*>(::testing::AddGlobalTestEnvironment(new SharedStore));

// The comma expression turns the registration call into an initialiser, so it needs no code in
// main. The database is touched only when the factory is called.
const bool kRegistered = (batchproductiontest::RegisterBatchContract("Postgres",
                                                                     []() -> std::shared_ptr<BatchRepository> {
                                                                       auto st = kShared->Get();
                                                                       if (!st) return nullptr;
                                                                       return std::make_shared<Repository>(st);
                                                                     }),
                          true);

const bool kFulfilmentsRegistered =
    (batchproductiontest::RegisterFulfilmentContract("Postgres",
                                                     [] {
                                                       auto st = kShared->Get();
                                                       if (!st) return batchproductiontest::FulfilmentStore{};
                                                       // Both halves use the same store, so a batch saved
                                                       // through the callback lands in the database that
                                                       // Fulfilments works on. The callback holds its own
                                                       // shared pointer, which keeps the repository alive
                                                       // after the factory returns.
                                                       auto batches = std::make_shared<Repository>(st);
                                                       return batchproductiontest::FulfilmentStore{
                                                           std::make_shared<Fulfilments>(st),
                                                           [batches](const tenant::ID& t, const Batch& b) {
                                                             return batches->Save(Context(), t, b);
                                                           }};
                                                     }),
     true);

const time::Time kNow = time::Date(2026, 3, 10, 9, 15, 30, 123456000);

// The charge is the number cut at its last "-D": "ABC-D09" gives "ABC", and "AB-DX1" gives "AB".
// The total weight follows from the packages, so 60 packages of 5,000 mg make 300,000 mg. An
// unparsable number ends in value() on an error.
Batch run(std::string_view number, int packages, std::string_view pzn = "12345678",
          std::string_view name = "Bedrocan") {
  Batch b;
  b.Nr = ParseNr(number).value();
  b.Charge = ParseCharge(number.substr(0, number.rfind("-D"))).value();
  b.Day = production::DayOf(kNow, time::Zone::UTC());
  b.Product.Name = std::string(name);
  b.Product.PZN = std::string(pzn);
  b.Product.Kind = Kind::kFlower;
  b.FillWeight = Milligrams(5'000);
  b.PackageCount = packages;
  b.TotalWeight = Milligrams(5'000 * packages);
  b.ProducedAt = kNow;
  b.UsableUntil = kNow + std::chrono::hours(24 * 90);
  b.CreatedAt = kNow;
  b.UpdatedAt = kNow;
  return b;
}

// An error without an application error yields "", which differs from the codes expected below.
std::string codeOf(const veltrano::Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : std::string();
}

class BatchesTest : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<Repository>(store_);
  }
  // Each successful call uses up a number. A failure is reported and gives -1, which no
  // expectation below accepts.
  int next(std::string_view charge) {
    auto n = repo_->NextBatchSequence(Context(), tenant_, ParseCharge(charge).value());
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }
  void save(const Batch& b) { ASSERT_TRUE(repo_->Save(Context(), tenant_, b).ok()); }
  // Reads the payload straight from the document store, so it also works for documents the
  // repository refuses to decode.
  std::string stored(const std::string& id) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kBatches, id);
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? rec->Payload : std::string();
  }

  std::shared_ptr<Repository> repo_;
};

TEST_F(BatchesTest, Numbering) {
  // No batch of this charge is ever saved; the second call moves on because the first reservation
  // was recorded.
  EXPECT_EQ(next("NEW"), 1);
  EXPECT_EQ(next("NEW"), 2);

  // The next number is one above the larger of the reservation and the highest stored run: max(5,
  // 7) + 1 = 8. The reservation is then rewritten to 8.
  Seed(tenant_, store::kBatches, "sequence:R", R"({"record":"sequence","sourceBatch":"R","reserved":5})");
  save(run("R-D07", 1));
  EXPECT_EQ(next("R"), 8);
  EXPECT_EQ(stored("sequence:R"), R"({"record":"sequence","sourceBatch":"R","reserved":8})");

  // ABC-D09 is not a number of the charge AB; AB-DX1 is no sequence at all.
  save(run("AB-D02", 1));
  save(run("ABC-D09", 1));
  save(run("AB-DX1", 1));
  EXPECT_EQ(next("AB"), 3);

  // Numbers of deleted batches are not handed out again.
  save(run("AB-D04", 1));
  // The reservation stands at 3 and the highest run at 4, so 5 is handed out and reserved. After
  // AB-D04 is deleted the reservation of 5 still leads to 6.
  EXPECT_EQ(next("AB"), 5);
  ASSERT_TRUE(repo_->Delete(Context(), tenant_, ParseNr("AB-D04").value()).ok());
  EXPECT_EQ(next("AB"), 6);

  // A document under a sequence id that is marked as a batch makes the request fail, rather than
  // restart the numbering at 1.
  Seed(tenant_, store::kBatches, "sequence:BAD", R"({"record":"batch","sourceBatch":"BAD","reserved":5})");
  auto bad = repo_->NextBatchSequence(Context(), tenant_, ParseCharge("BAD").value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "internal.error");
}

TEST_F(BatchesTest, CreateCountsTheDayForTheCeiling) {
  // Only the first two runs count for the fresh one: 60 + 35 = 95. The second matches by its PZN
  // digits despite the spelling and the other name; C has another PZN and D lies a day earlier.
  save(run("A-D01", 60));
  save(run("B-D01", 35, "PZN 1234-5678", "Other name"));
  save(run("C-D01", 50, "87654321"));
  Batch yesterday = run("D-D01", 50);
  yesterday.Day = production::DayOf(kNow - std::chrono::hours(24), time::Zone::UTC());
  save(yesterday);

  // Stays -1 unless the callback runs, so the expected 95 also shows that the ceiling was
  // consulted. CheckRun lets 95 + 5 = 100 pass.
  int seen = -1;
  const Batch fresh = run("E-D01", 5);
  ASSERT_TRUE(repo_
                  ->Create(Context(), tenant_, fresh, fresh.Day,
                           [&](int already) {
                             seen = already;
                             return production::CheckRun(already, 5);
                           })
                  .ok());
  EXPECT_EQ(seen, 95);
  EXPECT_EQ(repo_->PackagesOfProductOnDay(Context(), tenant_, fresh.Day, fresh.Product).value(), 100);

  // A taken number leaves itself out of the count, consults the ceiling, then fails.
  seen = -1;
  const veltrano::Error taken = repo_->Create(Context(), tenant_, fresh, fresh.Day, [&](int already) {
    seen = already;
    return veltrano::Error();
  });
  EXPECT_EQ(seen, 95);
  EXPECT_EQ(codeOf(taken), "internal.error");
  EXPECT_NE(taken.Text().find("the run number E-D01 is already taken; the numbering sequence was bypassed"),
            std::string::npos)
      << taken.Text();

  auto zero = repo_->PackagesOfProductOnDay(Context(), tenant_, production::Day(), fresh.Product);
  EXPECT_NE(zero.error().Text().find("no calendar day given"), std::string::npos);
}

TEST_F(BatchesTest, UpdateRefusesAnEmptiedChargeAndListsByNumber) {
  save(run("X-D09", 1));
  save(run("X-D10", 1));
  // Compared byte for byte after the refused update, to show that nothing was written.
  const std::string before = stored("X-D09");
  auto emptied = repo_->Update(Context(), tenant_, ParseNr("X-D09").value(), [](Batch b) -> Result<Batch> {
    b.Charge = Charge();
    return b;
  });
  ASSERT_FALSE(emptied);
  EXPECT_EQ(codeOf(emptied.error()), "batch.charge_required");
  EXPECT_EQ(stored("X-D09"), before);

  const std::vector<Batch> listed = repo_->List(Context(), tenant_).value();
  std::vector<std::string> order;
  for (const Batch& b : listed) order.push_back(b.Nr.String());
  // Highest number first; both runs carry the same creation time, so that cannot explain the
  // order.
  EXPECT_EQ(order, (std::vector<std::string>{"X-D10", "X-D09"}));
}

TEST_F(BatchesTest, AnUnreadableBatchFailsTheWalksAndIsKept) {
  save(run("A-D01", 1));
  // "Released" is not the stored word "released", so decoding refuses this document. Skipping it
  // would leave its packages and its number out of the counts.
  Seed(tenant_, store::kBatches, "A-D02", R"({"record":"batch","batchNumber":"A-D02","status":"Released"})");
  EXPECT_EQ(codeOf(repo_->List(Context(), tenant_).error()), "internal.error");
  EXPECT_EQ(codeOf(repo_->PackagesOfProductOnDay(Context(), tenant_, run("A-D01", 1).Day, Product()).error()),
            "internal.error");
  EXPECT_EQ(codeOf(repo_->NextBatchSequence(Context(), tenant_, ParseCharge("A").value()).error()), "internal.error");
  const Batch other = run("B-D01", 1);
  EXPECT_EQ(codeOf(repo_->Create(Context(), tenant_, other, other.Day, [](int) { return veltrano::Error(); })),
            "internal.error");
  EXPECT_EQ(codeOf(repo_->Get(Context(), tenant_, ParseNr("A-D02").value()).error()), "internal.error");
  EXPECT_EQ(stored("A-D02"), R"({"record":"batch","batchNumber":"A-D02","status":"Released"})");
  // The refused Create stored nothing: Get succeeds, but without a batch.
  EXPECT_FALSE(repo_->Get(Context(), tenant_, other.Nr).value().has_value());
}

TEST_F(BatchesTest, RefusesAnInvalidPharmacyFirst) {
  EXPECT_EQ(codeOf(repo_->List(Context(), tenant::ID()).error()), "tenant.unknown");
  // No batch is stored here, yet the answer is about the pharmacy and not about the number.
  EXPECT_EQ(codeOf(repo_->Delete(Context(), tenant::ID(), ParseNr("A-D01").value())), "tenant.unknown");
}

}  // namespace
}  // namespace veltrano::repository::batches
