// The protocol journal on the real store: the revision rule, mixed journals, the walk, the chain.
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/weighingtest/contract.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::weighing {
namespace {

namespace fixture = store::postgres::fixture;
namespace storetest = store::storetest;
using testing::InternalRelease;
using testing::ScaleRecord;

// Prefers the domain code, then the application code, and falls back to the plain text, so a
// failed comparison still prints something readable.
std::string CodeOf(const Error& err) {
  if (const auto* w = errors::As<domain::Error>(err)) return w->Code;
  auto app = apperr::From(err);
  return app ? app->Code() : err.Text();
}

class Journal : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // Without a store no repository is built, because its constructor panics on a null one.
    if (store_) repo_ = std::make_unique<Repository>(store_, log::Logger(std::make_shared<log::TextHandler>(logs_)));
  }
  // Bypasses Repository and its revision rule, so a test can plant payloads of other kinds or
  // damaged ones under a reference of its choice.
  void AppendRaw(std::string_view ref, std::string_view payload) {
    auto e = store_->Journal().Append(Context(), tenant_, ref, payload);
    ASSERT_TRUE(e) << e.error().Text();
  }

  // Declared before repo_, whose log handler writes into it: members are destroyed in reverse
  // order, so the stream outlives the repository.
  std::ostringstream logs_;
  std::unique_ptr<Repository> repo_;
};

// Takes one order through five accepted filings and three refusals. The history of exactly five
// entries at the end shows that a refused filing leaves nothing behind.
TEST_F(Journal, TheRevisionRule) {
  const auto order = ScaleRecord("R-1");
  auto first = repo_->Append(Context(), tenant_, order, false);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Revision, 1);

  // The second weighing differs from the filed one, so the mass of 10'000 in the refusal proves
  // that it reports the journal's value and not the one just offered.
  auto again = repo_->Append(Context(), tenant_, ScaleRecord("R-1", 9'000), false);
  ASSERT_FALSE(again);
  const auto* refused = errors::As<domain::Error>(again.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, domain::kCodeAlreadyRecorded);
  EXPECT_EQ(refused->Order, "R-1");
  EXPECT_EQ(refused->Measured, domain::Mass(10'000));
  EXPECT_EQ(refused->RecordedAt, order.RecordedAt);

  ASSERT_EQ(repo_->Append(Context(), tenant_, ScaleRecord("R-1", 9'500), true)->Revision, 2);
  ASSERT_EQ(repo_->Append(Context(), tenant_, ScaleRecord("R-1", 9'800), true)->Revision, 3);

  // A release signed for 2 while 3 was filed meanwhile.
  auto stale = ScaleRecord("R-1");
  stale.Revision = 2;
  stale.Release = InternalRelease("Dr. Weiß", time::Date(2026, 3, 3, 9, 0, 0));
  EXPECT_EQ(CodeOf(repo_->Append(Context(), tenant_, stale, true).error()), domain::kCodeReleaseChangedUnderSignature);
  // The message and its attributes are matched as one piece, so renaming or reordering an
  // attribute in appendIn breaks this check.
  EXPECT_NE(logs_.str().find("msg=\"weighing: release refused, the protocol was re-weighed while it was being signed\" "
                             "pharmacy=" +
                             tenant_.String() + " signedRevision=2 newestRevision=3"),
            std::string::npos)
      << logs_.str();

  auto signed3 = stale;
  // The same release now names the newest revision and is accepted. The record is filed as 4, one
  // above the revision that was signed.
  signed3.Revision = 3;
  auto released = repo_->Append(Context(), tenant_, signed3, true);
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(released->Revision, 4);

  auto second = signed3;
  // Revision 4 is the newest, so the stale signature rule cannot be what refuses this; only the
  // existing release can.
  second.Revision = 4;
  second.Release = InternalRelease("Dr. Roth", time::Date(2026, 3, 4));
  auto twice = repo_->Append(Context(), tenant_, second, true);
  ASSERT_FALSE(twice);
  refused = errors::As<domain::Error>(twice.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, domain::kCodeAlreadyReleased);
  // The refusal carries the time of the first signature, not that of the second attempt.
  EXPECT_EQ(refused->RecordedAt, time::Date(2026, 3, 3, 9, 0, 0));

  // A re-weighing over the release is a new unreleased revision.
  auto reweighed = repo_->Append(Context(), tenant_, ScaleRecord("R-1", 10'010), true);
  ASSERT_TRUE(reweighed);
  EXPECT_EQ(reweighed->Revision, 5);
  auto latest = repo_->Latest(Context(), tenant_, order.Order);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Revision, 5);
  EXPECT_TRUE(latest->Release.IsZero());
  auto history = repo_->History(Context(), tenant_, order.Order);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 5u);
  // History runs oldest first, so index 3 is revision 4. The release stays readable there although
  // revision 5 no longer carries one.
  EXPECT_EQ((*history)[3].Release.SignedBy, "Dr. Weiß");

  // Checks before anything is read.
  EXPECT_EQ(CodeOf(repo_->Latest(Context(), tenant_, domain::OrderNumber()).error()), "validation.required");
  // A missing order number is the user's validation error, while an empty tenant is reported as an
  // internal one.
  EXPECT_EQ(CodeOf(repo_->Latest(Context(), tenant::ID(), order.Order).error()), "internal.error");
  EXPECT_TRUE(repo_->Latest(Context(), tenant_, *domain::ParseOrderNumber("R-2")).error() ==
              domain::kErrNoProtocolRecord);
}

TEST_F(Journal, OrdersThatDifferOnlyInCaseStayApart) {
  ASSERT_TRUE(repo_->Append(Context(), tenant_, ScaleRecord("AB-1"), false));
  ASSERT_TRUE(repo_->Append(Context(), tenant_, ScaleRecord("AB-1"), true));
  const auto lower = *domain::ParseOrderNumber("ab-1");
  // The store may answer this lookup with AB-1; latestIn then has to find no exact match rather
  // than return the other order's record.
  EXPECT_TRUE(repo_->Latest(Context(), tenant_, lower).error() == domain::kErrNoProtocolRecord);
  auto first = repo_->Append(Context(), tenant_, ScaleRecord("ab-1"), false);
  ASSERT_TRUE(first) << first.error().Text();
  // AB-1 already stands at revision 2. Had its entry been taken for this order, the filing would
  // have been refused.
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(repo_->History(Context(), tenant_, lower)->size(), 1u);
  EXPECT_EQ(repo_->Latest(Context(), tenant_, *domain::ParseOrderNumber("AB-1"))->Revision, 2);
}

TEST_F(Journal, AMixedJournal) {
  ASSERT_TRUE(repo_->Append(Context(), tenant_, ScaleRecord("M-1"), false));
  ASSERT_TRUE(repo_->Append(Context(), tenant_, ScaleRecord("M-2"), false));
  AppendRaw("zerediva-write:job-1", R"({"kind":"zerediva-write"})");
  AppendRaw("weighing-capture:00112233445566778899aabbccddeeff", R"({"kind":"weighing-capture","version":1})");
  // Appended last and under the order's own reference, so the head's sequence number read next is
  // the one the error text must name.
  AppendRaw("M-2", R"({"kind":"print-attempt","order":"M-2"})");
  auto head = store_->Journal().Head(Context(), tenant_);
  ASSERT_TRUE(head);
  const std::string cause = "weighing repository: journal entry " + std::to_string(head->Seq) +
                            " carries the reference of order M-2 but is not a weighing record of it";
  const auto m2 = *domain::ParseOrderNumber("M-2");
  // Both reads by order must fail with the same cause, although an intact weighing of M-2 lies
  // beneath the print attempt.
  for (const Error& err :
       {repo_->Latest(Context(), tenant_, m2).error(), repo_->History(Context(), tenant_, m2).error()}) {
    auto app = apperr::From(err);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Code(), "internal.error");
    EXPECT_EQ(app->Cause().Text(), cause);
  }
  // The walk passes over the print attempt that the reads by order refuse, so M-2 is still listed,
  // and listed first.
  auto listed = repo_->List(Context(), tenant_, 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Order.String(), "M-2");
  EXPECT_EQ(repo_->List(Context(), tenant_, 1)->size(), 1u);
  EXPECT_EQ(repo_->History(Context(), tenant_, *domain::ParseOrderNumber("M-1"))->size(), 1u);

  // An entry under another reference text, answered by the lookup, is passed over.
  auto foreign = std::make_shared<storetest::HookStore>(store_, [](const storetest::Call& call) {
    storetest::Action a;
    // Only this one operation gets a made-up answer; for the others the hook returns an action
    // with nothing set.
    if (call.op == "ReadByRef") {
      store::JournalEntry odd;
      odd.Seq = 999;
      odd.Ref = "m-1";
      // This payload would be an error if it were looked at, so the empty history shows that the
      // reference is compared before the kind.
      odd.Payload = R"({"kind":"print-attempt"})";
      a.journal = std::vector<store::JournalEntry>{odd};
    }
    return a;
  });
  Repository hooked(foreign);
  auto none = hooked.History(Context(), tenant_, *domain::ParseOrderNumber("M-1"));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  const auto other = FreshTenant();
  ASSERT_TRUE(store_->Journal().Append(Context(), other, "zerediva-write:1", R"({"kind":"zerediva-write"})"));
  // Entries of other kinds yield no records, so a journal holding nothing else lists as empty
  // without an error.
  EXPECT_TRUE(repo_->List(Context(), other, 1)->empty());

  auto chain = repo_->VerifyProtocolChain(Context(), tenant_);
  ASSERT_TRUE(chain) << chain.error().Text();
  EXPECT_EQ(chain->BrokenAt, 0u);
  // Two weighings and three raw entries: the chain runs over the whole journal, whatever the kind
  // of entry.
  EXPECT_EQ(chain->Entries, 5u);
  // The head is compared as lower-case hex, two digits for each of 32 bytes.
  EXPECT_EQ(chain->Head.size(), 64u);
  EXPECT_EQ(chain->Head.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Journal, TheWalkReadsPagesNewestFirst) {
  // 450 entries: weighings and other kinds mixed.
  for (int i = 1; i <= 450; ++i) {
    // Every third entry is of another kind, 150 of 450, which leaves 300 weighings. Entry 450 is
    // one of them, so the first record visited is W-449.
    if (i % 3 == 0) {
      AppendRaw("zerediva-write:" + std::to_string(i), R"({"kind":"zerediva-write"})");
    } else {
      auto r = ScaleRecord("W-" + std::to_string(i));
      // The revision is set by hand because the payload is encoded directly, without appendIn to
      // assign it.
      r.Revision = 1;
      AppendRaw(r.Order.String(), *detail::encodeRecord(r));
    }
  }
  int reads = 0;
  auto counted = std::make_shared<storetest::HookStore>(store_, [&](const storetest::Call& call) {
    if (call.op == "Read") ++reads;
    return storetest::Action{};
  });
  std::vector<std::string> seen;
  Error err = detail::eachRecordNewestFirst(Context(), *counted, tenant_, [&](const domain::Record& r) -> Result<bool> {
    seen.push_back(r.Order.String());
    return true;
  });
  ASSERT_FALSE(err) << err.Text();
  // At 200 entries a page, 450 entries take three reads; the skipped kinds count towards a page as
  // well.
  EXPECT_EQ(reads, 3);
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.front(), "W-449");
  EXPECT_EQ(seen.back(), "W-1");

  reads = 0;
  seen.clear();
  err = detail::eachRecordNewestFirst(Context(), *counted, tenant_, [&](const domain::Record& r) -> Result<bool> {
    seen.push_back(r.Order.String());
    // Answers false at the second record. Both lie in the newest page, so no further page may be
    // read.
    return seen.size() < 2;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"W-449", "W-448"}));

  // An empty journal visits nothing; a damaged weighing entry ends the walk.
  EXPECT_FALSE(detail::eachRecordNewestFirst(Context(), *store_, FreshTenant(),
                                             [](const domain::Record&) -> Result<bool> { return true; }));
  // The payload claims the weighing kind but cannot be decoded, which is an error and not a skip.
  // As the newest entry it is the first one met.
  AppendRaw("W-999", R"({"kind":"weighing","orderNumber":""})");
  EXPECT_TRUE(detail::eachRecordNewestFirst(Context(), *store_, tenant_,
                                            [](const domain::Record&) -> Result<bool> { return true; }));
}

TEST_F(Journal, ConcurrentFilingsOfOneOrder) {
  std::atomic<int> filed = 0;
  std::atomic<int> refused = 0;
  {
    // The jthreads join when this block closes, so the counters are read only after both filings
    // have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        // Both threads file without replace, so whichever comes second must see the first one's
        // entry and be refused.
        auto r = repo_->Append(Context(), tenant_, ScaleRecord("C-1"), false);
        if (r) {
          ++filed;
        } else if (CodeOf(r.error()) == domain::kCodeAlreadyRecorded) {
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(filed, 1);
  EXPECT_EQ(refused, 1);

  // Each thread writes only its own slot, so the vector needs no lock. A failed filing leaves -1,
  // which would sort to the front.
  std::vector<int> revisions(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto r = repo_->Append(Context(), tenant_, ScaleRecord("C-1"), true);
        revisions[i] = r ? r->Revision : -1;
      });
    }
  }
  std::sort(revisions.begin(), revisions.end());
  // Which thread gets which number is open, hence the sort. After revision 1, four replacements
  // must take 2 to 5 with no number used twice.
  EXPECT_EQ(revisions, (std::vector<int>{2, 3, 4, 5}));
}

// The weighing service's contract, against this repository on the real store.
const bool kRegistered = [] {
  // Initialising this constant runs the registration, so the contract suites exist without a call
  // from main.
  auto factory = []() -> std::shared_ptr<domain::ProtocolRepository> {
    auto s = fixture::OpenSharedApp();
    if (!s) return nullptr;
    auto repo = std::make_shared<Repository>(s);
    // The deleter closes the store instead of deleting the repository. Its captured repo keeps the
    // object alive until the deleter itself is destroyed.
    return std::shared_ptr<domain::ProtocolRepository>(repo.get(), [repo, s](auto*) { (void)s->Close(); });
  };
  domain::weighingtest::RegisterProtocolContract("Postgres", factory);
  domain::weighingtest::RegisterCaptureContract("Postgres", factory);
  return true;
}();

}  // namespace
}  // namespace veltrano::repository::weighing
