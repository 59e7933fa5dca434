/*
 * Tests the range check, the stored policy and the ended sessions. The first cases need no store;
 * those on StoredPolicy run against the shared store and begin with its platform settings cleared,
 * so they can count document versions from zero.
 */
#include "server/internal/sessionpolicy/sessionpolicy.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::sessionpolicy {
namespace {

// Gives an empty text when no coded error is found, so a comparison with an expected code fails
// instead of reading through nothing.
std::string CodeOf(const Error& err) {
  auto ae = apperr::From(err);
  return ae ? ae->Code() : "";
}

TEST(Validate, WholeMinutesFromOneToOneHundredTwenty) {
  for (std::int64_t ok : {60, 120, 900, 7200}) EXPECT_FALSE(Validate(ok)) << ok;
  // 59 is below the minimum, 90 is in range but no whole minute, 7260 is whole minutes above the
  // maximum, and 7201 breaks both rules.
  for (std::int64_t bad : {59, 90, 7260, 0, -60, 7201}) {
    Error err = Validate(bad);
    ASSERT_TRUE(err) << bad;
    auto ae = apperr::From(err);
    ASSERT_TRUE(ae);
    EXPECT_EQ(ae->Code(), "validation.out_of_range");
    EXPECT_EQ(ae->Params().Map().at("min").AsInt(), 60);
    EXPECT_EQ(ae->Params().Map().at("max").AsInt(), 7200);
  }
}

TEST(Repository, WithoutAStoreIsUnavailable) {
  Repository repo(nullptr);
  EXPECT_EQ(CodeOf(repo.Load(Context()).error()), "internal.unavailable");
  EXPECT_EQ(CodeOf(repo.Save(Context(), 600)), "internal.unavailable");
  EXPECT_EQ(CodeOf(repo.Save(Context(), 61)), "validation.out_of_range") << "validation comes first";
}

// The platform documents are shared by every test of this binary: each test starts without them.
class StoredPolicy : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up may have skipped or failed, and then store_ cannot be relied on below.
    if (IsSkipped() || HasFatalFailure()) return;
    store::ListQuery q;
    q.Limit = 1000;
    auto page = store_->Documents().List(Context(), tenant::PlatformScope, store::kSettings, q);
    ASSERT_TRUE(page) << page.error().Text();
    for (const auto& r : page->Records)
      (void)store_->Documents().Delete(Context(), tenant::PlatformScope, store::kSettings, r.ID);
  }

  // Answers 0 when the document cannot be read, which matches the version that a first save
  // expects.
  std::int64_t StoredVersion() {
    auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kDocumentID);
    return doc ? doc->Version : 0;
  }
};

TEST_F(StoredPolicy, NeverSavedIsFifteenMinutes) {
  Repository repo(store_);
  auto got = repo.Load(Context());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, 900);
}

TEST_F(StoredPolicy, SaveThenLoad) {
  Repository repo(store_);
  ASSERT_FALSE(repo.Save(Context(), 1800));
  ASSERT_FALSE(repo.Save(Context(), 600));
  EXPECT_EQ(repo.Load(Context()).value_or(0), 600);
  // The first save creates version 1 and the second replaces it as version 2.
  EXPECT_EQ(StoredVersion(), 2);
  auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kDocumentID);
  ASSERT_TRUE(doc);
  // Compares the exact text, so renaming or reordering the fields in JsonFields fails here.
  EXPECT_EQ(doc->Payload, R"({"version":1,"idleTimeoutSeconds":600})");
}

TEST_F(StoredPolicy, ConcurrentSavesNeverBothWin) {
  // A second store lets the two repositories compete through separate handles instead of sharing
  // one.
  auto other = OpenApp();
  ASSERT_TRUE(other);
  Repository a(store_);
  Repository b(other);
  std::atomic<int> successes{0};
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    Error ea, eb;
    std::thread ta([&] { ea = a.Save(Context(), 600); });
    std::thread tb([&] { eb = b.Save(Context(), 1200); });
    ta.join();
    tb.join();
    // Both saves of a round may succeed when they happen to run one after the other. Only a save
    // that lost to the other may fail, and then with this code.
    for (const Error* e : {&ea, &eb}) {
      if (!*e) {
        ++successes;
      } else {
        EXPECT_EQ(CodeOf(*e), "internal.error") << e->Text();
      }
    }
  }
  (void)other->Close();
  auto got = a.Load(Context());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == 600 || *got == 1200) << *got;
  // Each successful save raises the version by one, so 11 successes must leave version 11. A save
  // that overwrote another unnoticed would break this equality.
  EXPECT_EQ(StoredVersion(), successes.load());
  // At least one of the two saves must get through in each of the 8 rounds, so the count lies
  // between 8 and 16.
  EXPECT_GE(successes.load(), kRounds) << "a save that ran alone must have succeeded";
}

TEST_F(StoredPolicy, DamagedDocumentIsUnavailableAndRepairable) {
  Repository repo(store_);
  // One payload for each kind of damage: another version, a value that Validate refuses, and text
  // that does not decode. Every round ends repaired, and Seed then damages the document again.
  for (const std::string payload :
       {R"({"version":2,"idleTimeoutSeconds":600})", R"({"version":1,"idleTimeoutSeconds":45})", "not json"}) {
    Seed(tenant::PlatformScope, store::kSettings, std::string(kDocumentID), payload);
    auto got = repo.Load(Context());
    ASSERT_FALSE(got) << payload;
    EXPECT_EQ(CodeOf(got.error()), "internal.unavailable") << payload;
    EXPECT_TRUE(errors::Is(got.error(), kErrDamaged)) << payload;
    ASSERT_FALSE(repo.Save(Context(), 600)) << payload;
    EXPECT_EQ(repo.Load(Context()).value_or(0), 600) << payload;
  }
}

TEST_F(StoredPolicy, EndedSessionsOutliveARestartUntilTheirTokensExpire) {
  time::Time now = time::Now();
  // The clock reads now by reference, so assigning to now later moves the time that ended sees.
  EndedSessions ended(store_, [&] { return now; });
  ASSERT_FALSE(ended.Record(Context(), "key-live", now.Add(std::chrono::hours(2))));
  ASSERT_FALSE(ended.Record(Context(), "key-old", now.Add(std::chrono::minutes(1))));
  // Shares the settings kind but lacks the prefix, so Load must pass over it.
  Seed(tenant::PlatformScope, store::kSettings, "unrelated", R"({"x":1})");

  // Five minutes on, key-old with its one minute has expired, while key-live with two hours has
  // not.
  now = now.Add(std::chrono::minutes(5));
  auto got = ended.Load(Context());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Key, "key-live");
  auto gone = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, "ended-session:key-old");
  EXPECT_TRUE(!gone && errors::Is(gone.error(), store::kErrNotFound)) << "the expired entry is deleted";

  // A new tracker restored from the store refuses the ended session.
  auto activity =
      auth::NewActivity({auth::WithEndedSessions(std::make_shared<EndedSessions>(store_, [&] { return now; })),
                         auth::WithActivityClock([&] { return now; })});
  ASSERT_TRUE(activity);
  // Restore must come before Seen, since the new tracker learns of the ended sessions from the
  // store.
  ASSERT_FALSE((*activity)->Restore(Context()));
  Error seen = (*activity)->Seen("key-live", now.Add(std::chrono::hours(1)), auth::ActivityKind::Foreground);
  EXPECT_EQ(CodeOf(seen), "auth.session_idle_timeout");
  // A key that was not recorded is still accepted, which shows that the refusal above comes from
  // the stored entry.
  EXPECT_FALSE((*activity)->Seen("key-other", now.Add(std::chrono::hours(1)), auth::ActivityKind::Foreground));
}

}  // namespace
}  // namespace veltrano::sessionpolicy
