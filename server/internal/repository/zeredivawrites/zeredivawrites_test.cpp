// Partner write jobs on the real store: the stored bytes, the open list kept in step, listings, and
// the queue's store contract.
#include "server/internal/repository/zeredivawrites/zeredivawrites.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/record.h"
#include "server/internal/domain/zeredivawrites/zeredivawritestest/contract.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::zeredivawrites {
namespace {

namespace fixture = store::postgres::fixture;
namespace storetest = store::storetest;
using json::RawMessage;
using queue::Job;
using queue::State;

// Padding to 20 digits makes text order equal number order: unpadded, 10 would sort before 2.
std::string IDAt(std::int64_t n) { return Sprintf("job:%020d:0123456789ab", n); }

// The state is left at its default, which is stored as "queued", so an inserted job joins the open
// list.
Job Queued(std::int64_t n, std::string subject = "1001") {
  Job j;
  j.ID = IDAt(n);
  j.Kind = queue::kOrderStatus;
  j.Subject = std::move(subject);
  j.Request = RawMessage(R"({"status":6})");
  j.AcceptedAt = time::Date(2026, 3, 1, 9, 0, 0);
  return j;
}

std::vector<std::string> IDsOf(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.ID);
  return ids;
}

// Opens a store and a repository on it for each test. The helpers and both pointers are public
// because the case bodies are lambdas that take the fixture by reference to this class, and a
// derived test class may not reach protected members through such a reference.
class ZeredivaWritesRepository : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base set-up may have skipped or failed; store_ then stays null, which is why TearDown
    // tests it before closing.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
    repo_ = New(store_);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

 public:
  // The stored document, as the store gives it back opened.
  store::Record Doc(const tenant::ID& t, std::string_view id) {
    // Reads past the repository, so a test sees the document itself and its version. A failed read
    // is recorded and gives an empty record, and the test goes on.
    auto doc = store_->Documents().Get(Context(), t, store::kZeredivaWrites, id);
    EXPECT_TRUE(doc) << id << ": " << doc.error().Text();
    return doc ? *doc : store::Record{};
  }
  // The returned job carries the stored version, so a case can change it and hand it straight to
  // MustSave.
  Job MustInsert(const tenant::ID& t, const Job& j) {
    auto got = repo_->Insert(Context(), t, j);
    EXPECT_TRUE(got) << j.ID << ": " << got.error().Text();
    return got ? *got : Job{};
  }
  Job MustSave(const tenant::ID& t, const Job& j) {
    auto got = repo_->Save(Context(), t, j);
    EXPECT_TRUE(got) << j.ID << ": " << got.error().Text();
    return got ? *got : Job{};
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Repository> repo_;
};

// Builds the exact payload expected of the open list, so comparisons also catch a change of order
// or spacing.
std::string Ids(std::initializer_list<std::int64_t> ns) {
  std::string out = R"({"ids":[)";
  // A last character of '[' means that no identifier has been added yet, so the first goes in
  // without a comma and the later ones with one.
  for (auto n : ns) out += (out.back() == '[' ? "\"" : ",\"") + IDAt(n) + "\"";
  return out + "]}";
}

// Runs each case on a tenant of its own, so document versions start at 1 and can be compared as
// plain numbers. The list's version serves as a counter of its writes: if it stands still, track
// left the list alone.
TEST_F(ZeredivaWritesRepository, KeepsTheOpenListInStep) {
  struct Case {
    std::string name;
    std::function<void(ZeredivaWritesRepository&, const tenant::ID&)> body;
  };
  const std::vector<Case> cases = {
      {"the first insert creates job and list",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         const Job got = r.MustInsert(t, Queued(20));
         EXPECT_EQ(got.Version, 1);
         // The job handed back must show the store's own update time, not one taken from the
         // caller's job.
         EXPECT_EQ(got.UpdatedAt, r.Doc(t, IDAt(20)).UpdatedAt);
         const store::Record list = r.Doc(t, "open");
         EXPECT_EQ(list.Version, 1);
         EXPECT_EQ(list.Payload, Ids({20}));
       }},
      {"an earlier job sorts first",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         r.MustInsert(t, Queued(20));
         // Inserted second but sorted first: the list follows the identifiers, not the order of
         // the calls.
         r.MustInsert(t, Queued(10));
         EXPECT_EQ(r.Doc(t, "open").Payload, Ids({10, 20}));
         auto pending = r.repo_->Pending(Context(), t);
         ASSERT_TRUE(pending) << pending.error().Text();
         EXPECT_EQ(IDsOf(*pending), (std::vector<std::string>{IDAt(10), IDAt(20)}));
       }},
      {"saves touch the list only when the job finishes",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         Job job = r.MustInsert(t, Queued(10));
         r.MustInsert(t, Queued(20));
         job.State = State::Running;
         job.Attempts = 1;
         job = r.MustSave(t, job);
         EXPECT_EQ(job.Version, 2);
         // The two inserts brought the list to version 2. Saving a job that is still open returns
         // before track, so no third write happens.
         EXPECT_EQ(r.Doc(t, "open").Version, 2) << "running: the list stays as it was";
         job.State = State::Done;
         job = r.MustSave(t, job);
         store::Record list = r.Doc(t, "open");
         // Finishing job 10 takes it off the list, which is the list's third write and leaves 20
         // alone on it.
         EXPECT_EQ(list.Version, 3);
         EXPECT_EQ(list.Payload, Ids({20}));
         // A further change to a finished job does go through track, which finds it unlisted and
         // writes nothing: the job moves to version 4, the list stays at 3.
         job.Simulated = true;
         job = r.MustSave(t, job);
         EXPECT_EQ(job.Version, 4);
         EXPECT_EQ(r.Doc(t, "open").Version, 3) << "done again: only the job changes";
         auto got = r.repo_->Get(Context(), t, job.ID);
         ASSERT_TRUE(got);
         EXPECT_EQ(*got, job);
       }},
      {"the list is empty, not absent, when the last job finishes",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         Job job = r.MustInsert(t, Queued(10));
         // Discarded counts as finished just as Done does, so this save must empty the list.
         job.State = State::Discarded;
         r.MustSave(t, job);
         EXPECT_EQ(r.Doc(t, "open").Payload, R"({"ids":[]})");
         Job done = Queued(5);
         done.State = State::Done;
         r.MustInsert(t, done);
         // One insert and one removal make version 2; the job inserted as done adds no third
         // write.
         EXPECT_EQ(r.Doc(t, "open").Version, 2) << "a job inserted done is never listed";
       }},
      {"an identifier without the prefix writes nothing",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         Job foreign = Queued(1);
         // This is the list document's own identifier. Let through, the job would be stored where
         // the list belongs.
         foreign.ID = "open";
         auto refused = r.repo_->Insert(Context(), t, foreign);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().Text(), R"(zeredivawrites: job identifier "open" lacks "job:")");
         // The refusal comes before the transaction, so not even an empty list may have been
         // created.
         auto absent = r.store_->Documents().Get(Context(), t, store::kZeredivaWrites, "open");
         EXPECT_TRUE(!absent && errors::Is(absent.error(), store::kErrNotFound));
         // Get answers these as unknown jobs without asking the store, the empty identifier
         // included.
         for (std::string_view id : {"open", "7", ""}) {
           auto got = r.repo_->Get(Context(), t, id);
           ASSERT_FALSE(got);
           EXPECT_EQ(got.error(), queue::kErrJobNotFound) << id;
         }
       }},
      {"the same identifier twice",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         r.MustInsert(t, Queued(10));
         // The other subject shows below which of the two jobs is stored.
         auto again = r.repo_->Insert(Context(), t, Queued(10, "2002"));
         ASSERT_FALSE(again);
         EXPECT_TRUE(errors::Is(again.error(), store::kErrAlreadyExists)) << again.error().Text();
         EXPECT_TRUE(again.error().Text().starts_with("zeredivawrites: write job " + IDAt(10) + ": "));
         EXPECT_EQ(r.repo_->Get(Context(), t, IDAt(10))->Subject, "1001");
         // The job's put fails before track is reached, so the list keeps the version of the first
         // insert.
         EXPECT_EQ(r.Doc(t, "open").Version, 1);
       }},
      {"saves without or at an old revision",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         Job job = r.MustInsert(t, Queued(10));
         Job unrevised = job;
         // Version 0 would mean a new document to write, so Save has to refuse it itself.
         unrevised.Version = 0;
         auto refused = r.repo_->Save(Context(), t, unrevised);
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().Text(), "zeredivawrites: save job " + IDAt(10) + " without a revision");
         // This copy stays at version 1 while the save below moves the stored job to version 2.
         Job stale = job;
         job.State = State::Running;
         r.MustSave(t, job);
         // Done is chosen on purpose: had the stale save gone through, it would also have taken
         // the job off the list.
         stale.State = State::Done;
         auto conflict = r.repo_->Save(Context(), t, stale);
         ASSERT_FALSE(conflict);
         EXPECT_TRUE(errors::Is(conflict.error(), store::kErrVersionConflict)) << conflict.error().Text();
         EXPECT_EQ(r.Doc(t, "open").Payload, Ids({10})) << "the failed save left the list alone";
         EXPECT_EQ(r.repo_->Get(Context(), t, IDAt(10))->State, State::Running);
       }},
      {"a listed job whose document is gone is passed over",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         for (std::int64_t n : {10, 20, 30}) r.MustInsert(t, Queued(n));
         // Delete gives an Error, so false means success. Going round the repository leaves
         // identifier 20 on the list without a document.
         ASSERT_FALSE(r.store_->Documents().Delete(Context(), t, store::kZeredivaWrites, IDAt(20)));
         auto pending = r.repo_->Pending(Context(), t);
         ASSERT_TRUE(pending) << pending.error().Text();
         EXPECT_EQ(IDsOf(*pending), (std::vector<std::string>{IDAt(10), IDAt(30)}));
       }},
      {"a damaged list or job is an error",
       [](ZeredivaWritesRepository& r, const tenant::ID& t) {
         r.MustInsert(t, Queued(10));
         // Expected version -1 overwrites the document whatever its version. The payload is valid
         // JSON but an array, so the failure comes from decoding the job.
         ASSERT_TRUE(
             r.store_->Documents().Put(Context(), t, store::kZeredivaWrites,
                                       {.ID = IDAt(10), .Payload = "[1]", .Indexes = {}, .ExpectedVersion = -1}));
         auto pending = r.repo_->Pending(Context(), t);
         ASSERT_FALSE(pending);
         EXPECT_TRUE(pending.error().Text().starts_with("zeredivawrites: decode job " + IDAt(10) + ": "));
         // The job stays damaged as well, yet the next error must name the list, since Pending
         // reads that first.
         ASSERT_TRUE(r.store_->Documents().Put(
             Context(), t, store::kZeredivaWrites,
             {.ID = "open", .Payload = R"({"ids":7})", .Indexes = {}, .ExpectedVersion = -1}));
         pending = r.repo_->Pending(Context(), t);
         ASSERT_FALSE(pending);
         EXPECT_TRUE(pending.error().Text().starts_with("zeredivawrites: read the open list: "));
         // The new job's put succeeds inside the transaction; then track cannot read the list, and
         // the whole insert has to be undone.
         auto insert = r.repo_->Insert(Context(), t, Queued(20));
         ASSERT_FALSE(insert);
         // The outer prefix comes from write and the inner one from readOpen, so the message shows
         // both the job and the real cause.
         EXPECT_TRUE(insert.error().Text().starts_with("zeredivawrites: write job " + IDAt(20) +
                                                       ": zeredivawrites: read the open list: "));
         auto absent = r.repo_->Get(Context(), t, IDAt(20));
         EXPECT_EQ(absent.error(), queue::kErrJobNotFound) << "the failed insert left no job";
       }},
  };
  for (const Case& c : cases) {
    // An ASSERT that fails inside a body returns from that lambda alone, so the remaining cases
    // still run; the trace names the case.
    SCOPED_TRACE(c.name);
    c.body(*this, FreshTenant());
  }
}

// Pins the stored payload byte for byte, once with nearly every member set and once with the bare
// minimum, then reads both back. Jobs already stored depend on this form, so a changed member
// name, order or omission rule shows up here.
TEST_F(ZeredivaWritesRepository, StoredBytes) {
  const tenant::ID t = FreshTenant();
  // 07:30:15 UTC shown two hours ahead is 09:30:15+02:00 in the payload, with all nine digits of
  // the fraction kept.
  const time::Time at = time::Date(2026, 3, 1, 7, 30, 15, 123456789).WithOffset(2 * 3600);
  const queue::Actor anna{"u-17", "Anna Weber", "dev-3", "ws-2", "Labor links", "1.8.0", "server"};
  Job full = Queued(1);
  full.Kind = queue::kPrescriptionStatus;
  full.Subject = "rx-4711";
  full.Request = RawMessage(R"({ "status" : "approved", "dose": 1.50, "note": "a<b" })");
  full.Base = RawMessage(R"({"status":"open"})");
  full.Expect = RawMessage(R"([1, 2.0, null, true])");
  full.Actor = anna;
  full.State = State::Failed;
  full.Attempts = 3;
  full.Problem = queue::Problem{"partner.rate_limited", RawMessage(R"({"retryAfter":30})"), at};
  // Flags that are false are left out of the payload, as the minimal job shows, so each has to be
  // true here to appear.
  full.Uncertain = full.Force = full.NeverSent = full.PersonChecked = full.Simulated = true;
  full.Requeues = 2;
  full.Result = RawMessage(R"({"partnerId":"p-9"})");
  full.AcceptedAt = at;
  full.StartedAt = at + std::chrono::seconds(1);
  // The fraction carries into the seconds: 123456789 + 877000000 = 1000456789 nanoseconds, so
  // 09:30:15 becomes 09:30:16.000456789.
  full.FinishedAt = at + std::chrono::nanoseconds(877000000);
  // With the other members empty, only userId and userName may appear in the payload.
  full.Resolver = queue::Actor{.UserID = "u-2",
                               .UserName = "Jonas Berg",
                               .DeviceID = "",
                               .WorkstationID = "",
                               .Workstation = "",
                               .ClientVersion = "",
                               .Source = ""};

  const std::string want_full =
      R"({"id":")" + IDAt(1) +
      R"(","kind":"prescription-status","subject":"rx-4711",)"
      R"("request":{"status":"approved","dose":1.50,"note":"a\u003cb"},"base":{"status":"open"},)"
      R"("expect":[1,2.0,null,true],)"
      R"("actor":{"userId":"u-17","userName":"Anna Weber","deviceId":"dev-3","workstationId":"ws-2",)"
      R"("workstation":"Labor links","clientVersion":"1.8.0","source":"server"},"state":"failed","attempts":3,)"
      R"("problem":{"code":"partner.rate_limited","params":{"retryAfter":30},"at":"2026-03-01T09:30:15.123456789+02:00"},)"
      R"("uncertain":true,"force":true,"neverSent":true,"requeues":2,"personChecked":true,)"
      R"("result":{"partnerId":"p-9"},"simulated":true,"acceptedAt":"2026-03-01T09:30:15.123456789+02:00",)"
      R"("startedAt":"2026-03-01T09:30:16.123456789+02:00","finishedAt":"2026-03-01T09:30:16.000456789+02:00",)"
      R"("resolver":{"userId":"u-2","userName":"Jonas Berg"}})";

  // Shows what is written even when unset: an empty actor object, zero attempts and the three zero
  // times as year 1. The problem, the flags, the resolver and the raw members disappear.
  Job minimal;
  minimal.ID = IDAt(2);
  minimal.Kind = queue::kInternalNote;
  minimal.Subject = "1002";
  const std::string want_minimal = R"({"id":")" + IDAt(2) +
                                   R"(","kind":"internal-note","subject":"1002","actor":{},"state":"queued",)"
                                   R"("attempts":0,"acceptedAt":"0001-01-01T00:00:00Z",)"
                                   R"("startedAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z"})";

  // The pairs hold copies, so the changes made to job below leave the originals alone.
  for (auto [job, want] : {std::pair{full, want_full}, std::pair{minimal, want_minimal}}) {
    SCOPED_TRACE(job.ID);
    const Job inserted = MustInsert(t, job);
    const store::Record doc = Doc(t, job.ID);
    EXPECT_EQ(doc.Payload, want);
    auto got = repo_->Get(Context(), t, job.ID);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Version, inserted.Version);
    // Raw members come back as stored, compact.
    for (RawMessage* raw : {&job.Request, &job.Base, &job.Expect, &job.Result})
      raw->text = *queue::CompactRaw(raw->text);
    // Neither value is in the payload; both come from the document, so the expected job takes them
    // from there before the comparison of the whole.
    job.Version = doc.Version;
    job.UpdatedAt = doc.UpdatedAt;
    EXPECT_EQ(*got, job);
    // Compared separately, so that a lost offset is noticed even if equality of times looks at the
    // instant alone.
    EXPECT_EQ(got->AcceptedAt.Offset(), job.AcceptedAt.Offset());
    // A zero time must come back as zero and not as an ordinary date in year 1.
    EXPECT_EQ(got->StartedAt.IsZero(), job.StartedAt.IsZero());
  }
  // The collection is sealed at rest.
  EXPECT_EQ(Admin("SELECT count(*) FROM documents WHERE tenant = '" + t.String() +
                  "' AND position(convert_to('rx-4711', 'UTF8') in payload) > 0"),
            "0");
}

// Stores 205 jobs, five more than kMaxRecent, so both the cap and the order can be seen. Half of
// them are finished and thus missing from the open list, which Recent must not depend on.
TEST_F(ZeredivaWritesRepository, RecentNewestFirstWithoutTheOpenList) {
  const tenant::ID t = FreshTenant();
  for (std::int64_t n = 1; n <= 205; ++n) {
    Job j = Queued(n);
    if (n % 2 == 0) j.State = State::Done;
    MustInsert(t, j);
  }
  // Both limits lie outside 1 to 200 and so count as 200.
  for (int limit : {0, 500}) {
    SCOPED_TRACE(limit);
    auto recent = repo_->Recent(Context(), t, limit);
    ASSERT_TRUE(recent) << recent.error().Text();
    ASSERT_EQ(recent->size(), 200U);
    // Counts down from the newest: index 0 is job 205 and index 199 is job 6.
    for (std::size_t i = 0; i < recent->size(); ++i) EXPECT_EQ((*recent)[i].ID, IDAt(205 - static_cast<int>(i)));
  }
  // The list document sits in the same collection and must neither appear among the two nor take
  // the place of one.
  auto few = repo_->Recent(Context(), t, 2);
  ASSERT_TRUE(few);
  EXPECT_EQ(IDsOf(*few), (std::vector<std::string>{IDAt(205), IDAt(204)}));
}

// Two repositories on stores of their own insert for one tenant at once, so both rewrite the same
// list document. An update lost between reading and putting the list would leave an identifier out
// of Pending.
TEST_F(ZeredivaWritesRepository, ParallelInsertsAllLandInTheOpenList) {
  const tenant::ID t = FreshTenant();
  auto other = New(OpenApp());
  constexpr int kEach = 6;
  // Each insert has a slot of its own: the first thread writes 0, 2 up to 10, the second 1, 3 up
  // to 11. No slot is shared, so no lock is needed.
  std::vector<Error> failures(2 * kEach);
  auto insert = [&](Repository& repo, int first) {
    for (int i = 0; i < kEach; ++i) {
      // The threads take odd and even numbers, so neighbours on the list come from different
      // writers.
      auto got = repo.Insert(Context(), t, Queued(first + 2 * i));
      if (!got) failures[first + 2 * i - 1] = got.error();
    }
  };
  {
    // A jthread joins when destroyed, so both threads have ended by the closing brace and the
    // failures can be read after it.
    std::jthread a(insert, std::ref(*repo_), 1);
    std::jthread b(insert, std::ref(*other), 2);
  }
  for (const Error& err : failures) EXPECT_FALSE(err) << err.Text();
  auto pending = repo_->Pending(Context(), t);
  ASSERT_TRUE(pending) << pending.error().Text();
  std::vector<std::string> want;
  for (int n = 1; n <= 2 * kEach; ++n) want.push_back(IDAt(n));
  // All twelve must be there in number order, whatever order the threads ran in.
  EXPECT_EQ(IDsOf(*pending), want);
}

// The queue's store contract, on a store of the migrated database.
class ContractStore final : public queue::Store {
 public:
  // The repository is built from store_, not from the moved parameter; this works because store_
  // is declared first and so is initialised first.
  explicit ContractStore(std::shared_ptr<store::Store> s) : store_(std::move(s)), repo_(New(store_)) {}
  // The wrapper closes the store it was given, so the store must not be used after the wrapper is
  // gone.
  ~ContractStore() override { (void)store_->Close(); }
  veltrano::Result<Job> Get(const Context& c, const tenant::ID& t, std::string_view id) override {
    return repo_->Get(c, t, id);
  }
  veltrano::Result<Job> Insert(const Context& c, const tenant::ID& t, const Job& j) override {
    return repo_->Insert(c, t, j);
  }
  veltrano::Result<std::vector<Job>> Pending(const Context& c, const tenant::ID& t) override {
    return repo_->Pending(c, t);
  }
  veltrano::Result<std::vector<Job>> Recent(const Context& c, const tenant::ID& t, int n) override {
    return repo_->Recent(c, t, n);
  }
  veltrano::Result<Job> Save(const Context& c, const tenant::ID& t, const Job& j) override {
    return repo_->Save(c, t, j);
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Repository> repo_;
};

// A null store is passed on as null, since building a repository on it would panic.
std::shared_ptr<queue::Store> ContractFactory() {
  auto s = fixture::OpenSharedApp();
  return s ? std::make_shared<ContractStore>(s) : nullptr;
}

// The comma expression ties the call to the variable's initialisation, so the contract is
// registered at program start and not from within a test. The value true merely gives the variable
// something to hold.
const bool kRegistered = (queue::zeredivawritestest::RegisterStoreContract("Postgres", ContractFactory), true);

}  // namespace
}  // namespace veltrano::repository::zeredivawrites
