/*
 * Drives the tracker with a fake clock and an in-memory store, so idle windows, capacity and
 * restarts are tested without waiting. A restart is played by building a second tracker on the
 * same store and calling Restore. Most cases compare the short text from Outcome, which tells an
 * idle refusal from other errors and shows which of its two reasons applied.
 */
#include "server/internal/auth/activity.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::auth {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Ended sessions in memory, as the store would keep them across a restart.
class FakeEndedStore : public EndedSessions {
 public:
  // With fail_record set nothing is kept, which plays a store that is down.
  Error Record(const Context&, std::string_view key, time::Time token_expires) override {
    std::lock_guard lock(mu);
    if (fail_record) return errors::New("store: unavailable");
    ended.push_back({std::string(key), token_expires});
    return {};
  }
  // Returns expired entries as well, so the expiry filter in Restore is what the restart test
  // exercises.
  Result<std::vector<EndedSession>> Load(const Context&) override {
    std::lock_guard lock(mu);
    return ended;
  }

  std::mutex mu;
  bool fail_record = false;
  std::vector<EndedSession> ended;
};

class ActivityTest : public ::testing::Test {
 protected:
  std::shared_ptr<Activity> Make(std::vector<ActivityOption> extra = {}) {
    // The clock is captured through the fixture, so trackers made in one test share it and
    // advancing it ages them all. None of them may outlive the fixture.
    std::vector<ActivityOption> options{WithActivityClock([this] { return clock.Now(); })};
    for (auto& o : extra) options.push_back(std::move(o));
    auto a = NewActivity(options);
    EXPECT_TRUE(a.has_value());
    return *a;
  }

  // The refusal's reason, "" when accepted, or the plain error's text.
  static std::string Outcome(const Error& err) {
    if (!err) return "";
    // Errors without the idle code, such as a full tracker or an empty key, come back as their
    // whole text.
    if (!apperr::HasCode(err, "auth.session_idle_timeout")) return err.Text();
    EXPECT_TRUE(errors::Is(err, kErrSessionIdle));
    const std::string prefix = "apperr: auth.session_idle_timeout: auth: session idle for longer than the window: ";
    const std::string text = err.Text();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // what follows the prefix is the reason.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    return text.substr(prefix.size());
  }

  time::FakeClock clock{time::Date(2026, 3, 2, 10, 0, 0)};
  // Thirty days past the clock's start, far beyond the steps the tests take, so these tokens never
  // expire during a test.
  time::Time expires = time::Date(2026, 4, 1, 10, 0, 0);
  std::string key = ActivityKey("vt1.token");
};

TEST(ActivityKeyAndKind, Vectors) {
  // sha256sum and base64 of the label, a zero byte and the token.
  EXPECT_EQ(ActivityKey("vt1.token"), "ctoJAN9fdXa9zbptpiJhOPsDXT2bUioonzaQPnfnOtM");
  EXPECT_EQ(ActivityKey("vt1.token"), ActivityKey("vt1.token"));
  EXPECT_NE(ActivityKey("vt1.token"), ActivityKey("vt1.tokeN"));
  EXPECT_EQ(ActivityKey(""), "");
  EXPECT_EQ(ActivityKindOf(""), ActivityKind::Foreground);
  // Whitespace is trimmed before the test, so a blank header counts as absent, while any other
  // text means background.
  EXPECT_EQ(ActivityKindOf(" \t "), ActivityKind::Foreground);
  EXPECT_EQ(ActivityKindOf(" 1 "), ActivityKind::Background);
  EXPECT_EQ(String(ActivityKind::Background), "background");
  // The enum has a fixed underlying type, so 7 is a valid value even without a name.
  EXPECT_EQ(String(static_cast<ActivityKind>(7)), "foreground");
}

TEST(ActivityOptions, AreChecked) {
  struct Case {
    ActivityOption option;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {WithIdleTimeout(seconds(0)), "auth: session activity: idle window 0s is not positive"},
           {WithIdleTimeout(-minutes(1)), "auth: session activity: idle window -1m0s is not positive"},
           {WithActivityCapacity(0), "auth: session activity: capacity 0 must be at least 1"},
           {WithActivityClock(nullptr), "auth: session activity: nil clock"},
       }) {
    // One option at a time, so the error can only come from the option under test.
    const auto a = NewActivity({c.option});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Text(), c.message);
  }
  const auto a = NewActivity({WithIdleTimeout(minutes(20))});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Window(), minutes(20));
  EXPECT_EQ((*NewActivity())->Window(), minutes(15));
}

// The second use comes after 14:59 and restarts the window. The next gap is exactly 15:00, which
// already refuses. That refusal sets the ended mark, so the following call gives the other reason.
TEST_F(ActivityTest, IdleWindowEndsTheSession) {
  auto a = Make();
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "");
  clock.Advance(minutes(15) - seconds(1));
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "");
  clock.Advance(minutes(15));
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "no activity for longer than the window");
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "session was already invalidated");
  EXPECT_EQ(Outcome(a->Seen("", expires, ActivityKind::Foreground)), "auth: session activity: empty session key");
}

TEST_F(ActivityTest, BackgroundActivityDoesNotKeepItAlive) {
  auto a = Make();
  // An Error is true when it holds a failure, so ASSERT_FALSE here asserts that the use was
  // accepted.
  ASSERT_FALSE(a->Seen(key, expires, ActivityKind::Foreground));
  for (int i = 0; i < 14; ++i) {
    clock.Advance(minutes(1));
    EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Background)), "") << i;
  }
  // The last foreground use is now 14 + 1 = 15 minutes back. Had the background calls counted, the
  // gap would be one minute.
  clock.Advance(minutes(1));
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Background)), "no activity for longer than the window");
}

TEST_F(ActivityTest, ConfigureSetsTheSessionsWindow) {
  auto a = Make();
  ASSERT_FALSE(a->Seen(key, expires, ActivityKind::Foreground));
  clock.Advance(minutes(20));
  // The 20 idle minutes exceed the default window, but the end is only noticed by Seen, so
  // widening the window to 30 first keeps the session alive.
  ASSERT_FALSE(a->Configure(key, expires, minutes(30)));
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Background)), "");
  // The background use did not move lastSeen, so the gap is 20 + 10 = 30 minutes and reaches the
  // new window.
  clock.Advance(minutes(10));
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "no activity for longer than the window");
  // Configure keeps the ended mark.
  ASSERT_FALSE(a->Configure(key, expires, hours(1)));
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "session was already invalidated");
  // Bad arguments are refused before the record is looked up, so the ended session does not change
  // the message.
  EXPECT_EQ(a->Configure(key, expires, seconds(0)).Text(), "auth: session activity: idle window 0s is not positive");
  EXPECT_EQ(a->Configure("", expires, minutes(5)).Text(), "auth: session activity: empty session key");
}

TEST_F(ActivityTest, EndBeforeFirstUseRefusesIt) {
  auto a = Make();
  // Ending an unknown key creates a record already marked as ended, which the first use then
  // finds.
  a->End(key, expires);
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "session was already invalidated");
  const std::string other = ActivityKey("vt1.other");
  ASSERT_FALSE(a->Seen(other, expires, ActivityKind::Foreground));
  a->End(other, expires);
  EXPECT_EQ(Outcome(a->Seen(other, expires, ActivityKind::Foreground)), "session was already invalidated");
  a->End("", expires);
  // One record per real key; the call with the empty key added none.
  EXPECT_EQ(a->Len(), 2u);
}

// Capacity 2 is filled by one session that expires in an hour and one sign-out whose token lives
// on. A third session is refused by Seen and by Configure alike.
TEST_F(ActivityTest, FullTrackerNeverForgetsLiveSessions) {
  auto a = Make({WithActivityCapacity(2)});
  const time::Time soon = clock.Now().Add(hours(1));
  ASSERT_FALSE(a->Seen(ActivityKey("one"), soon, ActivityKind::Foreground));
  a->End(ActivityKey("two"), expires);
  const std::string third = ActivityKey("three");
  EXPECT_EQ(Outcome(a->Seen(third, expires, ActivityKind::Foreground)),
            "auth: session activity: tracking 2 sessions, the configured maximum");
  EXPECT_EQ(Outcome(a->Configure(third, expires, minutes(5))),
            "auth: session activity: tracking 2 sessions, the configured maximum");
  // Now equals the first token's expiry, which counts as expired, so the next insert drops that
  // record and takes its place.
  clock.Advance(hours(1));
  EXPECT_EQ(Outcome(a->Seen(third, expires, ActivityKind::Foreground)), "");
  EXPECT_EQ(a->Len(), 2u);
  // The sign-out is still held.
  EXPECT_EQ(Outcome(a->Seen(ActivityKey("two"), expires, ActivityKind::Foreground)), "session was already invalidated");
}

TEST_F(ActivityTest, EndsSurviveARestartThroughTheStore) {
  auto store = std::make_shared<FakeEndedStore>();
  auto before = Make({WithEndedSessions(store)});
  before->End(key, expires);
  const std::string idle = ActivityKey("vt1.idle");
  ASSERT_FALSE(before->Seen(idle, expires, ActivityKind::Foreground));
  // Reaches the idle window exactly, so the refusal below also writes this session to the store.
  clock.Advance(minutes(15));
  ASSERT_TRUE(before->Seen(idle, expires, ActivityKind::Foreground));
  // A token that runs out before the restart is not brought back.
  const std::string short_lived = ActivityKey("vt1.short");
  before->End(short_lived, clock.Now().Add(minutes(1)));
  // All three ends were written: the sign-out, the idle end and the short-lived token.
  ASSERT_EQ(store->ended.size(), 3u);

  // Moves past the one-minute expiry of the short-lived token while the other two stay valid, so
  // Restore brings back two of the three.
  clock.Advance(minutes(2));
  auto after = Make({WithEndedSessions(store)});
  ASSERT_FALSE(after->Restore(Context::Background()));
  EXPECT_EQ(after->Len(), 2u);
  EXPECT_EQ(Outcome(after->Seen(key, expires, ActivityKind::Foreground)), "session was already invalidated");
  EXPECT_EQ(Outcome(after->Seen(idle, expires, ActivityKind::Foreground)), "session was already invalidated");
  // Accepted as a new session: Seen looks at activity and the ended mark, not at whether the token
  // has expired.
  EXPECT_EQ(Outcome(after->Seen(short_lived, expires, ActivityKind::Foreground)), "");

  // Without the store a restart starts every valid token afresh.
  auto plain = Make();
  // Without a store Restore succeeds and adds nothing, so the key ended earlier is unknown to this
  // tracker.
  ASSERT_FALSE(plain->Restore(Context::Background()));
  EXPECT_EQ(Outcome(plain->Seen(key, expires, ActivityKind::Foreground)), "");
}

TEST_F(ActivityTest, FailingStoreStillEndsInMemory) {
  auto store = std::make_shared<FakeEndedStore>();
  store->fail_record = true;
  auto a = Make({WithEndedSessions(store)});
  // End returns nothing, so a failed write only reaches the log; the mark was set before the write
  // and still refuses the session.
  a->End(key, expires);
  EXPECT_EQ(Outcome(a->Seen(key, expires, ActivityKind::Foreground)), "session was already invalidated");
  EXPECT_TRUE(store->ended.empty());
  EXPECT_FALSE(NewActivity({WithEndedSessions(nullptr)}).has_value());
}

}  // namespace
}  // namespace veltrano::auth
