/*
 * Checks that any batch repository or fulfilment store behaves as the domain expects, by running
 * one fixed set of GoogleTest cases against whatever a factory returns. The two register functions
 * at the end pair case names with plain functions and register each pair at run time under a suite
 * named after the caller's prefix. When such a test runs, its fixture calls the factory, skips if
 * there is no store, and otherwise hands the store to the case function. Each case works in a
 * pharmacy from freshPharmacy, so cases can share one database without seeing each other's
 * batches. Expected batches come from the domain's own NewBatch and are compared whole with what
 * the store reads back.
 */
#include "server/internal/domain/batchproduction/batchproductiontest/contract.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"

namespace veltrano::batchproductiontest_detail {
namespace {

using namespace veltrano::batchproduction;

// The process id keeps parallel or repeated runs against one database apart, and the counter
// separates calls within a process: process 812 gets batches-812-1, then batches-812-2. The
// counter is atomic, so calls from several threads still get different numbers.
tenant::ID freshPharmacy() {
  static std::atomic<int> counter{0};
  return tenant::MustParse(Sprintf("batches-%d-%d", static_cast<int>(::getpid()), ++counter));
}

time::Zone berlin() { return time::LoadZone("Europe/Berlin").value(); }

// Microsecond instants, so that a store that keeps microseconds reads them back unchanged.
const time::Time kNow = time::Date(2026, 3, 10, 9, 15, 30, 123456000);

// A batch as NewBatch builds it, with every text member set.
Batch made(std::string_view charge, int sequence, int packages, time::Time now = kNow,
           std::string_view pzn = "PZN 1234-5678") {
  // The charge and sequence decide the batch number: charge "A" with sequence 3 gives A-D03. Tests
  // that need distinct batches in one pharmacy must therefore vary one of the two.
  BatchSpec s;
  s.Product.Name = "Bedrocan";
  s.Product.Key = "bedrocan-22";
  s.Product.ID = "p-1";
  s.Product.PZN = std::string(pzn);
  s.Product.Category = "flowers";
  s.Product.Kind = Kind::kFlower;
  s.Product.Producer = "Bedrocan BV";
  s.Product.THC = "22 %";
  s.Product.CBD = "<1 %";
  s.Charge = std::string(charge);
  s.FillWeight = Milligrams(5'000);
  s.PackageCount = packages;
  s.CorrectionFactor = "1,02";
  s.Operator = "Anna Weber";
  s.Notes = " kept \n";
  BatchFacts f;
  f.Now = now;
  f.Location = berlin();
  f.Sequence = sequence;
  auto b = NewBatch(s, f);
  EXPECT_TRUE(b) << b.error().Text();
  // A failed build is recorded as a test failure above and then yields a default Batch, because a
  // function that returns a value cannot use the ASSERT macros to stop the case.
  return b.value_or(Batch());
}

// The code of the first coded error in the chain: a store answers in the API's codes, the fake in the
// domain's, and errors of the callers' own functions pass through either unchanged.
std::string codeOf(const veltrano::Error& err) {
  // With no coded error in the chain the result is an empty string, so a comparison with an
  // expected code fails with a readable message instead of dereferencing null.
  const auto* coded = errors::As<FailureCoder>(err);
  return coded ? coded->FailureCode() : std::string();
}

// Builds the check that Create runs with the number of packages already made that day. The
// packages given here must match the batch being created, since the check sees only this captured
// number.
CreateCheck quota(int packages) {
  return [packages](int already) { return production::CheckRun(already, packages); };
}

void CreateStoresAndRefusesATakenNumber(BatchRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Batch b = made("STRA-1", 1, 10);
  ASSERT_TRUE(repo.Create(Context(), t, b, b.Day, quota(10)).ok());
  auto got = repo.Get(Context(), t, b.Nr);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, b);

  // Ten stored packages and ten more stay within the daily limit, so the check would pass and only
  // the taken number can cause the refusal.
  const veltrano::Error again = repo.Create(Context(), t, b, b.Day, quota(10));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(repo.Get(Context(), t, b.Nr).value().value(), b);
  // Unknown and empty numbers are simply not found; another pharmacy sees nothing.
  EXPECT_FALSE(repo.Get(Context(), t, ParseNr("STRA-1-D02").value()).value().has_value());
  EXPECT_FALSE(repo.Get(Context(), t, Nr()).value().has_value());
  EXPECT_FALSE(repo.Get(Context(), freshPharmacy(), b.Nr).value().has_value());
  // Faults: no day, no check.
  const Batch other = made("STRA-1", 2, 1);
  // Each of these two calls leaves out exactly one argument. The batch has a free number and a
  // single package, so neither the number nor the quota explains the refusal.
  EXPECT_FALSE(repo.Create(Context(), t, other, production::Day(), quota(1)).ok());
  EXPECT_FALSE(repo.Create(Context(), t, other, other.Day, CreateCheck()).ok());
}

// Shows that Create counts the packages of the same product on the same day, passes that count to
// the check, and stores nothing if the check returns an error. The numbers sit at the edge of the
// limit: 60 + 41 is refused, 60 + 40 is accepted.
void CreateCountsTheDayAndAbortsOnTheCheck(BatchRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Batch first = made("A", 1, 60);
  ASSERT_TRUE(repo.Create(Context(), t, first, first.Day, quota(60)).ok());
  // The same PZN digits under another charge and name share the limit; another day does not.
  Batch second = made("B", 1, 41, kNow, "12345678");
  second.Product.Name = "Bedrocan Flos";
  int seen = -1;
  const veltrano::Error refused = errors::New("refused by the check");
  // The check records the count it was given and always refuses, which proves both that it was
  // called with 60 and that its error reaches the caller unchanged.
  const veltrano::Error err = repo.Create(Context(), t, second, second.Day, [&](int already) {
    seen = already;
    return refused;
  });
  EXPECT_EQ(err, refused);
  EXPECT_EQ(seen, 60);
  EXPECT_FALSE(repo.Get(Context(), t, second.Nr).value().has_value());
  EXPECT_EQ(production::CheckRun(seen, 41).ok(), false);
  const Batch fits = made("B", 2, 40, kNow, "12345678");
  EXPECT_TRUE(repo.Create(Context(), t, fits, fits.Day, quota(40)).ok());
  // 60 + 40 gives 100. The refused batch of 41 would show up here if any part of it had been
  // stored.
  EXPECT_EQ(repo.PackagesOfProductOnDay(Context(), t, fits.Day, fits.Product).value(), 100);
  const Batch tomorrow = made("C", 1, 100, kNow + std::chrono::hours(24));
  EXPECT_TRUE(repo.Create(Context(), t, tomorrow, tomorrow.Day, quota(100)).ok());
  // Name, key and ID stay those of the first batch, so a count of 0 shows that a different PZN
  // alone makes it another product.
  Product unrelated = first.Product;
  unrelated.PZN = "87654321";
  EXPECT_EQ(repo.PackagesOfProductOnDay(Context(), t, first.Day, unrelated).value(), 0);
  // A missing day is an error rather than a count of 0, which a caller could mistake for an unused
  // quota.
  EXPECT_FALSE(repo.PackagesOfProductOnDay(Context(), t, production::Day(), unrelated));
}

// Each run fits alone, but 60 + 50 = 110 exceeds the limit. A store that counts and inserts in
// separate, unprotected steps could let both threads see 0 and accept both, so counting, checking
// and storing must act as one step.
void ConcurrentCreatesKeepTheDailyLimit(BatchRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Batch a = made("A", 1, 60);
  const Batch b = made("B", 1, 50);
  veltrano::Error errA;
  veltrano::Error errB;
  {
    // Each thread writes only its own error variable. The jthread destructors join at the end of
    // this block, so both results are complete before they are read below.
    std::jthread ta([&] { errA = repo.Create(Context(), t, a, a.Day, quota(60)); });
    std::jthread tb([&] { errB = repo.Create(Context(), t, b, b.Day, quota(50)); });
  }
  // Exactly one of the two must succeed; which one depends on timing, so the test only looks at
  // whichever lost.
  EXPECT_NE(errA.ok(), errB.ok()) << errA.Text() << " / " << errB.Text();
  const veltrano::Error& lost = errA ? errA : errB;
  const auto* q = errors::As<production::QuotaError>(lost);
  ASSERT_NE(q, nullptr) << lost.Text();
  EXPECT_EQ(q->Code, "batch.daily_limit_exceeded");
  EXPECT_EQ(repo.List(Context(), t).value().size(), 1U);
}

void SequencesNeverRepeat(BatchRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Charge charge = ParseCharge("STRA").value();
  EXPECT_EQ(codeOf(repo.NextBatchSequence(Context(), t, Charge()).error()), "batch.charge_required");
  // Sequence 41 is put in with Save, not reserved through NextBatchSequence, so the store has to
  // take existing batches into account and continue above 41.
  const Batch stored = made("STRA", 41, 1);
  ASSERT_TRUE(repo.Save(Context(), t, stored).ok());
  // A number of another charge that begins alike does not count.
  ASSERT_TRUE(repo.Save(Context(), t, made("STRA-X", 90, 1)).ok());
  // The list and its mutex are declared outside the block below so that they outlive the threads,
  // which are joined when the vector of callers is destroyed.
  std::vector<int> seen;
  std::mutex mu;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        for (int j = 0; j < 5; ++j) {
          // A database store may refuse a reservation that lost a race; it never hands a number out twice.
          auto n = repo.NextBatchSequence(Context(), t, charge);
          if (!n) continue;
          std::lock_guard lock(mu);
          seen.push_back(*n);
        }
      });
    }
  }
  // Sorting puts equal numbers side by side, so adjacent_find reaches the end only if no number
  // was handed out twice. The four threads make five calls each, so at most 20 numbers arrive;
  // gaps are allowed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // front() on an empty vector is undefined, and without this a store that refused every
  // reservation would also pass the duplicate check.
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 41);
  // Another charge counts on its own.
  EXPECT_EQ(repo.NextBatchSequence(Context(), t, ParseCharge("OTHER").value()).value(), 1);
}

// Later batches come first, and equal times are settled by the higher number. Saving them in the
// order D02, D01, D03 means that neither insertion order nor its reverse gives the expected list.
void ListNewestFirst(BatchRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Batch older = made("A", 1, 1, kNow - std::chrono::hours(1));
  const Batch tieLow = made("A", 2, 1);
  const Batch tieHigh = made("A", 3, 1);
  for (const Batch& b : {tieLow, older, tieHigh}) ASSERT_TRUE(repo.Save(Context(), t, b).ok());
  auto list = repo.List(Context(), t);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const Batch& b : *list) order.push_back(b.Nr.String());
  EXPECT_EQ(order, (std::vector<std::string>{"A-D03", "A-D02", "A-D01"}));
  EXPECT_TRUE(repo.List(Context(), freshPharmacy()).value().empty());
}

void UpdateAndDelete(BatchRepository& repo) {
  const tenant::ID t = freshPharmacy();
  const Batch b = made("A", 1, 2);
  ASSERT_TRUE(repo.Create(Context(), t, b, b.Day, quota(2)).ok());
  const time::Time later = kNow + std::chrono::minutes(5);

  // A refused change stores nothing and comes back unchanged.
  auto refused = repo.Update(Context(), t, b.Nr, [&](Batch x) -> Result<Batch> {
    // The note is altered before the weighing fails, so the comparison below would reveal a store
    // that saved a half-finished change. One weight for two packages is what triggers the count
    // mismatch.
    x.Notes = "changed";
    if (auto err = x.RecordWeighing({Milligrams(1)}, later)) return Fail(err);
    return x;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "batch.weight_count_mismatch");
  EXPECT_EQ(repo.Get(Context(), t, b.Nr).value().value(), b);

  auto weighed = repo.Update(Context(), t, b.Nr, [&](Batch x) -> Result<Batch> {
    if (auto err = x.RecordWeighing({Milligrams(5'001), Milligrams(4'998)}, later)) return Fail(err);
    return x;
  });
  ASSERT_TRUE(weighed) << weighed.error().Text();
  EXPECT_EQ(weighed->ActualWeights.value_or(std::vector<Milligrams>()).size(), 2U);
  // Update must return exactly what it stored, so a caller can use the result without reading the
  // batch again.
  EXPECT_EQ(repo.Get(Context(), t, b.Nr).value().value(), *weighed);

  // A change of the number is a fault.
  EXPECT_FALSE(repo.Update(Context(), t, b.Nr, [](Batch x) -> Result<Batch> {
    x.Nr = ParseNr("A-D09").value();
    return x;
  }));
  EXPECT_FALSE(repo.Get(Context(), t, ParseNr("A-D09").value()).value().has_value());

  const Nr unknown = ParseNr("NONE-D01").value();
  EXPECT_EQ(codeOf(repo.Update(Context(), t, unknown, [](Batch x) -> Result<Batch> { return x; }).error()),
            "batch.not_found");
  EXPECT_EQ(codeOf(repo.Delete(Context(), t, unknown)), "batch.not_found");
  EXPECT_TRUE(repo.Delete(Context(), t, b.Nr).ok());
  EXPECT_FALSE(repo.Get(Context(), t, b.Nr).value().has_value());
  // Deleting twice is not silently accepted: the second call reports the number as not found, just
  // like a number that never existed.
  EXPECT_EQ(codeOf(repo.Delete(Context(), t, b.Nr)), "batch.not_found");
}

using Case = void (*)(BatchRepository&);

// Runs one case function as a GoogleTest test. The factory is called inside TestBody, not at
// registration, so a store is set up only for tests that really run, and a null repository turns
// into a skip instead of a failure.
class ContractTest : public ::testing::Test {
 public:
  ContractTest(batchproduction::batchproductiontest::BatchFactory factory, Case body)
      : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    std::shared_ptr<BatchRepository> repo = factory_();
    if (!repo) GTEST_SKIP() << "no batch repository to test";
    body_(*repo);
  }

 private:
  batchproduction::batchproductiontest::BatchFactory factory_;
  Case body_;
};

// ---- Fulfilment ledger store ----

using batchproduction::batchproductiontest::FulfilmentStore;

FulfilmentKey keyOf(std::string_view number) { return NewFulfilmentKey(number).value(); }

// A batch of packages with sold of them sold.
Batch withStock(std::string_view charge, int packages, int sold) {
  Batch b = made(charge, 1, packages);
  b.SoldCount = sold;
  return b;
}

// Reads a batch through the fulfilment side, whose result is keyed by the number's text. A missing
// batch is recorded as a failure and replaced by a default one, so the case goes on to its own
// comparisons.
Batch readBack(FulfilmentRepository& repo, const tenant::ID& t, const Nr& nr) {
  auto got = repo.Batches(Context(), t, {nr});
  EXPECT_TRUE(got) << got.error().Text();
  if (!got || !got->contains(nr.String())) {
    ADD_FAILURE() << "batch " << nr.String() << " not stored";
    return Batch();
  }
  return got->at(nr.String());
}

// A failed read is recorded as a test failure and also answers false, so a false result alone does
// not hide an error.
bool markerStored(FulfilmentRepository& repo, const tenant::ID& t, const FulfilmentKey& key) {
  auto m = repo.Marker(Context(), t, key);
  EXPECT_TRUE(m) << m.error().Text();
  return m && m->has_value();
}

// Describes an order that is served, not declined: the last record member is the declined flag.
// The commit's second member stays empty.
FulfilmentCommit booking(const FulfilmentKey& key, time::Time at, std::vector<Allocation> allocations) {
  return FulfilmentCommit{FulfilmentRecord{key, at, std::move(allocations), false}, {}};
}

// A commit changes the sold counts and writes the order's marker together or does neither. Both
// batches start with 3 packages left: taking 3 from A succeeds and brings it to 10 sold, taking 4
// from B is refused and leaves B and the marker untouched.
void CommitBooksStockWithItsMarker(FulfilmentStore& s) {
  const tenant::ID t = freshPharmacy();
  const Batch a = withStock("A", 10, 7);
  const Batch b = withStock("B", 10, 7);
  ASSERT_TRUE(s.Put(t, a).ok());
  ASSERT_TRUE(s.Put(t, b).ok());
  // Kept in the zone it carries, offset included.
  const time::Time at = (kNow + std::chrono::hours(2)).WithOffset(3600);

  const FulfilmentCommit fits = booking(keyOf("4711"), at, {{a.Nr, 3}});
  ASSERT_TRUE(s.Repository->Commit(Context(), t, fits).ok());
  const Batch booked = readBack(*s.Repository, t, a.Nr);
  EXPECT_EQ(booked.SoldCount, 10);
  EXPECT_TRUE(booked.UpdatedAt.Identical(at)) << booked.UpdatedAt.String();
  auto marker = s.Repository->Marker(Context(), t, keyOf("4711"));
  ASSERT_TRUE(marker && marker->has_value());
  EXPECT_EQ(**marker, fits.Record);
  EXPECT_TRUE((*marker)->AppliedAt.Identical(at));

  const veltrano::Error refused = s.Repository->Commit(Context(), t, booking(keyOf("4712"), at, {{b.Nr, 4}}));
  const auto* e = errors::As<batchproduction::Error>(refused);
  ASSERT_NE(e, nullptr) << refused.Text();
  EXPECT_EQ(e->Code, "batch.stock_insufficient");
  EXPECT_EQ(e->Nr, b.Nr);
  EXPECT_EQ(e->Remaining, 3);
  EXPECT_FALSE(markerStored(*s.Repository, t, keyOf("4712")));
  EXPECT_EQ(readBack(*s.Repository, t, b.Nr), b);

  // More sold than packed leaves nothing to book.
  const Batch over = withStock("C", 2, 5);
  ASSERT_TRUE(s.Put(t, over).ok());
  const veltrano::Error none = s.Repository->Commit(Context(), t, booking(keyOf("4713"), at, {{over.Nr, 1}}));
  ASSERT_NE(errors::As<batchproduction::Error>(none), nullptr) << none.Text();
  // 2 packed minus 5 sold would be -3; the error must report 0 remaining, never a negative number.
  EXPECT_EQ(errors::As<batchproduction::Error>(none)->Remaining, 0);
}

// The first commit for a key is final, whether it serves or declines the order. Later commits for
// that key must answer with kErrFulfilmentApplied and change nothing, which makes it harmless to
// repeat a commit whose answer was lost.
void ASecondCommitForAKeyIsAlreadyApplied(FulfilmentStore& s) {
  const tenant::ID t = freshPharmacy();
  const Batch a = withStock("A", 10, 0);
  ASSERT_TRUE(s.Put(t, a).ok());

  // A declined order can never be served later ...
  const FulfilmentRecord decline{keyOf("D-1"), kNow, {}, true};
  ASSERT_TRUE(s.Repository->Commit(Context(), t, FulfilmentCommit{decline, {}}).ok());
  auto stored = s.Repository->Marker(Context(), t, keyOf("D-1"));
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_TRUE((*stored)->Declined);
  EXPECT_TRUE((*stored)->Allocations.empty());
  veltrano::Error again = s.Repository->Commit(Context(), t, booking(keyOf("D-1"), kNow, {{a.Nr, 1}}));
  EXPECT_TRUE(errors::Is(again, kErrFulfilmentApplied)) << again.Text();
  EXPECT_EQ(readBack(*s.Repository, t, a.Nr), a);

  // ... and a served one never booked twice nor declined.
  ASSERT_TRUE(s.Repository->Commit(Context(), t, booking(keyOf("B-1"), kNow, {{a.Nr, 2}})).ok());
  again = s.Repository->Commit(Context(), t, booking(keyOf("B-1"), kNow, {{a.Nr, 2}}));
  EXPECT_TRUE(errors::Is(again, kErrFulfilmentApplied)) << again.Text();
  again = s.Repository->Commit(Context(), t, FulfilmentCommit{FulfilmentRecord{keyOf("B-1"), kNow, {}, true}, {}});
  EXPECT_TRUE(errors::Is(again, kErrFulfilmentApplied)) << again.Text();
  // A sold count of 4 here would mean that the repeated booking had been applied as well.
  EXPECT_EQ(readBack(*s.Repository, t, a.Nr).SoldCount, 2);
}

// Allocations of one commit that name the same batch must add up. With 3 packages left, 2 fits by
// itself, but after the first 2 only 1 remains and the second 2 is refused; checking each against
// the stored count of 7 would wrongly accept both.
void ABatchNamedTwiceSeesTheFirstWrite(FulfilmentStore& s) {
  const tenant::ID t = freshPharmacy();
  const Batch a = withStock("A", 10, 7);
  ASSERT_TRUE(s.Put(t, a).ok());
  const veltrano::Error err = s.Repository->Commit(Context(), t, booking(keyOf("1"), kNow, {{a.Nr, 2}, {a.Nr, 2}}));
  EXPECT_EQ(CodeOf(err), "batch.stock_insufficient") << err.Text();
  EXPECT_FALSE(markerStored(*s.Repository, t, keyOf("1")));
  // The first allocation did fit, so a count of 9 would mean that it was kept although the commit
  // failed.
  EXPECT_EQ(readBack(*s.Repository, t, a.Nr).SoldCount, 7);

  ASSERT_TRUE(s.Repository->Commit(Context(), t, booking(keyOf("2"), kNow, {{a.Nr, 1}, {a.Nr, 2}})).ok());
  EXPECT_EQ(readBack(*s.Repository, t, a.Nr).SoldCount, 10);
}

// Lookups of several keys or numbers leave out what is unknown instead of failing, so callers must
// test for presence in the result. An empty key is treated as unknown when reading but is refused
// by Commit.
void ReadsAnswerOnlyWhatIsStored(FulfilmentStore& s) {
  const tenant::ID t = freshPharmacy();
  const Batch a = withStock("A", 10, 0);
  const Batch b = withStock("B", 10, 0);
  ASSERT_TRUE(s.Put(t, a).ok());
  ASSERT_TRUE(s.Put(t, b).ok());
  ASSERT_TRUE(s.Repository->Commit(Context(), t, booking(keyOf("1"), kNow, {{a.Nr, 1}, {b.Nr, 2}})).ok());

  auto markers = s.Repository->Markers(Context(), t, {keyOf("1"), keyOf("2"), FulfilmentKey()});
  ASSERT_TRUE(markers) << markers.error().Text();
  ASSERT_EQ(markers->size(), 1U);
  // The allocations must come back in the order in which they were committed, because vectors
  // compare element by element.
  EXPECT_EQ(markers->at(keyOf("1").String()).Allocations, (std::vector<Allocation>{{a.Nr, 1}, {b.Nr, 2}}));
  EXPECT_TRUE(s.Repository->Markers(Context(), t, {FulfilmentKey()}).value().empty());
  EXPECT_FALSE(markerStored(*s.Repository, t, FulfilmentKey()));
  EXPECT_FALSE(markerStored(*s.Repository, freshPharmacy(), keyOf("1")));

  auto batches = s.Repository->Batches(Context(), t, {a.Nr, ParseNr("NONE-D01").value()});
  ASSERT_TRUE(batches) << batches.error().Text();
  ASSERT_EQ(batches->size(), 1U);
  EXPECT_EQ(batches->at(a.Nr.String()).SoldCount, 1);

  const veltrano::Error noKey = s.Repository->Commit(Context(), t, booking(FulfilmentKey(), kNow, {{a.Nr, 1}}));
  EXPECT_EQ(codeOf(noKey), "batch.order_number_invalid") << noKey.Text();
  // A booking from a batch that is not stored fails as a whole.
  EXPECT_FALSE(
      s.Repository->Commit(Context(), t, booking(keyOf("3"), kNow, {{a.Nr, 1}, {ParseNr("NONE-D01").value(), 1}}))
          .ok());
  EXPECT_FALSE(markerStored(*s.Repository, t, keyOf("3")));
  // The count stays at 1 from the first booking: the allocation for A in the failed commit was
  // valid, yet it must be undone with the rest.
  EXPECT_EQ(readBack(*s.Repository, t, a.Nr).SoldCount, 1);
}

// Two bookings of 3 would both fit into the 10 packages, so stock cannot be what stops the second
// one. Only the marker can, and the count must end at 3, not 6.
void ConcurrentCommitsOfOneKeyBookOnce(FulfilmentStore& s) {
  const tenant::ID t = freshPharmacy();
  const Batch a = withStock("A", 10, 0);
  ASSERT_TRUE(s.Put(t, a).ok());
  veltrano::Error errs[2];
  {
    std::jthread first([&] { errs[0] = s.Repository->Commit(Context(), t, booking(keyOf("9"), kNow, {{a.Nr, 3}})); });
    std::jthread second([&] { errs[1] = s.Repository->Commit(Context(), t, booking(keyOf("9"), kNow, {{a.Nr, 3}})); });
  }
  EXPECT_NE(errs[0].ok(), errs[1].ok()) << errs[0].Text() << " / " << errs[1].Text();
  const veltrano::Error& lost = errs[0] ? errs[0] : errs[1];
  EXPECT_TRUE(errors::Is(lost, kErrFulfilmentApplied)) << lost.Text();
  EXPECT_EQ(readBack(*s.Repository, t, a.Nr).SoldCount, 3);
}

using FulfilmentCase = void (*)(FulfilmentStore&);

// The counterpart of ContractTest for the ledger cases. The store is a local value that lives
// until the case returns; cases use its Put to seed batches and its Repository for the behaviour
// under test.
class FulfilmentContractTest : public ::testing::Test {
 public:
  FulfilmentContractTest(batchproduction::batchproductiontest::FulfilmentFactory factory, FulfilmentCase body)
      : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    FulfilmentStore store = factory_();
    if (!store.Repository) GTEST_SKIP() << "no fulfilment store to test";
    body_(store);
  }

 private:
  batchproduction::batchproductiontest::FulfilmentFactory factory_;
  FulfilmentCase body_;
};

}  // namespace
}  // namespace veltrano::batchproductiontest_detail

namespace veltrano::batchproduction::batchproductiontest {

// Must be called before RUN_ALL_TESTS, as GoogleTest requires for tests registered at run time.
// Use a different prefix for each store so that their suites can be told apart in the results. A
// new case has to be added to this table, or it never runs.
void RegisterBatchContract(const std::string& prefix, const BatchFactory& factory) {
  using namespace batchproductiontest_detail;
  const std::pair<const char*, Case> cases[] = {
      {"CreateStoresAndRefusesATakenNumber", CreateStoresAndRefusesATakenNumber},
      {"CreateCountsTheDayAndAbortsOnTheCheck", CreateCountsTheDayAndAbortsOnTheCheck},
      {"ConcurrentCreatesKeepTheDailyLimit", ConcurrentCreatesKeepTheDailyLimit},
      {"SequencesNeverRepeat", SequencesNeverRepeat},
      {"ListNewestFirst", ListNewestFirst},
      {"UpdateAndDelete", UpdateAndDelete},
  };
  const std::string suite = prefix + "BatchContract";
  // The lambda copies the factory because it is called later, when the referenced argument may be
  // gone. GoogleTest takes ownership of the test object it returns and deletes it after the run.
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                            [factory, body]() -> ::testing::Test* { return new ContractTest(factory, body); });
  }
}

}  // namespace veltrano::batchproduction::batchproductiontest

namespace veltrano::batchproduction::batchproductiontest {

// Follows the same rules as RegisterBatchContract. The different suite ending allows both
// contracts to be registered under one prefix without mixing their cases.
void RegisterFulfilmentContract(const std::string& prefix, const FulfilmentFactory& factory) {
  using namespace batchproductiontest_detail;
  const std::pair<const char*, FulfilmentCase> cases[] = {
      {"CommitBooksStockWithItsMarker", CommitBooksStockWithItsMarker},
      {"ASecondCommitForAKeyIsAlreadyApplied", ASecondCommitForAKeyIsAlreadyApplied},
      {"ABatchNamedTwiceSeesTheFirstWrite", ABatchNamedTwiceSeesTheFirstWrite},
      {"ReadsAnswerOnlyWhatIsStored", ReadsAnswerOnlyWhatIsStored},
      {"ConcurrentCommitsOfOneKeyBookOnce", ConcurrentCommitsOfOneKeyBookOnce},
  };
  const std::string suite = prefix + "FulfilmentContract";
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(
        suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
        [factory, body]() -> ::testing::Test* { return new FulfilmentContractTest(factory, body); });
  }
}

}  // namespace veltrano::batchproduction::batchproductiontest
