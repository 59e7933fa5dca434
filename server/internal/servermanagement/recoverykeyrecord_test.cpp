/*
 * Runs the recovery key record against the fixture's store and checks both the returned records
 * and the exact JSON left behind. The cases go from reveal to confirmation under one key, then to
 * a changed key, unreadable payloads and two threads writing at once. Seeded payloads stand for
 * documents the functions would not write themselves, and comparing the stored text shows whether
 * a refused call left the document alone.
 */
#include "server/internal/servermanagement/recoverykeyrecord.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;
using smtest::kMark;

RecoveryKeyRecord freshFor(std::string id) {
  RecoveryKeyRecord r;
  r.KeyID = std::move(id);
  return r;
}

class RecoveryKey : public smtest::PlatformTest {
 protected:
  std::string stored() {
    auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, std::string(kRecoveryKeyID));
    // Failures become text too, so a comparison with the expected JSON fails with a readable
    // reason.
    if (!doc) return errors::Is(doc.error(), store::kErrNotFound) ? "<absent>" : doc.error().Text();
    return doc->Payload;
  }
  void seed(const std::string& payload) { seedPlatform(kRecoveryKeyID, payload); }
};

TEST_F(RecoveryKey, FollowsTheKeyFromRevealToConfirmation) {
  auto fresh = loadRecoveryKeyRecord(Context(), store_.get(), "k1");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->first, freshFor("k1"));
  EXPECT_EQ(fresh->second, 0);

  // Nothing is stored yet, so the load yields a fresh record with a zero reveal time and the
  // change is refused.
  EXPECT_EQ(codeOf(ConfirmRecoveryKey(Context(), store_.get(), "k1", kMark)), "resource.conflict");
  EXPECT_EQ(stored(), "<absent>") << "a refused confirmation writes nothing";

  // A time at an offset is kept in UTC.
  auto revealed = RecordRecoveryKeyReveal(Context(), store_.get(), "k1", kMark.WithOffset(3600));
  ASSERT_TRUE(revealed) << revealed.error().Text();
  // The whole text is compared: it pins the member order, the conversion to UTC and that a zero
  // confirmation time is left out.
  EXPECT_EQ(stored(), R"({"version":1,"keyId":"k1","revealedAt":"2026-03-04T05:06:07.1234567Z"})");
  EXPECT_FALSE(revealed->Confirmed());

  // Five minutes after 05:06:07 gives the 05:11:07 expected in the stored text below.
  const time::Time later = kMark + std::chrono::minutes(5);
  auto confirmed = ConfirmRecoveryKey(Context(), store_.get(), "k1", later);
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_TRUE(confirmed->Confirmed());
  EXPECT_EQ(
      stored(),
      R"({"version":1,"keyId":"k1","revealedAt":"2026-03-04T05:06:07.1234567Z","confirmedAt":"2026-03-04T05:11:07.1234567Z"})");
  auto again = ConfirmRecoveryKey(Context(), store_.get(), "k1", later + std::chrono::minutes(1));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ConfirmedAt, later + std::chrono::minutes(1)) << "a repeated confirmation moves on";
  auto shownAgain = RecordRecoveryKeyReveal(Context(), store_.get(), "k1", later + std::chrono::minutes(2));
  ASSERT_TRUE(shownAgain) << shownAgain.error().Text();
  EXPECT_EQ(shownAgain->ConfirmedAt, later + std::chrono::minutes(1)) << "a reveal keeps the confirmation";
  EXPECT_EQ(shownAgain->RevealedAt, later + std::chrono::minutes(2));
  auto loaded = loadRecoveryKeyRecord(Context(), store_.get(), "k1");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->first, *shownAgain);
  EXPECT_GT(loaded->second, 0);
}

TEST_F(RecoveryKey, ANewMasterKeyStartsAgainAndReplacesTheRecord) {
  // The extra "note" member shows that this record is decoded leniently, unlike the strict pairing
  // records.
  seed(
      R"({"version":1,"keyId":"old","revealedAt":"2026-01-01T00:00:00Z","confirmedAt":"2026-01-02T00:00:00Z","note":"kept"})");
  auto old = loadRecoveryKeyRecord(Context(), store_.get(), "old");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_TRUE(old->first.Confirmed()) << "unknown members are ignored";
  auto current = loadRecoveryKeyRecord(Context(), store_.get(), "new");
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_EQ(current->first, freshFor("new"));
  EXPECT_EQ(current->second, old->second) << "the next write replaces the old key's record";
  // The stored document does hold a reveal, but for "old"; it must not allow a confirmation of
  // "new".
  EXPECT_EQ(codeOf(ConfirmRecoveryKey(Context(), store_.get(), "new", kMark)), "resource.conflict");
  ASSERT_TRUE(RecordRecoveryKeyReveal(Context(), store_.get(), "new", kMark));
  // Neither the old confirmation nor the "note" member survives, because the put writes a fresh
  // record in full.
  EXPECT_EQ(stored(), R"({"version":1,"keyId":"new","revealedAt":"2026-03-04T05:06:07.1234567Z"})");
}

TEST_F(RecoveryKey, AnUnreadableRecordIsUnavailable) {
  // In order: another version, an empty key, no version, a missing closing brace and a time that
  // does not parse.
  for (const std::string payload : {
           R"({"version":2,"keyId":"k1"})",
           R"({"version":1,"keyId":""})",
           R"({"keyId":"k1"})",
           R"({"version":1,"keyId":"k1")",
           R"({"version":1,"keyId":"k1","revealedAt":"yesterday"})",
       }) {
    seed(payload);
    EXPECT_EQ(codeOf(loadRecoveryKeyRecord(Context(), store_.get(), "k1")), "internal.unavailable") << payload;
    // The write has to fail in its load step; treating the payload as absent would overwrite it.
    EXPECT_EQ(codeOf(RecordRecoveryKeyReveal(Context(), store_.get(), "k1", kMark)), "internal.unavailable") << payload;
    EXPECT_EQ(stored(), payload) << "left as it was";
  }
  EXPECT_EQ(codeOf(loadRecoveryKeyRecord(Context(), nullptr, "k1")), "internal.unavailable");
  EXPECT_EQ(codeOf(loadRecoveryKeyRecord(Context(), store_.get(), "")), "internal.unavailable");
  EXPECT_EQ(codeOf(ConfirmRecoveryKey(Context(), store_.get(), "", kMark)), "internal.unavailable");
}

TEST_F(RecoveryKey, ConcurrentRevealAndConfirmBothApply) {
  // A reveal must exist before the threads start, or a confirmation that runs first would be
  // refused with "resource.conflict".
  ASSERT_TRUE(RecordRecoveryKeyReveal(Context(), store_.get(), "k1", kMark));
  for (int round = 1; round <= 10; ++round) {
    // Each round uses its own times, so a value left from the round before is noticed: round 1
    // shows at 06:06:07 and confirms at 06:06:08, round 2 an hour later.
    const time::Time shown = kMark + std::chrono::hours(round);
    const time::Time kept = shown + std::chrono::seconds(1);
    // Placeholders until the threads assign them; each thread writes only its own result, and both
    // are read after the joins.
    Result<RecoveryKeyRecord> revealed = Fail(Error()), confirmed = Fail(Error());
    std::thread a([&] { revealed = RecordRecoveryKeyReveal(Context(), store_.get(), "k1", shown); });
    std::thread b([&] { confirmed = ConfirmRecoveryKey(Context(), store_.get(), "k1", kept); });
    a.join();
    b.join();
    ASSERT_TRUE(revealed) << revealed.error().Text();
    ASSERT_TRUE(confirmed) << confirmed.error().Text();
    auto loaded = loadRecoveryKeyRecord(Context(), store_.get(), "k1");
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Each writer puts the whole record, so one working from a stale read would bring back the
    // other's earlier time. Both new times being present shows that the two updates were applied
    // one after the other, in either order.
    EXPECT_EQ(loaded->first.RevealedAt, shown) << "round " << round;
    EXPECT_EQ(loaded->first.ConfirmedAt, kept) << "round " << round << ": no confirmation is lost";
  }
}

}  // namespace
}  // namespace veltrano::servermanagement
