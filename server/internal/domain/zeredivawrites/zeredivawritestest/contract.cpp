/*
 * Checks that a Store keeps the rules the write queue relies on, whichever store a factory makes.
 * RegisterStoreContract registers one ContractTest for each case function; at run time that test
 * makes a store and hands it to its case. The cases build jobs with queued and everyMember, write
 * them through the store, and compare what comes back using expectStored and idsOf. They clean
 * nothing up: each starts from a tenant made by freshPharmacy, so jobs left by another case don't
 * show in its lists.
 */
#include "server/internal/domain/zeredivawrites/zeredivawritestest/contract.h"

#include <atomic>
#include <ostream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"

namespace veltrano::zeredivawrites {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Job's namespace. A job
// that can't be marshalled prints its error text in angle brackets, so a failure message still
// appears.
void PrintTo(const Job& job, std::ostream* os) {
  auto text = MarshalJob(job);
  *os << (text ? *text : "<" + text.error().Text() + ">") << " version=" << job.Version
      << " updatedAt=" << job.UpdatedAt.String();
}

}  // namespace veltrano::zeredivawrites

namespace veltrano::zeredivawritestest_detail {
namespace {

using namespace veltrano::zeredivawrites;
using json::RawMessage;

// The process id keeps apart test processes running at once on a machine, and the atomic counter
// keeps apart calls within one process: process 812 gets contract-812-1, then contract-812-2.
tenant::ID freshPharmacy() {
  static std::atomic<int> counter{0};
  return tenant::MustParse(Sprintf("contract-%d-%d", static_cast<int>(::getpid()), ++counter));
}

// Zero padding to 20 digits makes text order equal numeric order, which the ordering cases rely
// on. Unpadded, 10 would sort before 5.
std::string idAt(std::int64_t n) { return Sprintf("job:%020d:a1b2c3d4e5f6", n); }

// The fraction goes down to the nanosecond, so a store that cuts times to microseconds fails the
// comparison.
const time::Time kAt = time::Date(2026, 3, 1, 9, 30, 15, 123456789);

Actor person(const std::string& name) { return Actor{"u-17", name, "dev-3", "ws-2", "Labor links", "1.8.0", "server"}; }

// State keeps its default, which the Pending case expects to count as open, and Version stays
// unset because the store assigns it.
Job queued(std::int64_t n, const Kind& kind = kOrderStatus, const std::string& subject = "1001") {
  Job j;
  j.ID = idAt(n);
  j.Kind = kind;
  j.Subject = subject;
  j.Request = RawMessage(R"({"status":"shipped"})");
  j.AcceptedAt = kAt;
  return j;
}

// Every member set, raw members in the form the queue writes them (compact, HTML-safe).
Job everyMember(std::int64_t n) {
  Job j = queued(n, kPrescriptionStatus, "rx-4711");
  // In a raw string literal the escapes remain as backslash text, so a store that rewrites them as
  // plain characters changes these bytes.
  j.Request = RawMessage(R"({"status":"approved","note":"a\u003cb \u0026 c"})");
  j.Base = RawMessage(R"({"status":"open"})");
  j.Expect = RawMessage(R"({"status":"approved","items":[1,2.5,"x"]})");
  j.Actor = person("Anna Weber");
  j.State = State::Failed;
  j.Attempts = 3;
  j.Problem = Problem{"partner.rate_limited", RawMessage(R"({"retryAfter":30})"), kAt + std::chrono::seconds(2)};
  j.Uncertain = true;
  j.Force = true;
  j.NeverSent = true;
  j.Requeues = 2;
  j.PersonChecked = true;
  j.Result = RawMessage(R"({"partnerId":"p-9"})");
  j.Simulated = true;
  j.StartedAt = kAt + std::chrono::milliseconds(1500);
  // This gives 09:30:15.123457788, earlier than StartedAt at 09:30:16.623456789. The times only
  // have to survive storage, not form a plausible sequence.
  j.FinishedAt = kAt + std::chrono::nanoseconds(999);
  j.Resolver = person("Jonas Berg");
  return j;
}

// want, with the store's own members taken from got.
void expectStored(const Job& got, Job want) {
  // These two checks must come before the copies below; once want has taken both values from got,
  // the final comparison can't catch a bad one.
  EXPECT_GT(got.Version, 0);
  EXPECT_FALSE(got.UpdatedAt.IsZero());
  want.Version = got.Version;
  want.UpdatedAt = got.UpdatedAt;
  EXPECT_EQ(got, want);
}

std::vector<std::string> idsOf(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.ID);
  return ids;
}

void RoundTripKeepsEveryMember(Store& store) {
  const tenant::ID t = freshPharmacy();
  const Job want = everyMember(1);
  auto inserted = store.Insert(Context(), t, want);
  ASSERT_TRUE(inserted) << inserted.error().Text();
  expectStored(*inserted, want);
  auto got = store.Get(Context(), t, want.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *inserted);
  // Checked on the text itself, so the escapes in Request must come back exactly as written,
  // however Job compares its raw members.
  EXPECT_EQ(got->Request.text, want.Request.text) << "raw members keep their bytes";

  // A fresh job leaves its optional members empty and reads back so.
  const Job fresh = queued(2);
  auto plain = store.Insert(Context(), t, fresh);
  ASSERT_TRUE(plain) << plain.error().Text();
  expectStored(*plain, fresh);
  EXPECT_FALSE(plain->Problem.has_value());
  EXPECT_FALSE(plain->Resolver.has_value());
  EXPECT_TRUE(plain->StartedAt.IsZero());
}

void InsertRefusesTakenAndForeignIdentifiers(Store& store) {
  const tenant::ID t = freshPharmacy();
  auto first = store.Insert(Context(), t, queued(1));
  ASSERT_TRUE(first) << first.error().Text();

  Job again = queued(1);
  // A different subject makes an overwrite visible: if the insert replaced the record, the Get
  // below would return 2002.
  again.Subject = "2002";
  EXPECT_FALSE(store.Insert(Context(), t, again)) << "the identifier exists";
  auto got = store.Get(Context(), t, again.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *first) << "a refused insert changes nothing";

  Job foreign = queued(2);
  foreign.ID = "open";
  auto refused = store.Insert(Context(), t, foreign);
  ASSERT_FALSE(refused);
  // The wording is compared in full, so each store under this contract must produce the same
  // message.
  EXPECT_EQ(refused.error().Text(), R"(zeredivawrites: job identifier "open" lacks "job:")");
}

void SaveOnlyAtTheStoredRevision(Store& store) {
  const tenant::ID t = freshPharmacy();
  auto inserted = store.Insert(Context(), t, queued(1));
  ASSERT_TRUE(inserted) << inserted.error().Text();

  Job unrevised = *inserted;
  unrevised.Version = 0;
  auto refused = store.Save(Context(), t, unrevised);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "zeredivawrites: save job " + unrevised.ID + " without a revision");

  Job running = *inserted;
  running.State = State::Running;
  running.Attempts = 1;
  running.StartedAt = kAt + std::chrono::seconds(5);
  auto saved = store.Save(Context(), t, running);
  ASSERT_TRUE(saved) << saved.error().Text();
  // Only growth is required, not a step of one, so a store may number its revisions its own way.
  EXPECT_GT(saved->Version, inserted->Version);
  // Equal times are accepted, because two quick writes can fall on the same clock reading.
  EXPECT_FALSE(saved->UpdatedAt.Before(inserted->UpdatedAt));
  expectStored(*saved, running);

  // This copy still carries the revision from the insert, which the save above has replaced.
  Job stale = *inserted;
  stale.State = State::Discarded;
  EXPECT_FALSE(store.Save(Context(), t, stale)) << "written at an older revision";
  auto got = store.Get(Context(), t, running.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *saved);

  Job missing = queued(9);
  // A positive revision gets past the check for a missing one, so the refusal has to come from the
  // absent record.
  missing.Version = 1;
  EXPECT_FALSE(store.Save(Context(), t, missing)) << "nothing stored under that identifier";
}

void PendingListsOpenJobsInIdentifierOrder(Store& store) {
  const tenant::ID t = freshPharmacy();
  auto empty = store.Pending(Context(), t);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // Inserted out of order, so a store that lists by insertion fails the comparison below.
  for (std::int64_t n : {30, 10, 20, 40}) ASSERT_TRUE(store.Insert(Context(), t, queued(n)));
  // Identifier 5 sorts before all the others, so a finished job wrongly listed would appear first.
  Job done = queued(5);
  done.State = State::Done;
  ASSERT_TRUE(store.Insert(Context(), t, done)) << "a job stored done is never open";

  auto open = store.Pending(Context(), t);
  ASSERT_TRUE(open);
  EXPECT_EQ(idsOf(*open), (std::vector<std::string>{idAt(10), idAt(20), idAt(30), idAt(40)}));

  // Held and running jobs stay open; done and discarded ones leave the list.
  const std::pair<std::int64_t, State> changes[] = {
      {10, State::Done}, {20, State::Failed}, {30, State::Discarded}, {40, State::Running}};
  for (const auto& [n, state] : changes) {
    // Save needs the current revision, so each change starts from a fresh read.
    auto job = store.Get(Context(), t, idAt(n));
    ASSERT_TRUE(job);
    job->State = state;
    ASSERT_TRUE(store.Save(Context(), t, *job));
  }
  open = store.Pending(Context(), t);
  ASSERT_TRUE(open);
  EXPECT_EQ(idsOf(*open), (std::vector<std::string>{idAt(20), idAt(40)}));
  EXPECT_EQ((*open)[0].State, State::Failed);
  EXPECT_EQ((*open)[1].State, State::Running);
}

void GetOfAnUnknownJob(Store& store) {
  const tenant::ID t = freshPharmacy();
  ASSERT_TRUE(store.Insert(Context(), t, queued(1)));
  // A well-formed but absent identifier, one without the prefix and an empty one must all give
  // kErrJobNotFound, so callers need only one test for absence.
  for (const std::string& id : {idAt(2), std::string("open"), std::string()}) {
    auto got = store.Get(Context(), t, id);
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(errors::Is(got.error(), kErrJobNotFound)) << id << ": " << got.error().Text();
  }
}

void RecentNewestFirstWithinTheLimit(Store& store) {
  const tenant::ID t = freshPharmacy();
  // Five jobs more than the cap of 200, so a full list runs from 205 down to 6 and leaves out 1 to
  // 5.
  for (std::int64_t n = 1; n <= 205; ++n) {
    Job j = queued(n, kOrderStatus, Sprintf("%d", 1000 + n));
    // Job 204 is divisible by three and so finished; a store that hid finished jobs would answer
    // 205, 203, 202 below.
    if (n % 3 == 0) j.State = State::Done;
    ASSERT_TRUE(store.Insert(Context(), t, j)) << n;
  }
  auto three = store.Recent(Context(), t, 3);
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(idsOf(*three), (std::vector<std::string>{idAt(205), idAt(204), idAt(203)}))
      << "open and finished jobs alike";
  // Values below 1 and above 200 both fall back to the cap; none is an error or gives an empty
  // list.
  for (int limit : {0, -1, 201, 1000}) {
    auto all = store.Recent(Context(), t, limit);
    ASSERT_TRUE(all) << limit;
    ASSERT_EQ(all->size(), 200U) << "limit " << limit << " counts as 200";
    EXPECT_EQ(all->front().ID, idAt(205));
    EXPECT_EQ(all->back().ID, idAt(6));
  }
  auto fresh = store.Recent(Context(), freshPharmacy(), 10);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
}

void PharmaciesApart(Store& store) {
  const tenant::ID a = freshPharmacy();
  const tenant::ID b = freshPharmacy();
  auto inA = store.Insert(Context(), a, queued(1));
  ASSERT_TRUE(inA);
  // A store keyed by identifier alone would refuse this insert or overwrite the job of the first
  // tenant.
  auto inB = store.Insert(Context(), b, queued(1, kInternalNote, "2002"));
  ASSERT_TRUE(inB) << "the same identifier in another pharmacy";
  EXPECT_EQ(store.Get(Context(), a, idAt(1))->Subject, "1001");
  EXPECT_EQ(store.Get(Context(), b, idAt(1))->Subject, "2002");
  // Only the first tenant gets a second job, so the counts of one and the failed Get below show
  // that it doesn't leak into the other.
  ASSERT_TRUE(store.Insert(Context(), a, queued(2)));
  EXPECT_EQ(store.Pending(Context(), b)->size(), 1U);
  EXPECT_EQ(store.Recent(Context(), b, 10)->size(), 1U);
  EXPECT_FALSE(store.Get(Context(), b, idAt(2)));
}

using Case = void (*)(Store&);

class ContractTest : public ::testing::Test {
 public:
  ContractTest(zeredivawritestest::StoreFactory factory, Case body) : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    std::shared_ptr<Store> store = factory_();
    // GTEST_SKIP returns from TestBody, so a case never receives a null store. The shared pointer
    // keeps the store alive until the case returns.
    if (!store) GTEST_SKIP() << "no store to test";
    body_(*store);
  }

 private:
  zeredivawritestest::StoreFactory factory_;
  Case body_;
};

}  // namespace
}  // namespace veltrano::zeredivawritestest_detail

namespace veltrano::zeredivawrites::zeredivawritestest {

// The name is built by plain joining, so prefix "Memory" gives the suite "MemoryStoreContract". A
// new case must be added to the table below or it never runs.
void RegisterStoreContract(const std::string& prefix, const StoreFactory& factory) {
  using namespace zeredivawritestest_detail;
  const std::pair<const char*, Case> cases[] = {
      {"RoundTripKeepsEveryMember", RoundTripKeepsEveryMember},
      {"InsertRefusesTakenAndForeignIdentifiers", InsertRefusesTakenAndForeignIdentifiers},
      {"SaveOnlyAtTheStoredRevision", SaveOnlyAtTheStoredRevision},
      {"PendingListsOpenJobsInIdentifierOrder", PendingListsOpenJobsInIdentifierOrder},
      {"GetOfAnUnknownJob", GetOfAnUnknownJob},
      {"RecentNewestFirstWithinTheLimit", RecentNewestFirstWithinTheLimit},
      {"PharmaciesApart", PharmaciesApart},
  };
  const std::string suite = prefix + "StoreContract";
  // The lambda copies factory, because GoogleTest calls it long after this function and the
  // caller's argument are gone.
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                            [factory, body]() -> ::testing::Test* { return new ContractTest(factory, body); });
  }
}

}  // namespace veltrano::zeredivawrites::zeredivawritestest
