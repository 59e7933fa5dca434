/*
 * Tests the terminal's pass over its folder and the HTTP view of its log, against a migrated
 * Postgres store. The fixture replaces what has to be controlled: a fake clock, an order service
 * with scripted answers and a file system that can refuse to remove or rename. Pass tests write
 * files into a temporary folder, run a pass and then look at the status, the log, the folder and
 * the recorded order changes. Log tests mostly store events directly and send requests through the
 * registered routes. The base fixture must be set up first, since the host is built on its store.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/plugins/pickup-terminal/terminal.h"
#include "server/plugins/pickup-terminal/testfolder_test.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using namespace std::chrono_literals;

// The clock starts here and moves only when a test advances it. The sample lines carry 09:00 and
// 09:30 of the same day, so they lie shortly before it.
const time::Time kStart = time::Date(2026, 3, 5, 10, 0, 0);

// An order service that records every change and answers what the test scripted.
class ScriptedOrders : public plugin::OrderService {
 public:
  Result<plugin::StatusChanged> ChangeStatus(const Context&, const tenant::ID&,
                                             const plugin::StatusChange& change) override {
    const std::lock_guard lock(mu);
    // Recorded before the scripted failure is looked at, so calls counts failed attempts as well.
    calls.push_back(change);
    if (fail) return Fail(fail);
    return answer;
  }
  std::vector<plugin::StatusChange> calls;
  // By default a change takes effect at once, without a queued job.
  plugin::StatusChanged answer{.Changed = true, .Queued = false, .JobID = ""};
  // Left empty, changes succeed; once set, each call returns it until a test clears it.
  Error fail;
  std::mutex mu;
};

// A file system whose removals fail while asked to, as a server stopped before it removed a file.
class StoppingFiles : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& p) override { return os->Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return os->Lstat(p); }
  Result<std::vector<DirEntry>> List(const std::string& d) override { return os->List(d); }
  Error RenameNoReplace(const std::string& a, const std::string& b) override {
    // Only the rename that must not replace a file is blocked; Rename and Link still work.
    if (stopRenaming) return errors::New("busy");
    return os->RenameNoReplace(a, b);
  }
  Error Link(const std::string& a, const std::string& b) override { return os->Link(a, b); }
  Error Rename(const std::string& a, const std::string& b) override { return os->Rename(a, b); }
  Error Remove(const std::string& p) override {
    // Fails before touching the disk, so the file really stays in the folder.
    if (stopRemoving) return errors::New("stopped");
    return os->Remove(p);
  }
  Result<std::string> ReadFile(const std::string& p, std::uint64_t max) override { return os->ReadFile(p, max); }
  Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& d, std::string_view prefix) override {
    return os->CreateTemp(d, prefix);
  }
  // Calls that are not stopped go to the real file system, so the tests can check the folder
  // itself.
  std::shared_ptr<FileSystem> os = SystemFiles();
  bool stopRemoving = false;
  bool stopRenaming = false;
};

// An arrival line in the device's format. The closing newline lets tests join lines into a file by
// simple concatenation.
std::string In(std::string_view order, std::string_view code, std::string_view status = "30") {
  return "Ein," + std::string(order) + "," + std::string(status) + "," + std::string(code) +
         ",K1,A3,05.03.2026 09:00:00\n";
}
// A take-out line. It shares K1 and A3 with the lines from In, so events of different orders still
// have these two values in common.
std::string Out(std::string_view order, std::string_view code) {
  return "Aus," + std::string(order) + ",40," + std::string(code) + ",K1,A3,05.03.2026 09:30:00\n";
}

class Pass : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base may have skipped or failed without a usable store, and a return inside its SetUp
    // does not end this one.
    if (IsSkipped() || HasFatalFailure()) return;
    host_ = plugin::NewHost(store_, Declaration(), clock_, plugin::Services{.Orders = orders_});
    terminal_ = NewTerminal(host_);
    // Only this terminal gets the stoppable files. The routes below are built from the host, so
    // their handlers share its store, clock and order service but not this replacement.
    terminal_.fs = files_;
    ctx_ = plugin::WithPharmacy(Context(), tenant_);
    Settings s;
    s.Folder = folder_.path();
    s.In.SendMail = true;
    s.In.MailTemplateID = "pickup";
    // Version 0 means that no settings have been saved yet. This save creates version 1, which a
    // later test passes when it saves again.
    ASSERT_TRUE(terminal_.saveSettings(ctx_, tenant_, 0, s).has_value());
    auto routes = Declaration()->Routes(host_);
    ASSERT_TRUE(routes.has_value()) << routes.error().Text();
    for (const plugin::Route& route : *routes) mux_.HandleFunc(route.Pattern(), route.Handler);
  }

  PassStatus status() {
    PassStatus s;
    // An Error is true when something failed, so EXPECT_FALSE means success here and in the calls
    // below.
    EXPECT_FALSE(terminal_.getJSON(ctx_, tenant_, terminal_.status, "last", s));
    return s;
  }
  // The whole log, newest first.
  std::vector<StoredEvent> log() {
    std::vector<StoredEvent> out;
    EXPECT_FALSE(terminal_.scan(ctx_, tenant_, [&](const StoredEvent& e) {
      out.push_back(e);
      return true;
    }));
    return out;
  }
  void record(std::int64_t claim, int line, const Event& e) {
    ASSERT_FALSE(terminal_.record(ctx_, tenant_, EventID(claim, line), e));
  }
  Event pending(std::string_view order, std::string_view direction = "in") {
    // Read time is the clock's current time, while the time of the event comes from the line:
    // 09:00 for an arrival and 09:30 for a take-out, both in UTC.
    Event e = EventOf("f", clock_->Now(),
                      ParseLine(1, direction == "in" ? In(order, "4711") : Out(order, "4711"), time::Zone::UTC()));
    return e;
  }
  // A processed arrival in the box, as a resend finds it.
  Event ready(std::string_view order) {
    Event e = pending(order);
    e.Outcome = "done";
    e.Status = "pickupready";
    return e;
  }
  http::ResponseRecorder serve(const std::string& method, const std::string& target) {
    http::Request r = http::NewRequest(method, "/api/v1/plugins/pickup-terminal" + target, "");
    // The handlers take the pharmacy from the request's context, so it has to be set before
    // serving.
    r.SetContext(ctx_);
    auto rec = http::ServeInProcess(mux_, std::move(r));
    EXPECT_TRUE(rec.has_value());
    // EXPECT_TRUE does not stop the test, so an empty recorder stands in for a missing answer
    // instead of reading a value that is not there.
    return rec.value_or(http::ResponseRecorder{});
  }
  static json::Value parsed(const http::ResponseRecorder& rec) {
    auto v = json::Parse(rec.Body);
    EXPECT_TRUE(v.has_value()) << rec.Body;
    return v.value_or(json::Value());
  }
  static std::string code(const http::ResponseRecorder& rec) {
    const json::Value v = parsed(rec);
    const json::Value* e = v.Find("error");
    const json::Value* c = e ? e->Find("code") : nullptr;
    // Falls back to the whole body, so a failed comparison shows what was answered instead.
    return c ? c->Text() : rec.Body;
  }

  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(kStart);
  std::shared_ptr<ScriptedOrders> orders_ = std::make_shared<ScriptedOrders>();
  std::shared_ptr<StoppingFiles> files_ = std::make_shared<StoppingFiles>();
  testing::TempFolder folder_;
  plugin::Host host_;
  Terminal terminal_;
  Context ctx_;
  http::ServeMux mux_;
};

// The file has four lines: an arrival, a broken line, a blank one and a take-out. Three events are
// stored, under the numbers 1, 2 and 4.
TEST_F(Pass, StoresProcessesAndRemovesTheFile) {
  folder_.Write("pickup-events.dat", In("1001", "4711") + "kaputt\n\n" + Out("1002", "4712"));
  EXPECT_EQ(terminal_.pass(ctx_), 60s);

  const PassStatus s = status();
  EXPECT_EQ(s.Result, "ok");
  ASSERT_TRUE(s.LastFile.has_value());
  EXPECT_EQ(s.LastFile->Lines, 3);
  EXPECT_TRUE(s.CheckedAt.Identical(kStart));
  EXPECT_FALSE(folder_.Exists("pickup-events.dat"));
  // The pass gives the file a new name when it claims it, so both names have to be gone.
  EXPECT_FALSE(folder_.Exists(s.LastFile->Name));

  const std::vector<StoredEvent> events = log();
  ASSERT_EQ(events.size(), 3u);
  // The log is newest first, so index 0 is the last line of the file.
  EXPECT_EQ(events[0].ID.substr(19), "00004");  // blank lines keep their number
  EXPECT_EQ(events[0].Event.Outcome, "done");
  EXPECT_EQ(events[0].Event.Status, "complete");
  EXPECT_FALSE(events[0].Event.Mailed);
  EXPECT_EQ(events[1].Event.Outcome, "unreadable");
  EXPECT_EQ(events[1].Event.Attempts, 0);
  EXPECT_EQ(events[2].Event.Outcome, "done");
  EXPECT_EQ(events[2].Event.Status, "pickupready");
  EXPECT_TRUE(events[2].Event.Mailed);

  // The unreadable line never reaches the order service. Calls come in file order, the reverse of
  // the log.
  ASSERT_EQ(orders_->calls.size(), 2u);
  EXPECT_EQ(orders_->calls[0].OrderNumber, "1001");
  ASSERT_TRUE(orders_->calls[0].Mail.has_value());
  EXPECT_EQ(orders_->calls[0].Mail->TemplateID, "pickup");
  EXPECT_EQ(orders_->calls[0].Mail->Values.at("PICKUP_TERMINAL_CODE"), "4711");
  EXPECT_TRUE(orders_->calls[0].Unattended);
  // SetUp turns mail on for arrivals only.
  EXPECT_FALSE(orders_->calls[1].Mail.has_value());
}

TEST_F(Pass, AFileLeftAfterItsLinesWereStoredIsStoredOnceAndRemovedNextTime) {
  folder_.Write("pickup-events.dat", In("1001", "4711") + Out("1002", "4712"));
  // The lines are stored and processed before the removal fails, so this pass leaves both two
  // events and the claimed file behind.
  files_->stopRemoving = true;
  terminal_.pass(ctx_);
  EXPECT_EQ(status().Result, "unreadable");
  ASSERT_EQ(log().size(), 2u);

  files_->stopRemoving = false;
  clock_->Advance(1min);
  // Reads the same claimed file again. Its lines must lead to the same ids, or the log would grow
  // to four events.
  terminal_.pass(ctx_);
  const PassStatus s = status();
  EXPECT_EQ(s.Result, "ok");
  ASSERT_TRUE(s.LastFile.has_value());
  EXPECT_FALSE(folder_.Exists(s.LastFile->Name));
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(orders_->calls.size(), 2u);  // processed once, in the first pass
}

// What counts for the age limit is when an event was read, not when its file was claimed.
TEST_F(Pass, AFileClaimedLongAgoIsProcessedWhenItIsFinallyRead) {
  Event stale = pending("0999");
  // Read 49 hours ago and still pending, one hour past the limit, so the pass must leave it alone.
  // The only call comes from the new file.
  stale.ReadAt = kStart.Add(-49h);
  record(kStart.Add(-49h).UnixNano(), 1, stale);
  folder_.Write("pickup-events.dat", In("1001", "4711"));
  terminal_.pass(ctx_);
  ASSERT_EQ(orders_->calls.size(), 1u);

  // A file claimed three days ago that could not be read until now.
  folder_.Write(ClaimedName("pickup-events.dat", kStart.Add(-72h)), In("1000", "4710"));
  clock_->Advance(1min);
  terminal_.pass(ctx_);
  ASSERT_EQ(orders_->calls.size(), 2u);
  EXPECT_EQ(orders_->calls[1].OrderNumber, "1000");
  const std::vector<StoredEvent> events = log();
  // The log follows creation, so its last entry is order 0999, which was stored first, although
  // order 1000 carries the older claim.
  EXPECT_EQ(events.back().Event.Outcome, "pending");  // read more than 48 hours ago
}

TEST_F(Pass, AFileOfMoreLinesThanIdsIsReadToItsLastNumberableLineAndItsRestSetAside) {
  const std::string big = ClaimedName("pickup-events.dat", kStart.Add(-1h));
  folder_.Write(big, In("1000", "4710") + std::string(kMaxFileLines - 2, '\n') + In("1001", "4711") +
                         Out("1002", "4712") + Out("1003", "4713"));
  folder_.Write("pickup-events.dat", In("1004", "4714"));
  terminal_.pass(ctx_);
  EXPECT_EQ(status().Result, "ok");
  EXPECT_FALSE(folder_.Exists(big));
  EXPECT_EQ(folder_.Read(big + std::string(kRemainderSuffix)), Out("1002", "4712") + Out("1003", "4713"));
  std::vector<std::string> ids;
  for (const StoredEvent& e : log()) ids.push_back(e.ID.substr(19) + " " + e.Event.OrderNumber);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"00001 1000", "00001 1004", "99999 1001"}));
}

TEST_F(Pass, AnUnreadableClaimedFileEndsThePass) {
  const std::string big = ClaimedName("pickup-events.dat", kStart.Add(-1h));
  folder_.Write(big, "");
  // Growing the empty file by truncate puts it one byte over the size limit without writing the
  // content.
  ASSERT_EQ(::truncate((folder_ / big).c_str(), static_cast<off_t>(kMaxFileBytes + 1)), 0);
  folder_.Write("pickup-events.dat", In("1001", "4711"));
  terminal_.pass(ctx_);
  const PassStatus s = status();
  EXPECT_EQ(s.Result, "unreadable");
  EXPECT_FALSE(s.LastFile.has_value());
  EXPECT_TRUE(folder_.Exists(big));
  // Claiming comes before reading: the live file is already renamed, but its lines wait until the
  // older claim can be read.
  EXPECT_TRUE(log().empty()) << "the file claimed after it waits";
  EXPECT_FALSE(folder_.Exists("pickup-events.dat")) << "it was claimed and stays so";
}

TEST_F(Pass, ABusyLiveFileStillLetsTheUnfinishedClaimsBeRead) {
  folder_.Write(ClaimedName("pickup-events.dat", kStart.Add(-1h)), In("1000", "4710"));
  folder_.Write("pickup-events.dat", In("1001", "4711"));
  // The live file cannot be claimed, yet the file claimed an hour ago needs no rename and is read.
  files_->stopRenaming = true;
  terminal_.pass(ctx_);
  EXPECT_EQ(status().Result, "file_busy");
  EXPECT_TRUE(folder_.Exists("pickup-events.dat"));
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].Event.OrderNumber, "1000");
}

TEST_F(Pass, SettingsThatCannotBeReadLeaveTheStatusAndComeBackInAMinute) {
  folder_.Write("pickup-events.dat", In("1001", "4711"));
  terminal_.pass(ctx_);
  const PassStatus before = status();
  // Written past saveSettings, because a number as folder is meant to make the settings
  // unreadable.
  ASSERT_TRUE(
      host_.Documents()
          .Put(ctx_, tenant_, terminal_.settings,
               store::PutRequest{.ID = "settings", .Payload = R"({"folder":5})", .Indexes = {}, .ExpectedVersion = -1})
          .has_value());
  clock_->Advance(1h);
  EXPECT_EQ(terminal_.pass(ctx_), 60s);
  // The clock is an hour further on, so an unchanged time proves that the pass wrote no new
  // status.
  EXPECT_TRUE(status().CheckedAt.Identical(before.CheckedAt));
}

TEST_F(Pass, WithoutAFolderDueEventsAreStillProcessed) {
  // Fresh settings have no folder. The interval of 300 seconds differs from the usual 60, so the
  // returned wait shows that these settings were used.
  Settings s;
  s.IntervalSeconds = 300;
  auto loaded = terminal_.loadSettings(ctx_, tenant_);
  ASSERT_TRUE(terminal_.saveSettings(ctx_, tenant_, loaded->first, s).has_value());
  record(kStart.UnixNano(), 1, pending("1001"));
  EXPECT_EQ(terminal_.pass(ctx_), 300s);
  EXPECT_EQ(status().Result, "not_configured");
  EXPECT_EQ(orders_->calls.size(), 1u);
}

TEST_F(Pass, ARestoredLogPushesTheNextClaimPastItsNewestEvent) {
  const time::Time later = kStart.Add(5h);
  // The newest event lies five hours ahead of the clock. A claim taken from the clock alone would
  // sort before it, so the next one is its time plus one nanosecond.
  record(later.UnixNano(), 1, pending("1001"));
  auto next = terminal_.nextClaim(ctx_, tenant_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->UnixNano(), later.UnixNano() + 1);
}

TEST_F(Pass, SixtyDueEventsAreProcessedFiftyAtATimeOldestFirst) {
  for (int i = 0; i < 60; ++i) record(kStart.UnixNano(), i + 1, pending(std::to_string(1000 + i)));
  const auto s = terminal_.loadSettings(ctx_, tenant_)->second;
  ASSERT_FALSE(terminal_.processDue(ctx_, tenant_, s));
  ASSERT_EQ(orders_->calls.size(), 50u);
  // The first call handles orders 1000 to 1049 and leaves ten; the second starts at 1050.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(orders_->calls[i].OrderNumber, std::to_string(1000 + i));
  ASSERT_FALSE(terminal_.processDue(ctx_, tenant_, s));
  ASSERT_EQ(orders_->calls.size(), 60u);
  EXPECT_EQ(orders_->calls[50].OrderNumber, "1050");
}

TEST_F(Pass, AFailingChangeBacksOffAndStopsAfterTheSixthAttempt) {
  orders_->fail = plugin::ErrNotConfigured;
  record(kStart.UnixNano(), 1, pending("1001"));
  const auto s = terminal_.loadSettings(ctx_, tenant_)->second;
  // The wait doubles after each failure, counted from the processing time: five waits between six
  // attempts, 31 minutes in all.
  for (const int minutes : {1, 2, 4, 8, 16}) {
    ASSERT_FALSE(terminal_.processDue(ctx_, tenant_, s));
    const StoredEvent e = log()[0];
    EXPECT_EQ(e.Event.Outcome, "failed");
    EXPECT_EQ(e.Event.Code, "plugin.not_configured");
    ASSERT_TRUE(e.Event.NextAttemptAt.has_value());
    EXPECT_EQ(e.Event.NextAttemptAt->Sub(*e.Event.ProcessedAt), std::chrono::minutes(minutes));
    // One second before the event is due, a run must not touch it; the last second then makes it
    // due for the next round.
    clock_->Advance(std::chrono::minutes(minutes) - 1s);
    ASSERT_FALSE(terminal_.processDue(ctx_, tenant_, s));
    EXPECT_EQ(log()[0].Version, e.Version);  // not yet due
    clock_->Advance(1s);
  }
  ASSERT_FALSE(terminal_.processDue(ctx_, tenant_, s));
  const StoredEvent last = log()[0];
  // The sixth failure sets no next attempt, so even a day later the number of calls stays at six.
  EXPECT_EQ(last.Event.Attempts, 6);
  EXPECT_FALSE(last.Event.NextAttemptAt.has_value());
  clock_->Advance(24h);
  ASSERT_FALSE(terminal_.processDue(ctx_, tenant_, s));
  EXPECT_EQ(orders_->calls.size(), 6u);
}

// Calls apply directly on events in memory, so the outcome can be read from the event without a
// file or the log.
TEST_F(Pass, TheRulesDecideTheOutcome) {
  auto s = terminal_.loadSettings(ctx_, tenant_)->second;
  Event ignored = pending("1001");
  // 40 is what the take-out lines carry; on an arrival it is skipped.
  ignored.DeviceStatus = "40";
  terminal_.apply(ctx_, tenant_, ignored, s);
  EXPECT_EQ(ignored.Outcome, "skipped");
  EXPECT_EQ(ignored.Code, "plugin.pickup-terminal.device_status_ignored");

  Event noCode = pending("1001");
  noCode.PickupCode.clear();
  terminal_.apply(ctx_, tenant_, noCode, s);
  EXPECT_EQ(noCode.Outcome, "failed");
  EXPECT_EQ(noCode.Code, "plugin.pickup-terminal.pickup_code_missing");
  // Unlike a failed order change, a missing code is not scheduled for another attempt.
  EXPECT_FALSE(noCode.NextAttemptAt.has_value());

  // Without a target status the event is done, though no order is changed.
  s.In.Status.clear();
  Event noTarget = pending("1001");
  terminal_.apply(ctx_, tenant_, noTarget, s);
  EXPECT_EQ(noTarget.Outcome, "done");

  s.Out.Enabled = false;
  Event out = pending("1001", "out");
  terminal_.apply(ctx_, tenant_, out, s);
  EXPECT_EQ(out.Code, "plugin.pickup-terminal.direction_disabled");
  // None of the four events so far may have reached the order service.
  EXPECT_TRUE(orders_->calls.empty());

  s = terminal_.loadSettings(ctx_, tenant_)->second;
  // Queued counts as done even though nothing has changed yet, but the event is not marked as
  // mailed.
  orders_->answer = {.Changed = false, .Queued = true, .JobID = "job-1"};
  Event queued = pending("1001");
  terminal_.apply(ctx_, tenant_, queued, s);
  EXPECT_EQ(queued.Outcome, "done");
  EXPECT_FALSE(queued.Mailed);
  // Neither changed nor queued: the outcome is unchanged, and the target status is still noted on
  // the event.
  orders_->answer = {};
  Event unchanged = pending("1001");
  terminal_.apply(ctx_, tenant_, unchanged, s);
  EXPECT_EQ(unchanged.Outcome, "unchanged");
  EXPECT_EQ(unchanged.Status, "pickupready");
}

// ---- the log view ----

TEST_F(Pass, TheLogRefusesBadParameters) {
  // Covers values just outside the range, a repeated and an unknown key, wrong case and malformed
  // values. after=123 fails because it does not have the form of an event id.
  for (const std::string query : {"limit=0", "limit=501", "limit=x", "q=a&q=b", "other=1", "direction=In", "after=123",
                                  "from=gestern", "outcome=fertig"}) {
    SCOPED_TRACE(query);
    const auto rec = serve("GET", "/log?" + query);
    EXPECT_EQ(rec.Code, 400);
    EXPECT_EQ(code(rec), "request.invalid_parameter");
  }
  // An empty search and a limit with blanks around it are accepted, and 500 is still within the
  // range.
  const auto empty = serve("GET", "/log?q=&limit=%20500%20");
  EXPECT_EQ(empty.Code, 200);
  EXPECT_EQ(empty.Body, "{\"events\":[],\"nextCursor\":null}\n");
}

TEST_F(Pass, TheLogPagesByCursor) {
  for (int i = 0; i < 201; ++i) record(kStart.UnixNano(), i + 1, pending(std::to_string(1000 + i)));
  const json::Value first = parsed(serve("GET", "/log?direction=in&from=2026-03-05T00:00:00Z"));
  ASSERT_EQ(first.Find("events")->Items().size(), 200u);
  const std::string cursor = first.Find("nextCursor")->Text();
  EXPECT_EQ(cursor, EventID(kStart.UnixNano(), 2));
  const json::Value second = parsed(serve("GET", "/log?direction=in&after=" + cursor));
  ASSERT_EQ(second.Find("events")->Items().size(), 1u);
  EXPECT_EQ(second.Find("events")->Items()[0].Find("id")->Text(), EventID(kStart.UnixNano(), 1));
  EXPECT_TRUE(second.Find("nextCursor")->IsNull());
}

// Four events, oldest first: 1001 put in, 1002 put in, 1002 put in but skipped, 1001 taken out.
// All share compartment A3, so a common compartment alone must not tie two orders together.
TEST_F(Pass, InOnlyAndResendFollowTheBox) {
  auto done = [&](Event e) {
    e.Outcome = "done";
    e.Status = "pickupready";
    return e;
  };
  record(kStart.UnixNano(), 1, done(pending("1001")));
  record(kStart.UnixNano(), 2, done(pending("1002")));
  Event skipped = pending("1002");
  skipped.Outcome = "skipped";
  record(kStart.UnixNano(), 3, skipped);
  Event out = pending("1001", "out");
  // The take-out carries another pickup code, so it has to be matched to the arrival by something
  // else.
  out.PickupCode = "9999";
  out.Outcome = "done";
  record(kStart.UnixNano(), 4, out);

  const json::Value inOnly = parsed(serve("GET", "/log?direction=in-only"));
  // Event 4 is a take-out and hides event 1, and event 3 hides event 2. Only event 3 is left,
  // because for this view a skipped event counts like others.
  ASSERT_EQ(inOnly.Find("events")->Items().size(), 1u);
  EXPECT_EQ(inOnly.Find("events")->Items()[0].Find("id")->Text(), EventID(kStart.UnixNano(), 3));

  // The newer take-out blocks the resend of event 1. Event 2 may be resent, because the newer
  // put-in of its order was skipped.
  const auto takenOut = serve("POST", "/log/" + EventID(kStart.UnixNano(), 1) + "/resend");
  EXPECT_EQ(code(takenOut), "resource.conflict");
  const auto resent = serve("POST", "/log/" + EventID(kStart.UnixNano(), 2) + "/resend");
  ASSERT_EQ(resent.Code, 200) << resent.Body;
  const json::Value answer = parsed(resent);
  EXPECT_FALSE(answer.Find("queued")->AsBool());
  EXPECT_TRUE(answer.Find("jobId")->IsNull());
  EXPECT_FALSE(answer.Find("event")->Find("resentAt")->IsNull());
  // The refused resend must not have reached the order service.
  ASSERT_EQ(orders_->calls.size(), 1u);
  EXPECT_TRUE(orders_->calls[0].Resend);
  EXPECT_EQ(orders_->calls[0].Status, "pickupready");

  EXPECT_EQ(code(serve("POST", "/log/" + EventID(kStart.UnixNano(), 1).substr(1) + "/retry")), "resource.not_found");
  EXPECT_EQ(code(serve("POST", "/log/" + EventID(kStart.UnixNano(), 9) + "/retry")), "resource.not_found");
  EXPECT_EQ(code(serve("POST", "/log/" + EventID(kStart.UnixNano(), 1) + "/retry")), "resource.conflict");
}

TEST_F(Pass, TheLogFiltersBySearchOutcomeAndTime) {
  Event unreadable = EventOf("f", kStart, ParseLine(1, "kaputt", time::Zone::UTC()));
  record(kStart.Add(-30h).UnixNano(), 1, unreadable);
  Event boxed = pending("1001");
  boxed.Compartment = "Fach-Ä7";
  record(kStart.Add(-30h).UnixNano(), 2, boxed);
  // Claimed 30 hours before from, but read only now: still found.
  Event recovered = pending("1002");
  recovered.OccurredAt = kStart.Add(1h);
  // 30 hours is more than the 24 hours of slack, so a scan that stopped by claim time would miss
  // this event.
  record(kStart.Add(-30h).UnixNano(), 3, recovered);

  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    const json::Value v = parsed(serve("GET", "/log?" + query));
    for (const json::Value& e : v.Find("events")->Items()) out.push_back(e.Find("id")->Text().substr(19));
    return out;
  };
  EXPECT_EQ(ids("q=fach-%C3%847"), std::vector<std::string>{"00002"});
  EXPECT_EQ(ids("q=%201002%20"), std::vector<std::string>{"00003"});
  EXPECT_EQ(ids("outcome=unreadable"), std::vector<std::string>{"00001"});
  EXPECT_EQ(ids("from=2026-03-05T10:30:00Z"), std::vector<std::string>{"00003"});
  EXPECT_EQ(ids("to=2026-03-05T09:30:00Z&direction=in"), std::vector<std::string>{"00002"});
  const json::Value all = parsed(serve("GET", "/log?outcome=unreadable"));
  EXPECT_TRUE(all.Find("events")->Items()[0].Find("direction")->IsNull());
  EXPECT_TRUE(all.Find("events")->Items()[0].Find("occurredAt")->IsNull());
}

TEST_F(Pass, AQueuedResendLeavesTheEventAsItWas) {
  record(kStart.UnixNano(), 1, ready("1001"));
  orders_->answer = {.Changed = false, .Queued = true, .JobID = "job-7"};
  // With the change only queued, resentAt stays null and the event can be resent again.
  const json::Value v = parsed(serve("POST", "/log/" + EventID(kStart.UnixNano(), 1) + "/resend"));
  EXPECT_TRUE(v.Find("queued")->AsBool());
  EXPECT_EQ(v.Find("jobId")->Text(), "job-7");
  EXPECT_TRUE(v.Find("event")->Find("resentAt")->IsNull());
  EXPECT_TRUE(v.Find("event")->Find("resendable")->AsBool());

  Settings s = terminal_.loadSettings(ctx_, tenant_)->second;
  // A resend needs mail turned on for arrivals, so without it the answer is an error.
  s.In.SendMail = false;
  ASSERT_TRUE(terminal_.saveSettings(ctx_, tenant_, 1, s).has_value());
  EXPECT_EQ(code(serve("POST", "/log/" + EventID(kStart.UnixNano(), 1) + "/resend")), "plugin.not_configured");
}

TEST_F(Pass, AResendThatChangedNothingIsAConflictAndMarksNothing) {
  record(kStart.UnixNano(), 1, ready("1001"));
  orders_->answer = {.Changed = false, .Queued = false, .JobID = ""};
  EXPECT_EQ(code(serve("POST", "/log/" + EventID(kStart.UnixNano(), 1) + "/resend")), "resource.conflict");
  // The order service was asked, so the conflict comes from its answer and not from an earlier
  // check.
  ASSERT_EQ(orders_->calls.size(), 1u);
  const json::Value log = parsed(serve("GET", "/log"));
  ASSERT_EQ(log.Find("events")->Items().size(), 1u);
  const json::Value& stored = log.Find("events")->Items()[0];
  EXPECT_TRUE(stored.Find("resentAt")->IsNull());
  EXPECT_FALSE(stored.Find("mailed")->AsBool());
}

TEST_F(Pass, RetryProcessesAFailedEventAgain) {
  Event failed = pending("1001");
  failed.Outcome = "failed";
  // Six attempts is where the automatic ones stop. A retry by hand still runs, and it counts on to
  // 7 instead of starting over.
  failed.Attempts = 6;
  record(kStart.UnixNano(), 1, failed);
  const auto rec = serve("POST", "/log/" + EventID(kStart.UnixNano(), 1) + "/retry");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const json::Value v = parsed(rec);
  EXPECT_EQ(v.Find("outcome")->Text(), "done");
  EXPECT_EQ(v.Find("attempts")->Text(), "7");
  EXPECT_TRUE(v.Find("resendable")->AsBool());
  EXPECT_EQ(v.Find("direction")->Text(), "in");
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
