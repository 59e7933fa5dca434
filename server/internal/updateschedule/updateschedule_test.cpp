/*
 * Tests the message cut on its own and the schedule store against a migrated Postgres database.
 * The fixture gives the store one test key, and Answer signs report answers with it, so
 * verification runs for real. Tests reach a starting state either through Receive or through Seed,
 * which writes a record directly, and then compare the result through Phase. Times are offsets in
 * seconds from kT0, which makes older and newer answers easy to tell apart.
 */
#include "server/internal/updateschedule/updateschedule.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/accountservice/accountwire/testdata/test_key.h"
#include "server/internal/store/collection.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::updateschedule {
namespace {

namespace fixture = store::postgres::fixture;
namespace aw = accountwire;
using ::testing::HasSubstr;

const time::Time kT0 = time::Date(2026, 3, 1, 9, 30, 0);
aw::Time At(int seconds) { return aw::NewTime(kT0.Add(std::chrono::seconds(seconds))); }
// By default the schedule falls due two hours after kT0, with scheduledAt at kT0 itself.
aw::UpdateSchedule Sched(std::string id, std::string version = "1.9.0", int not_before = 7200) {
  return {std::move(id), std::move(version), At(not_before), At(0)};
}

TEST(CutMessage, AtACharacterBoundary) {
  EXPECT_EQ(cutMessage(std::string(600, 'x')), std::string(512, 'x'));
  EXPECT_EQ(cutMessage("short"), "short");
  // The leading a shifts each two-byte character to an odd offset: one starts at byte 511 and ends
  // at 512, so the cut falls back to 511 bytes.
  std::string two_byte = "a";
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA4";  // ä: byte 512 falls inside one
  const std::string cut = cutMessage(two_byte);
  EXPECT_EQ(cut.size(), 511u);
  EXPECT_EQ(cut, two_byte.substr(0, 511));
  // Looks for the escaped replacement character that a split one could leave in the JSON.
  EXPECT_EQ(json::Marshal(cut).value().find("\\ufffd"), std::string::npos);
}

class ScheduleStore : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = OpenApp();
    ASSERT_TRUE(st_);
    store_ = std::make_unique<Store>(
        st_, std::map<std::string, std::string>{{std::string(aw::testkey::kKeyID), aw::testkey::PublicKey()}});
  }
  void TearDown() override {
    if (st_) (void)st_->Close();
  }
  // Signs the finished content last, with the key the store under test knows. The optional
  // pharmacy lets a test sign an answer for a different tenant.
  aw::SignedServerReportResponse Answer(int server_time, std::optional<aw::UpdateSchedule> s,
                                        const tenant::ID* pharmacy = nullptr) {
    aw::ServerReportResponse a;
    a.nonce.bytes.fill(7);
    a.serverTime = At(server_time);
    a.pharmacyId = (pharmacy ? *pharmacy : pharmacy_).String();
    a.schedule = std::move(s);
    return {a, std::string(aw::testkey::kKeyID), aw::testkey::Sign(a.Canonical())};
  }
  // Stores a record as it stands, bypassing the rules.
  void Seed(const aw::SignedServerReportResponse& answer, std::string phase, std::string message = "") {
    record r{answer, std::move(phase), std::move(message)};
    store::PutRequest req{"schedule", json::Marshal(r).value(), {}, -1};
    ASSERT_TRUE(st_->Documents().Put(Context(), pharmacy_, store::kServerUpdateSchedule, req));
  }
  // Joins what Held returns into id/phase/message, so one string comparison covers all three; none
  // stands for nothing held.
  std::string Phase() {
    auto h = store_->Held(Context(), pharmacy_).value();
    return h ? h->Schedule.id + "/" + h->Phase + "/" + h->Message : "none";
  }

  std::shared_ptr<store::postgres::Store> st_;
  std::unique_ptr<Store> store_;
  const tenant::ID pharmacy_ = FreshTenant();
};

// Where a record is seeded, its answer has server time 0, schedule s1 and message kept. The word
// kept in a result therefore shows that the record was left alone, while an empty message shows a
// fresh one.
TEST_F(ScheduleStore, ReceiveKeepsReplacesOrDeletes) {
  struct Case {
    const char* what;
    std::string stored_phase;  // empty: no record
    int new_time;
    std::optional<aw::UpdateSchedule> incoming;
    std::string want;
  } cases[] = {
      {"first schedule", "", 10, Sched("s1"), "s1/pending/"},
      {"stale answer with another schedule", "pending", -10, Sched("s2"), "s1/pending/kept"},
      {"no schedule deletes pending", "pending", 10, std::nullopt, "none"},
      {"no schedule deletes failed", "failed", 10, std::nullopt, "none"},
      {"no schedule keeps installing", "installing", 10, std::nullopt, "s1/installing/kept"},
      {"equal schedule keeps phase and message", "failed", 10, Sched("s1"), "s1/failed/kept"},
      {"different schedule", "failed", 10, Sched("s2"), "s2/pending/"},
      {"installing keeps a different one", "installing", 10, Sched("s2"), "s1/installing/kept"},
  };
  // The cases share one pharmacy, so each starts by deleting what the previous one left.
  for (const auto& c : cases) {
    (void)st_->Documents().Delete(Context(), pharmacy_, store::kServerUpdateSchedule, "schedule");
    if (!c.stored_phase.empty()) Seed(Answer(0, Sched("s1")), c.stored_phase, "kept");
    ASSERT_FALSE(store_->Receive(Context(), pharmacy_, Answer(c.new_time, c.incoming))) << c.what;
    EXPECT_EQ(Phase(), c.want) << c.what;
  }
}

TEST_F(ScheduleStore, RefusedAnswersChangeNothing) {
  Seed(Answer(0, Sched("s1")), "pending");
  auto foreign = Answer(10, Sched("s2"));
  foreign.keyId = "unknown-key";
  EXPECT_EQ(store_->Receive(Context(), pharmacy_, foreign), kErrUnknownKey);
  const tenant::ID other = FreshTenant();
  EXPECT_EQ(store_->Receive(Context(), pharmacy_, Answer(10, Sched("s2"), &other)), kErrOtherPharmacy);
  auto tampered = Answer(10, Sched("s2"));
  // Changed after signing, so the signature no longer matches the content.
  tampered.answer.schedule->targetVersion = "9.9.9";
  EXPECT_TRUE(store_->Receive(Context(), pharmacy_, tampered));
  EXPECT_EQ(Phase(), "s1/pending/");

  // An undecodable stored payload is an empty record that exists: a new answer replaces it.
  store::PutRequest junk{"schedule", "{not json", {}, -1};
  ASSERT_TRUE(st_->Documents().Put(Context(), pharmacy_, store::kServerUpdateSchedule, junk));
  // Held and State report nothing held for this payload, without an error.
  EXPECT_EQ(Phase(), "none");
  EXPECT_EQ(store_->State(Context(), pharmacy_).value().scheduleId, "");
  ASSERT_FALSE(store_->Receive(Context(), pharmacy_, Answer(10, Sched("s3"))));
  EXPECT_EQ(Phase(), "s3/pending/");
}

TEST_F(ScheduleStore, AdvanceStartAndState) {
  ASSERT_FALSE(store_->Receive(Context(), pharmacy_, Answer(0, Sched("s1"))));
  EXPECT_EQ(store_->Start(Context(), pharmacy_, "other"), kErrNoLongerHeld);
  ASSERT_FALSE(store_->Start(Context(), pharmacy_, "s1"));
  EXPECT_EQ(store_->Start(Context(), pharmacy_, "s1"), kErrNoLongerHeld);  // no longer pending
  // An id that is not held returns success and changes nothing.
  ASSERT_FALSE(store_->Advance(Context(), pharmacy_, "other", "failed", "x"));
  EXPECT_EQ(Phase(), "s1/installing/");
  ASSERT_FALSE(store_->Advance(Context(), pharmacy_, "s1", "failed", std::string(600, 'm')));
  auto state = store_->State(Context(), pharmacy_).value();
  EXPECT_EQ(state.scheduleId, "s1");
  EXPECT_EQ(state.phase, "failed");
  EXPECT_EQ(state.message, std::string(512, 'm'));
  auto doc = st_->Documents().Get(Context(), pharmacy_, store::kServerUpdateSchedule, "schedule").value();
  // These two checks pin the stored layout: signed first, then phase, then message.
  EXPECT_THAT(doc.Payload, HasSubstr(R"(},"phase":"failed","message":"mmm)"));
  EXPECT_TRUE(doc.Payload.starts_with(R"({"signed":{"answer":{)"));

  auto h = store_->Held(Context(), pharmacy_).value();
  ASSERT_TRUE(h);
  // notBefore is 7200 seconds after kT0, so one second earlier is not due and the exact second is.
  EXPECT_FALSE(h->Due(kT0.Add(std::chrono::seconds(7199))));
  EXPECT_TRUE(h->Due(kT0.Add(std::chrono::milliseconds(7200'000))));
}

TEST_F(ScheduleStore, RacingReceivesOneWinsByVersion) {
  std::promise<void> go;
  // Both threads wait on one shared future, so set_value releases them together and their
  // transactions are likely to overlap.
  auto shared = go.get_future().share();
  auto receive = [&](std::string id) {
    return std::async(std::launch::async, [&, id] {
      shared.wait();
      return store_->Receive(Context(), pharmacy_, Answer(10, Sched(id)));
    });
  };
  auto a = receive("sa"), b = receive("sb");
  go.set_value();
  const Error ea = a.get(), eb = b.get();
  // If the calls run one after the other both succeed, because equal server times let the second
  // schedule replace the first. If they overlap, one may fail, but not both.
  EXPECT_TRUE(!ea || !eb);
  for (const Error& e : {ea, eb})
    if (e) {
      EXPECT_TRUE(errors::Is(e, store::kErrVersionConflict)) << e.Text();
    }
  const std::string got = Phase();
  EXPECT_TRUE(got == "sa/pending/" || got == "sb/pending/") << got;
}

}  // namespace
}  // namespace veltrano::updateschedule
