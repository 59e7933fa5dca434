/*
 * Checks the stored form of jobs, the tables of kinds and states, the correction of settings, job
 * identifiers and the context marks. The JSON tests compare whole texts, so a changed member name,
 * order or omission rule shows up as a failure. Each test builds its own values and needs neither
 * a store nor a running queue. The identifier test replaces the default random source, and does so
 * only after its good identifiers are made.
 */
#include "server/internal/domain/zeredivawrites/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rand.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/domain/zeredivawrites/settings.h"
#include "server/internal/domain/zeredivawrites/zeredivawritestest/contract.h"

namespace veltrano::zeredivawrites {
namespace {

using json::RawMessage;
using std::chrono::seconds;

// Version and UpdatedAt are set here but missing from the expected text, which shows that they
// stay out of the stored form. The empty actor is still written as {}, and zero attempts as 0.
TEST(Job, FreshJobJSONLeavesEmptyMembersOut) {
  Job j;
  j.ID = "job:01772341815000000000:a1b2c3d4e5f6";
  j.Kind = kOrderStatus;
  j.Subject = "1001";
  // The 120000000 nanoseconds come out as ".12", without trailing zeros.
  j.AcceptedAt = time::Date(2026, 3, 1, 9, 30, 15, 120000000);
  j.Version = 4;
  j.UpdatedAt = time::Date(2026, 3, 2);
  auto text = MarshalJob(j);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"job:01772341815000000000:a1b2c3d4e5f6","kind":"order-status","subject":"1001","actor":{},)"
                   R"("state":"queued","attempts":0,"acceptedAt":"2026-03-01T09:30:15.12Z",)"
                   R"("startedAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z"})");
}

// Fills the members with values that are written, so that the expected text shows the place of
// each. AcceptedAt stays unset and appears as the zero time.
TEST(Job, EveryMemberInItsPlace) {
  const time::Time at = time::Date(2026, 3, 1, 9, 30, 15, 123456789);
  Job j;
  j.ID = "job:1";
  j.Kind = kPrescriptionStatus;
  j.Subject = "rx-1";
  j.Request = RawMessage(R"({"s":"a<b"})");
  j.Base = RawMessage("[1, 2]");
  j.Expect = RawMessage(R"("x")");
  // The values follow the declaration order of Actor, so reordering that struct would shift them
  // silently.
  j.Actor = Actor{"u", "Anna", "d", "w", "Labor", "1.0", "server"};
  j.State = State::Conflict;
  j.Attempts = 2;
  j.Problem = Problem{"partner.conflict", RawMessage(R"({"field":"status"})"), at};
  j.Uncertain = j.Force = j.NeverSent = j.PersonChecked = j.Simulated = true;
  j.Requeues = 1;
  j.Result = RawMessage("true");
  j.StartedAt = at + seconds(1);
  j.FinishedAt = at + seconds(2);
  // Assigning an empty actor gives the optional a value, which the next line needs before it may
  // reach into it.
  j.Resolver = Actor();
  j.Resolver->Source = "plugin";
  auto text = MarshalJob(j);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"id":"job:1","kind":"prescription-status","subject":"rx-1","request":{"s":"a\u003cb"},)"
            R"("base":[1,2],"expect":"x","actor":{"userId":"u","userName":"Anna","deviceId":"d",)"
            R"("workstationId":"w","workstation":"Labor","clientVersion":"1.0","source":"server"},)"
            R"("state":"conflict","attempts":2,"problem":{"code":"partner.conflict","params":{"field":"status"},)"
            R"("at":"2026-03-01T09:30:15.123456789Z"},"uncertain":true,"force":true,"neverSent":true,)"
            R"("requeues":1,"personChecked":true,"result":true,"simulated":true,)"
            R"("acceptedAt":"0001-01-01T00:00:00Z","startedAt":"2026-03-01T09:30:16.123456789Z",)"
            R"("finishedAt":"2026-03-01T09:30:17.123456789Z","resolver":{"source":"plugin"}})");

  // Decoding keeps the raw members as they stand and gives back the same job.
  Job back;
  // An Error is true when something failed, so ASSERT_FALSE here means that decoding succeeded.
  ASSERT_FALSE(UnmarshalJob(*text, back));
  EXPECT_EQ(back.Request.text, R"({"s":"a\u003cb"})");
  EXPECT_EQ(back.Base.text, "[1,2]");
  // The original cannot be compared directly, because Request and Base come back in their compact,
  // escaped bytes. The other raw members were compact from the start.
  Job want = j;
  want.Request = RawMessage(R"({"s":"a\u003cb"})");
  want.Base = RawMessage("[1,2]");
  EXPECT_EQ(back, want);

  Job spaced;
  ASSERT_FALSE(UnmarshalJob(R"({"id":"job:2","request": { "a" : [ 1 ] },"state":"done"})", spaced));
  // Decoding does not compact: the spaces inside the raw member survive.
  EXPECT_EQ(spaced.Request.text, R"({ "a" : [ 1 ] })");
  EXPECT_EQ(spaced.State, State::Done);

  Job bad;
  // An unknown state fails the whole job.
  EXPECT_TRUE(UnmarshalJob(R"({"id":"job:3","state":"lost"})", bad));
}

TEST(Job, CompactRawWritesWhatTheStoredFormHolds) {
  EXPECT_EQ(CompactRaw("").value(), "");
  // Spaces between tokens go, and the three characters inside the string are escaped.
  EXPECT_EQ(CompactRaw(" { \"a\" : \"<&>\" , \"b\":[ 1 ,2] } ").value(), R"({"a":"\u003c\u0026\u003e","b":[1,2]})");
  EXPECT_FALSE(CompactRaw("{\"a\":"));
  Job j;
  j.Request = RawMessage(CompactRaw(" [\"<\"] ").value());
  EXPECT_THAT(MarshalJob(j).value(), ::testing::HasSubstr(R"("request":[")" + std::string("\\u003c") + R"("])"));
}

TEST(Job, KindsAndLines) {
  struct Row {
    Kind kind;
    bool prescription;
    std::string field;
  };
  // Repeats the table of kinds by hand, so a kind added or changed there needs the same change
  // here.
  const Row rows[] = {
      {kShipment, false, ""},
      {kOrderCancel, false, "order-status"},
      {kOrderStatus, false, "order-status"},
      {kInternalNote, false, "note"},
      {kPrescriptionStatus, true, "prescription-status"},
      {kPrescriptionAssignment, true, ""},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(r.kind.Valid()) << r.kind.String();
    EXPECT_EQ(r.kind.Prescription(), r.prescription) << r.kind.String();
    EXPECT_EQ(r.kind.field(), r.field) << r.kind.String();
  }
  // The start of a known name is not enough.
  EXPECT_FALSE(Kind("order").Valid());
  EXPECT_FALSE(Kind("").Valid());
  EXPECT_TRUE(kShipment.sharesSubjectWith(kInternalNote));
  EXPECT_FALSE(kShipment.sharesSubjectWith(kPrescriptionAssignment));

  // Both jobs have the subject "1001", so only the family of the kind can tell their lines apart.
  Job order;
  order.Kind = kShipment;
  order.Subject = "1001";
  Job rx;
  rx.Kind = kPrescriptionStatus;
  rx.Subject = "1001";
  EXPECT_EQ(order.subjectKey(), "order:1001");
  EXPECT_EQ(rx.subjectKey(), "prescription:1001");
  EXPECT_TRUE(order.orderOf("1001"));
  EXPECT_FALSE(order.orderOf("1002"));
  EXPECT_FALSE(rx.orderOf("1001"));
}

TEST(Job, StatesAndProvablyUnsent) {
  // Takes each state through its text and back, which catches a name table that is out of step
  // with the enum.
  for (State s : {State::Queued, State::Running, State::Retrying, State::Unconfirmed, State::Failed, State::Conflict,
                  State::Done, State::Discarded}) {
    EXPECT_EQ(ParseState(ToString(s)).value(), s);
  }
  // State names are matched with their case.
  EXPECT_FALSE(ParseState("Queued"));
  EXPECT_TRUE(Held(State::Failed) && Held(State::Conflict) && !Held(State::Unconfirmed));
  EXPECT_TRUE(Finished(State::Done) && Finished(State::Discarded) && !Finished(State::Failed));
  EXPECT_TRUE(Settled(State::Conflict) && Settled(State::Done) && !Settled(State::Retrying));

  Job j;
  j.State = State::Failed;
  j.NeverSent = true;
  EXPECT_TRUE(j.ProvablyUnsent());
  // Starting from a job that passes, one condition at a time is broken: first Uncertain, then the
  // state.
  j.Uncertain = true;
  EXPECT_FALSE(j.ProvablyUnsent());
  j.Uncertain = false;
  j.State = State::Retrying;
  EXPECT_FALSE(j.ProvablyUnsent());
}

// A value out of range is replaced by its default, not by the nearest bound: an interval of 9
// seconds becomes 60, not 10. The rows fix the accepted ranges at 10 to 600 seconds, a batch of 1
// to 50 and 1 to 20 attempts.
TEST(Settings, NormalisedFieldByField) {
  struct Row {
    const char* name;
    Settings in;
    Settings want;
  };
  const Settings d = DefaultSettings();
  // Changes one member of a default-constructed Settings. That such a row comes back as the
  // defaults also shows that the untouched members start at them.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const Row rows[] = {
      {"defaults", d, d},
      {"all out of range", Settings{seconds(9), 0, false, ConflictPolicy("newest"), 21},
       Settings{seconds(60), 10, false, kRefreshFirst, 5}},
      {"lower bounds kept", Settings{seconds(10), 1, true, kOverwrite, 1},
       Settings{seconds(10), 1, true, kOverwrite, 1}},
      {"upper bounds kept", Settings{seconds(600), 50, true, kRefreshFirst, 20},
       Settings{seconds(600), 50, true, kRefreshFirst, 20}},
      {"interval too long", with([](Settings& s) { s.Interval = seconds(601); }), d},
      {"batch too large", with([](Settings& s) { s.BatchSize = 51; }), d},
      {"no attempts", with([](Settings& s) { s.MaxAttempts = 0; }), d},
      {"empty policy", with([](Settings& s) { s.ConflictPolicy = ConflictPolicy(); }), d},
  };
  for (const Row& r : rows) EXPECT_EQ(r.in.normalized(), r.want) << r.name;
  EXPECT_EQ(d, (Settings{seconds(60), 10, true, kRefreshFirst, 5}));
}

// Stands in for a random source that fails on each read.
class FailingSource : public rand::Source {
 public:
  Error Read(std::span<std::uint8_t>) override { return errors::New("entropy gone"); }
};

TEST(JobID, LengthOrderAndFailingRandomness) {
  const time::Time at = time::Date(2026, 3, 1, 9, 30, 15, 1);
  auto a = NewJobID(at);
  auto b = NewJobID(at);
  auto c = NewJobID(at + std::chrono::nanoseconds(1));
  ASSERT_TRUE(a && b && c);
  // 4 for "job:", 20 for the time, 1 for the colon and 12 for the random digits make 37.
  EXPECT_EQ(a->size(), 37U);
  EXPECT_EQ(a->substr(0, 25), "job:01772357415000000001:");
  EXPECT_EQ(a->substr(0, 25), b->substr(0, 25));
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("job:[0-9]{20}:[0-9a-f]{12}"));
  // The time of c ends in 2 instead of 1, so it sorts after a and b whatever their random digits
  // are.
  EXPECT_LT(*a, *c);
  EXPECT_LT(*b, *c);

  auto restore = rand::SetDefaultForTesting(std::make_shared<FailingSource>());
  EXPECT_FALSE(NewJobID(at));
}

TEST(Marks, TravelInTheContext) {
  const Context bare;
  EXPECT_FALSE(Admitted(bare));
  EXPECT_TRUE(Waits(bare));
  EXPECT_FALSE(ActorFrom(bare).second);

  Actor anna;
  anna.UserID = "u-1";
  anna.UserName = "Anna";
  // The marks are layered one on another, and all three must still be readable from the outermost
  // context.
  const Context marked = WithoutWaiting(withAdmission(WithActor(bare, anna), "job:1"));
  EXPECT_TRUE(Admitted(marked));
  EXPECT_FALSE(Waits(marked));
  EXPECT_EQ(ActorFrom(marked), std::make_pair(anna, true));
  EXPECT_FALSE(Admitted(withAdmission(bare, ""))) << "an empty mark admits nothing";
  EXPECT_TRUE(Admitted(WithoutCancel(marked))) << "values survive the removal of cancellation";
}

}  // namespace
}  // namespace veltrano::zeredivawrites
