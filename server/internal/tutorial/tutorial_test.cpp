/*
 * Tests tutorial progress against a migrated Postgres store, apart from one check that New refuses
 * a null store. The fixture opens the store, builds one Progress on it and gives the test a
 * pharmacy of its own. Some tests also read the stored document directly, because its Version
 * shows whether a call wrote anything, which the returned State cannot show. The last test runs
 * completions in parallel threads.
 */
#include "server/internal/tutorial/tutorial.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::tutorial {
namespace {

namespace fixture = store::postgres::fixture;

TEST(Progress, NeedsAStore) { EXPECT_EQ(New(nullptr).error(), kErrStoreRequired); }

class ProgressOnPostgres : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // MigratedTest may have skipped or failed already; returning here leaves st_ null, which
    // TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = OpenApp();
    ASSERT_TRUE(st_);
    progress_ = New(st_).value();
  }
  void TearDown() override {
    if (st_) (void)st_->Close();
  }
  // Answers -1 on an error, a value outside the accepted versions, so a failed call cannot pass
  // for an expected result.
  std::int64_t Completed(std::string_view account, std::int64_t version) {
    auto got = progress_->Complete(Context(), pharmacy_, account, version);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->CompletedVersion : -1;
  }

  std::shared_ptr<store::postgres::Store> st_;
  std::shared_ptr<Progress> progress_;
  const tenant::ID pharmacy_ = FreshTenant();
};

TEST_F(ProgressOnPostgres, CompletedVersionNeverGoesBackwards) {
  EXPECT_EQ(progress_->Read(Context(), pharmacy_, "anna")->CompletedVersion, 0);
  EXPECT_EQ(Completed("anna", 2), 2);
  EXPECT_EQ(Completed("anna", 5), 5);
  auto before = st_->Documents().Get(Context(), pharmacy_, store::kTutorialProgress, "anna");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Payload, R"({"completedVersion":5})");
  // 2 is below the stored 5 and the next call equals it, so both answer 5 without a write.
  EXPECT_EQ(Completed("anna", 2), 5);
  EXPECT_EQ(Completed("anna", 5), 5);
  auto after = st_->Documents().Get(Context(), pharmacy_, store::kTutorialProgress, "anna");
  EXPECT_EQ(after->Version, before->Version) << "nothing written";
  EXPECT_EQ(progress_->Read(Context(), pharmacy_, "anna")->CompletedVersion, 5);
  EXPECT_EQ(progress_->Read(Context(), FreshTenant(), "anna")->CompletedVersion, 0);
  EXPECT_EQ(cipher_->seals.load(), 0) << "a plain collection";
}

TEST_F(ProgressOnPostgres, RefusesBadVersionsAndAccounts) {
  // 0 and 1001 are the nearest values outside 1 to 1000; the largest accepted one, 1000, follows
  // the loop.
  for (std::int64_t version : {0, -1, 1001}) {
    auto got = progress_->Complete(Context(), pharmacy_, "anna", version);
    ASSERT_FALSE(got) << version;
    EXPECT_TRUE(apperr::HasCode(got.error(), "request.invalid_parameter")) << version;
  }
  EXPECT_EQ(Completed("anna", 1000), 1000);
  // An account of 128 characters is accepted; the loop below shows 129 and a blank name refused by
  // both methods.
  EXPECT_EQ(Completed(std::string(128, 'a'), 1), 1);
  for (const std::string& account : {std::string(129, 'a'), std::string(" \t ")}) {
    EXPECT_TRUE(apperr::HasCode(progress_->Read(Context(), pharmacy_, account).error(), "request.invalid_parameter"));
    EXPECT_TRUE(
        apperr::HasCode(progress_->Complete(Context(), pharmacy_, account, 1).error(), "request.invalid_parameter"));
  }

  // Written straight to the collection, since Complete stores a number and could not produce this
  // text value.
  auto r = st_->Documents().Put(Context(), pharmacy_, store::kTutorialProgress,
                                store::PutRequest{"broken", R"({"completedVersion":"three"})", {}, -1});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(apperr::HasCode(progress_->Read(Context(), pharmacy_, "broken").error(), "internal.error"));
  auto failed = progress_->Complete(Context(), pharmacy_, "broken", 4);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "internal.error")) << "undone, nothing written";
  EXPECT_EQ(st_->Documents().Get(Context(), pharmacy_, store::kTutorialProgress, "broken")->Version, r->Version);
}

TEST_F(ProgressOnPostgres, RacingCompletionsKeepTheHighest) {
  std::vector<std::future<Result<State>>> racers;
  for (std::int64_t v : {3, 7, 5, 6}) {
    racers.push_back(
        std::async(std::launch::async, [this, v] { return progress_->Complete(Context(), pharmacy_, "racer", v); }));
  }
  std::int64_t highest = 0;
  for (auto& r : racers) {
    auto got = r.get();
    if (!got) {
      // Serialisation retries can run out under this much contention; that is reported, never lost.
      EXPECT_TRUE(errors::Is(got.error(), store::kErrTransactionConflict)) << got.error().Text();
      continue;
    }
    highest = std::max(highest, got->CompletedVersion);
  }
  // A racer that gave up does not count towards highest: if 7 fails and 3, 5 and 6 succeed, the
  // stored version must still be at least 6.
  EXPECT_GE(progress_->Read(Context(), pharmacy_, "racer")->CompletedVersion, highest);
}

}  // namespace
}  // namespace veltrano::tutorial
