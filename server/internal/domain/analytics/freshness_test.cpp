/*
 * Table-driven tests that pin down how fetch times and refresh outcomes turn into reported states.
 * The freshness tests pass a fixed now into the functions, so ages and boundaries come out exact
 * without reading a clock. The connection tests replay a list of events for one pharmacy into a
 * new ConnectionHealth and compare the snapshot taken at the end, because the state depends on the
 * order of events and not just on the last one. Invalid pharmacies and out-of-range enum values
 * are checked separately.
 */
#include "server/internal/domain/analytics/freshness.h"

#include <gtest/gtest.h>

#include "server/internal/domain/analytics/vocabulary.h"

namespace veltrano::analytics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// All moments fall on one fixed day, so differences between them are plain hour and minute
// arithmetic.
time::Time at(int h, int m) { return time::Date(2024, 3, 15, h, m); }

// Each case describes one input at a given now and checks state, oldest fetch and age together,
// since the three can differ in surprising ways: an input that is switched off reports no oldest
// fetch even though a part was fetched.
TEST(Freshness, States) {
  struct Case {
    const char* name;
    FreshnessInput in;
    time::Time now;
    FreshnessState state;
    time::Time oldest;
    std::optional<time::Duration> age;
  };
  // The zero time plays two roles: as an input it is a part that was never fetched, as an
  // expectation it means that no part counted.
  const time::Time none;
  // The window's end is exclusive: with a one-hour window and a fetch at 10:00, the data is
  // already stale at 11:00 sharp. Parts with a zero or future fetch are skipped instead of making
  // the input cold, as long as another part counts. A window of zero or less gives live whatever
  // the fetch times are, yet the age is still reported: 9:00 to 10:45 is 105 minutes.
  const std::vector<Case> cases = {
      {"off wins",
       {.SyncSwitchedOff = true, .CacheWindow = hours(1), .FetchedAt = {at(10, 40)}},
       at(10, 45),
       FreshnessState::kOff,
       none,
       std::nullopt},
      {"oldest part counts",
       {.CacheWindow = hours(1), .FetchedAt = {at(10, 30), at(10, 0), none}},
       at(10, 45),
       FreshnessState::kFresh,
       at(10, 0),
       minutes(45)},
      {"exactly the window is stale",
       {.CacheWindow = hours(1), .FetchedAt = {at(10, 0), at(10, 30)}},
       at(11, 0),
       FreshnessState::kStale,
       at(10, 0),
       hours(1)},
      {"a future fetch is ignored",
       {.CacheWindow = hours(1), .FetchedAt = {at(10, 46), at(10, 30)}},
       at(10, 45),
       FreshnessState::kFresh,
       at(10, 30),
       minutes(15)},
      {"only a future fetch is cold",
       {.CacheWindow = hours(1), .FetchedAt = {at(10, 46)}},
       at(10, 45),
       FreshnessState::kCold,
       none,
       std::nullopt},
      {"never fetched is cold",
       {.CacheWindow = hours(1), .FetchedAt = {none}},
       at(10, 45),
       FreshnessState::kCold,
       none,
       std::nullopt},
      {"live without a fetch", {.CacheWindow = {}}, at(10, 45), FreshnessState::kLive, none, std::nullopt},
      {"live with a fetch",
       {.CacheWindow = -hours(1), .FetchedAt = {at(9, 0)}},
       at(10, 45),
       FreshnessState::kLive,
       at(9, 0),
       minutes(105)},
  };
  for (const Case& c : cases) {
    const Freshness f = DescribeFreshness(c.in, c.now);
    EXPECT_EQ(f.State(), c.state) << c.name;
    EXPECT_EQ(f.OldestFetchAt(), c.oldest) << c.name;
    // The flag says whether there is an age at all; the duration is compared only when the case
    // expects one.
    const auto [age, ok] = f.Age();
    EXPECT_EQ(ok, c.age.has_value()) << c.name;
    if (c.age) {
      EXPECT_EQ(age, *c.age) << c.name;
    }
  }
  EXPECT_EQ(String(FreshnessState::kStale), "stale");
  EXPECT_EQ(String(static_cast<FreshnessState>(0)), "");
}

TEST(Freshness, PayloadAndNextChange) {
  // At 10:45 orders and stock are still fresh, prices is read live and the last input ran out at
  // 10:10, so each kind of schedule and expiry appears once.
  const std::vector<NamedFreshnessInput> inputs = {
      {"orders", {.CacheWindow = hours(1), .FetchedAt = {at(10, 0)}, .NextFetchAt = at(10, 30)}},
      {"stock", {.CacheWindow = minutes(30), .FetchedAt = {at(10, 20)}, .NextFetchAt = at(11, 0)}},
      {"prices", {.CacheWindow = {}, .FetchedAt = {at(10, 0)}, .NextFetchAt = at(11, 0)}},
      {"stale", {.CacheWindow = minutes(10), .FetchedAt = {at(10, 0)}}},
  };
  const std::vector<FreshnessPart> parts = BuildFreshnessPayload(inputs, at(10, 45));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Name, "orders");
  EXPECT_EQ(parts[0].ScheduledFetchAt(), at(10, 45));  // planned in the past: shown as now
  EXPECT_EQ(parts[1].ScheduledFetchAt(), at(11, 0));
  EXPECT_TRUE(parts[2].ScheduledFetchAt().IsZero());  // read live
  EXPECT_TRUE(parts[3].ScheduledFetchAt().IsZero());
  EXPECT_EQ(parts[3].Freshness.State(), FreshnessState::kStale);

  // Stock expires at 10:20 plus 30 minutes, which is 10:50, before orders at 10:00 plus one hour,
  // so the earlier moment wins.
  EXPECT_EQ(NextFreshnessChange(inputs, at(10, 45)), at(10, 50));
  EXPECT_EQ(NextFreshnessChange({inputs[0]}, at(10, 45)), at(11, 0));
  // Neither a live input nor one that is already stale has a change ahead, hence the zero time.
  EXPECT_TRUE(NextFreshnessChange({inputs[2], inputs[3]}, at(10, 45)).IsZero());
}

enum class Ev { kOK, kFail };
// One recorded outcome at a minute past ten. The code defaults to OTHER, which is not decisive
// alone, so a bare failure in the table needs a second one to count as failing; successes ignore
// the code.
struct Event {
  Ev kind;
  int minute;
  FailureCode code = FailureCode::kOther;
};

TEST(ConnectionHealth, Sequences) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    ConnectionState state;
    std::string code;
    std::optional<int> failingSince;
    std::optional<int> lastOK;
  };
  // The failing moment is the first failure of the unbroken run, not the one that tipped the
  // state: OTHER at minutes 1 and 2 gives failing since 1. The reported code, by contrast, comes
  // from the latest failure. A success ends the run, so one OTHER after it leaves the state ok.
  // Stood-down events do not count towards the run: with one on either side of a single OTHER, the
  // state stays unknown.
  const std::vector<Case> cases = {
      {"never recorded", {}, ConnectionState::kUnknown, "", std::nullopt, std::nullopt},
      {"one OTHER", {{Ev::kFail, 1}}, ConnectionState::kUnknown, "", std::nullopt, std::nullopt},
      {"OTHER twice",
       {{Ev::kFail, 1}, {Ev::kFail, 2}},
       ConnectionState::kFailing,
       "partner.unreachable",
       1,
       std::nullopt},
      {"LOCKED_OUT",
       {{Ev::kFail, 3, FailureCode::kLockedOut}},
       ConnectionState::kFailing,
       "partner.locked_out",
       3,
       std::nullopt},
      {"latest code is reported",
       {{Ev::kFail, 1, FailureCode::kNoCSRF}, {Ev::kFail, 2, FailureCode::kBadCredentials}},
       ConnectionState::kFailing,
       "partner.key_rejected",
       1,
       std::nullopt},
      {"OTHER after a success keeps ok", {{Ev::kOK, 1}, {Ev::kFail, 2}}, ConnectionState::kOK, "", std::nullopt, 1},
      {"then the next failure fails",
       {{Ev::kOK, 1}, {Ev::kFail, 2}, {Ev::kFail, 3, FailureCode::kOther}},
       ConnectionState::kFailing,
       "partner.unreachable",
       2,
       1},
      {"failures then a success",
       {{Ev::kFail, 1, FailureCode::kMissingFields}, {Ev::kFail, 2}, {Ev::kOK, 5}},
       ConnectionState::kOK,
       "",
       std::nullopt,
       5},
      {"a success resets the count",
       {{Ev::kFail, 1}, {Ev::kOK, 2}, {Ev::kFail, 3}},
       ConnectionState::kOK,
       "",
       std::nullopt,
       2},
      {"stood down changes nothing",
       {{Ev::kFail, 1, FailureCode::kBackgroundStoodDown},
        {Ev::kFail, 2},
        {Ev::kFail, 3, FailureCode::kBackgroundStoodDown}},
       ConnectionState::kUnknown,
       "",
       std::nullopt,
       std::nullopt},
  };
  const tenant::ID pharmacy = tenant::MustParse("apotheke-1");
  for (const Case& c : cases) {
    // A new tracker for each case, because all of them use the same pharmacy and would otherwise
    // inherit the previous run of failures.
    ConnectionHealth h;
    for (const Event& e : c.events) {
      const time::Time t = at(10, e.minute);
      // Both calls return an error that is false on success. A failed assertion here ends the
      // whole test, not just this case.
      ASSERT_FALSE(e.kind == Ev::kOK ? h.RecordSuccess(pharmacy, t) : h.RecordFailure(pharmacy, t, e.code)) << c.name;
    }
    auto s = h.Snapshot(pharmacy);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->State, c.state) << c.name;
    EXPECT_EQ(s->Code, c.code) << c.name;
    EXPECT_EQ(s->FailingSince().second, c.failingSince.has_value()) << c.name;
    if (c.failingSince) {
      EXPECT_EQ(s->FailingSince().first, at(10, *c.failingSince)) << c.name;
    }
    EXPECT_EQ(s->LastOKAt().second, c.lastOK.has_value()) << c.name;
    if (c.lastOK) {
      EXPECT_EQ(s->LastOKAt().first, at(10, *c.lastOK)) << c.name;
    }
  }
}

TEST(ConnectionHealth, InvalidPharmacyAndCodes) {
  auto h = NewConnectionHealth();
  const tenant::ID none;
  // A default-constructed ID has to be refused by all three calls. The failure uses the stood-down
  // code on purpose: although that code is never recorded, the pharmacy is still checked.
  for (const veltrano::Error& err :
       {h->RecordSuccess(none, at(10, 0)), h->RecordFailure(none, at(10, 0), FailureCode::kBackgroundStoodDown),
        h->Snapshot(none).error()}) {
    const auto* e = errors::As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, kCodeTenantUnknown);
  }
  EXPECT_EQ(String(FailureCode::kNoPharmacyID), "NO_PHARMACY_ID");
  // Eight is the first value past the last code.
  EXPECT_EQ(String(static_cast<FailureCode>(8)), "");
  EXPECT_EQ(detail::codeForFailure(FailureCode::kNoPharmacyID), "partner.unexpected_response");
  EXPECT_EQ(detail::codeForFailure(FailureCode::kMissingFields), "partner.not_configured");
  EXPECT_EQ(detail::codeForFailure(FailureCode::kBackgroundStoodDown), "");
  EXPECT_EQ(String(ConnectionState::kFailing), "failing");
}

}  // namespace
}  // namespace veltrano::analytics
