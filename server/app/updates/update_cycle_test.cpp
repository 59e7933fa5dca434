/*
 * Runs single passes of the scheduled update against a schedule store in a migrated Postgres
 * database, with a scripted installer, a fake clock and a recorded log. Hold writes a signed
 * schedule in a chosen phase, Pass builds the object under test, and run carries out one pass.
 * Stored, the installer's counters and the recorder then tell what came of it. The clock has to be
 * set before run, because the due time is fixed at two hours after kT0. An Error is true when it
 * holds a failure, hence ASSERT_FALSE around run.
 */
#include "server/app/updates/update_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/accountservice/accountwire/testdata/test_key.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

namespace fixture = store::postgres::fixture;
namespace aw = accountwire;

// Schedules made by Hold are due two hours later, at 11:30, whatever the clock says by then.
const time::Time kT0 = time::Date(2026, 3, 1, 9, 30, 0);
aw::Time At(time::Duration d) { return aw::NewTime(kT0.Add(d)); }

// The update service as the pass sees it, scripted.
class FakeInstaller final : public scheduledInstaller {
 public:
  // Writes "none" for an empty schedule, so a test can tell a pass that cleared the display from
  // one that made no call and left the string empty.
  void schedule(std::optional<httpapi::ScheduledUpdate> s) override { shown = s ? s->version : "none"; }
  Error prepare(const Context&, const updates::Version&) override {
    ++prepared;
    return prepare_err;
  }
  // Keeps the order of updateService::installScheduled: before_start is a failure ahead of the
  // marking, so the schedule stays unmarked; start then marks it; after_start is a failure that
  // finds it already marked. A failing start ends the call without an install error.
  Error installScheduled(const Context&, const updates::Version& v, const std::function<Error()>& start) override {
    ++installs;
    installed = v.String();
    if (before_start) return before_start;
    if (Error err = start()) return err;
    return after_start;
  }
  std::string shown, installed;
  int prepared = 0, installs = 0;
  Error prepare_err, before_start, after_start;
};

class ScheduledPass : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it is asked
    // for here before the database is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = OpenApp();
    ASSERT_TRUE(st_);
    // The store gets the test key's public half under the same key ID that Hold writes into its
    // records.
    store_ = std::make_shared<updateschedule::Store>(
        st_, std::map<std::string, std::string>{{std::string(aw::testkey::kKeyID), aw::testkey::PublicKey()}});
  }
  void TearDown() override {
    if (st_) (void)st_->Close();
  }
  // A pending schedule of target, due two hours after kT0, stored with phase.
  void Hold(const std::string& target, const std::string& phase = "pending") {
    aw::ServerReportResponse a;
    a.nonce.bytes.fill(3);
    a.serverTime = At({});
    a.pharmacyId = pharmacy_.String();
    a.schedule = aw::UpdateSchedule{"sch-1", target, At(std::chrono::hours(2)), At({})};
    // The signature covers the canonical form of the answer, so the fields of a must be complete
    // before this line.
    updateschedule::record r{{a, std::string(aw::testkey::kKeyID), aw::testkey::Sign(a.Canonical())}, phase, ""};
    store::PutRequest req{"schedule", json::Marshal(r).value(), {}, -1};
    ASSERT_TRUE(st_->Documents().Put(Context(), pharmacy_, store::kServerUpdateSchedule, req));
  }
  // Each call builds a fresh object, with no report asked for unless asked is set. What a pass
  // remembers in memory is lost between two calls, as after a restart; what is in the store
  // remains.
  std::unique_ptr<scheduledUpdates> Pass(std::string running, bool window_up, bool asked) {
    auto p = std::make_unique<scheduledUpdates>(
        store_, installer_, std::move(running), clock_, [window_up] { return window_up; }, log::Logger(recorder_));
    if (asked) p->Asked();
    return p;
  }
  std::string Stored() {
    auto s = store_->State(Context(), pharmacy_).value();
    return s.phase + "/" + s.message;
  }
  int Logged(const std::string& msg) {
    std::lock_guard lock(recorder_->mu);
    return static_cast<int>(std::count_if(recorder_->records.begin(), recorder_->records.end(),
                                          [&](const log::Record& r) { return r.message == msg; }));
  }

  std::shared_ptr<store::postgres::Store> st_;
  std::shared_ptr<updateschedule::Store> store_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(kT0);
  std::shared_ptr<log::Recorder> recorder_ = std::make_shared<log::Recorder>();
  const tenant::ID pharmacy_ = FreshTenant();
};

TEST_F(ScheduledPass, PhaseTable) {
  const Error unsigned_release = updates::kErrNotSigned;
  const Error unreachable = errors::Errorf("%w: timeout", updates::kErrUnreachable);
  struct Case {
    const char* what;
    std::string stored_phase, target, running;
    bool due, window_up, asked;
    Error before_start, after_start;
    std::string want;  // phase/message
    int installs;
  } cases[] = {
      {"not due: fetched ahead", "pending", "1.9.0", "1.8.0", false, true, true, {}, {}, "pending/", 0},
      {"window not up", "pending", "1.9.0", "1.8.0", true, false, true, {}, {}, "pending/", 0},
      {"no report yet", "pending", "1.9.0", "1.8.0", true, true, false, {}, {}, "pending/", 0},
      {"installs", "pending", "1.9.0", "1.8.0", true, true, true, {}, {}, "installing/", 1},
      {"install failed after marking",
       "pending",
       "1.9.0",
       "1.8.0",
       true,
       true,
       true,
       {},
       updates::kErrMismatch,
       "failed/corrupt",
       1},
      {"unreachable: tried again", "pending", "1.9.0", "1.8.0", true, true, true, unreachable, {}, "pending/", 1},
      {"busy: tried again", "pending", "1.9.0", "1.8.0", true, true, true, updates::kErrBusy, {}, "pending/", 1},
      {"unsigned", "pending", "1.9.0", "1.8.0", true, true, true, unsigned_release, {}, "failed/unsigned", 1},
      {"equal to running", "pending", "1.8.0", "1.8.0", true, true, true, {}, {}, "installed/", 0},
      {"older than running",
       "pending",
       "1.7.0",
       "1.8.0",
       true,
       true,
       true,
       {},
       {},
       "failed/the Server already runs a newer version",
       0},
      {"successor runs the target", "installing", "1.9.0", "1.9.0", false, false, false, {}, {}, "installed/", 0},
      {"successor runs another version",
       "installing",
       "1.9.0",
       "1.8.0",
       true,
       true,
       true,
       {},
       {},
       "failed/the program was not replaced",
       0},
      {"finished stays", "failed", "1.9.0", "1.8.0", true, true, true, {}, {}, "failed/", 0},
  };
  // The cases share one tenant and one document key, so Hold replaces what the case before left
  // behind, and the installer is reset with it.
  for (const auto& c : cases) {
    Hold(c.target, c.stored_phase);
    *installer_ = FakeInstaller{};
    installer_->before_start = c.before_start;
    installer_->after_start = c.after_start;
    // A due case runs at exactly two hours, so the due instant itself already counts as due. The
    // others run at 90 minutes, half an hour early.
    clock_->Set(c.due ? kT0 + std::chrono::hours(2) : kT0 + std::chrono::minutes(90));
    // A failed install is still a successful pass: its outcome goes into the stored phase and
    // message, not into the returned error.
    ASSERT_FALSE(Pass(c.running, c.window_up, c.asked)->run(Context(), pharmacy_)) << c.what;
    EXPECT_EQ(Stored(), c.want) << c.what;
    EXPECT_EQ(installer_->installs, c.installs) << c.what;
    const bool shown = c.want.starts_with("pending") || c.want.starts_with("installing");
    EXPECT_EQ(installer_->shown, shown ? c.target : "none") << c.what;
  }
  // One line for the whole table: the unreachable case logs it, the busy case is retried without
  // it.
  EXPECT_EQ(Logged("scheduled update: the version could not be fetched; trying again"), 1);
}

TEST_F(ScheduledPass, NotOfferedForAnHourFails) {
  Hold("1.9.0");
  installer_->before_start = errors::Errorf("%w (HTTP 404)", updates::kErrNotOffered);
  clock_->Set(kT0 + std::chrono::hours(2));
  // One object serves all the runs below, since the time of the first refusal is kept in memory
  // and a new object would start the hour again.
  auto pass = Pass("1.8.0", true, true);
  for (int minute : {0, 30, 59}) {
    clock_->Set(kT0 + std::chrono::hours(2) + std::chrono::minutes(minute));
    ASSERT_FALSE(pass->run(Context(), pharmacy_));
    EXPECT_EQ(Stored(), "pending/") << minute;
  }
  EXPECT_EQ(Logged("scheduled update: the download server does not offer the version yet"), 3);
  // Sixty minutes after the first refusal at 11:30. At 59 minutes the schedule was still pending,
  // so the limit lies at the full hour.
  clock_->Set(kT0 + std::chrono::hours(3));
  ASSERT_FALSE(pass->run(Context(), pharmacy_));
  EXPECT_EQ(Stored(), "failed/not offered");
  EXPECT_EQ(installer_->shown, "none");
  EXPECT_EQ(Logged("scheduled update: finished"), 1);
}

TEST_F(ScheduledPass, NothingHeldShowsNothing) {
  // A value left from before, so that "none" below proves the pass cleared it.
  installer_->shown = "stale";
  ASSERT_FALSE(Pass("1.8.0", true, true)->run(Context(), pharmacy_));
  EXPECT_EQ(installer_->shown, "none");
  EXPECT_EQ(installer_->installs + installer_->prepared, 0);
}

}  // namespace
}  // namespace veltrano::app
