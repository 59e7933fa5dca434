/*
 * Checks the note editor, the job executor and the queued writer, first with fakes and then on a
 * real queue over a migrated database. Background tasks are held in a list and run by the test,
 * which makes the time between a write and its read-back observable. The editor rig records
 * writes, refreshes and log entries for most of the cases. The queue test sends a note through
 * submission, execution and the stored job.
 */
#include "server/app/writes/writes_notes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using zeredivawrites::Outcome;

const tenant::ID kNord = tenant::MustParse("apotheke-nord");

// Records a call before answering it, so a refused write appears in written as well. Entries have
// the form "A-1:text", number first.
class fakeNoteDashboard final : public internalNoteDashboard {
 public:
  Error fail;
  std::vector<std::string> written;
  Error SetInternalNote(const Context&, const tenant::ID&, std::string_view number, const std::string& note) override {
    written.push_back(std::string(number) + ":" + note);
    return fail;
  }
};

// Keeps the started tasks so that a test runs them when it wants.
struct heldTasks {
  std::vector<std::function<void()>> tasks;
  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as an editor may start tasks.
  backgroundTask start() {
    return [this](std::function<void()> work) { tasks.push_back(std::move(work)); };
  }
  // Tasks run in the order they were started. They must not start further ones through this
  // object, since growing the vector would invalidate the loop's iterators.
  void runAll() {
    for (auto& t : tasks) t();
    tasks.clear();
  }
};

// The editor is built from the members above it, so it has to stay declared last. Its refresh and
// its task starter point into the rig, which therefore must not be copied or moved once in use.
struct editorRig {
  std::shared_ptr<fakeNoteDashboard> dashboard = std::make_shared<fakeNoteDashboard>();
  heldTasks background;
  std::vector<std::string> refreshed;
  Error refreshFails;
  bool refreshHadDeadline = false;
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  std::shared_ptr<internalNoteEditor> editor = std::make_shared<internalNoteEditor>(
      dashboard,
      [this](const Context& ctx, const tenant::ID&, const orders::OrderNumber& number) {
        refreshed.push_back(number.String());
        // True when the context has a deadline and has not been cancelled, which is what a
        // detached context with a time limit looks like.
        refreshHadDeadline = ctx.Deadline().has_value() && !ctx.Err();
        return refreshFails;
      },
      background.start(), log::Logger(logs));
};

orders::OrderNumber number(std::string_view text) { return orders::ParseOrderNumber(text).value(); }

// The caller's context is cancelled between the write and the read-back, and the refresh is made
// to fail. The write must already have succeeded, and the failure may show up only in the log.
TEST(InternalNoteEditor, WritesThenReadsBackInATaskOfItsOwn) {
  editorRig rig;
  auto [cancelled, cancel] = WithCancel(Context());
  auto note = rig.editor->SetInternalNote(cancelled, kNord, number("A-1"), "Rückruf morgen");
  ASSERT_TRUE(note) << note.error().Text();
  EXPECT_EQ(*note, "Rückruf morgen");
  EXPECT_EQ(rig.dashboard->written, std::vector<std::string>{"A-1:Rückruf morgen"});
  EXPECT_TRUE(rig.refreshed.empty()) << "the write returned before the read-back";
  ASSERT_EQ(rig.background.tasks.size(), 1u);

  cancel();  // the caller's end does not end the read-back
  // Setting this after the write still works, because the refresh reads the field when the held
  // task runs.
  rig.refreshFails = errors::New("shop: unreachable");
  rig.background.runAll();
  EXPECT_EQ(rig.refreshed, std::vector<std::string>{"A-1"});
  EXPECT_TRUE(rig.refreshHadDeadline);
  ASSERT_EQ(rig.logs->Count(), 1u);
  EXPECT_EQ(rig.logs->records[0].level, log::Level::Warn);
  EXPECT_EQ(rig.logs->records[0].message, "orders: the saved internal note was not read back");

  // A refused write answers no note and reads nothing back.
  rig.dashboard->fail = apperr::New("order.internal_note_unsupported");
  auto refused = rig.editor->SetInternalNote(Context(), kNord, number("A-1"), "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "order.internal_note_unsupported"));
  // runAll emptied the list, so a task found here could come only from the refused write.
  EXPECT_TRUE(rig.background.tasks.empty());
}

// Runs the editor over the real interim transport with scripted answers. The quotes in the note
// show that it is escaped in the request body and comes back to the caller unescaped.
TEST(InternalNoteEditor, OverTheInterimTransport) {
  auto session = std::make_shared<interim::testing::FakeSession>();
  session->OnText("orders/orders", R"({"error":false,"data":{"data":[{"orderNumber":"A-1","id":"17",)"
                                   R"("reservationStatus":"confirmed"}],"meta":{"pagination":{"pageCount":1,)"
                                   R"("total":1}}}})");
  session->OnText("/api/account/dashboard/order", R"({"ok":true})");
  auto transport = interim::NewInterim(
      kNord, session, [] { return time::Date(2026, 3, 31, 8, 0, 0); }, false);
  ASSERT_TRUE(transport) << transport.error().Text();
  heldTasks background;
  internalNoteEditor editor(
      std::make_shared<transportNoteDashboard<interim::Interim>>(*transport),
      [](const Context&, const tenant::ID&, const orders::OrderNumber&) { return Error(); }, background.start(),
      log::Default());
  auto note = editor.SetInternalNote(Context(), kNord, number("A-1"), "Rückruf \"morgen\"");
  ASSERT_TRUE(note) << note.error().Text();
  EXPECT_EQ(*note, "Rückruf \"morgen\"");
  const auto calls = session->Calls();
  // One call finds the order and one updates it. The id 17 and the status "confirmed" in the
  // second body are taken from the scripted order, as the caller gave just the number A-1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body,
            R"({"notesUpdate":"Rückruf \"morgen\"","order_id":17,"status":"confirmed","type":"reservation"})");
}

// Builds a job as the queue would hand it over. Subject copies the number before the request moves
// it away, so these lines must keep their order. The base is stored as raw text, and "" stands for
// a job without one.
zeredivawrites::Job noteJob(std::string number, std::string note, std::string base) {
  zeredivawrites::Job job;
  job.Kind = zeredivawrites::kInternalNote;
  job.Subject = number;
  job.Request = json::RawMessage(json::Marshal(internalNoteRequest{std::move(number), std::move(note)}).value());
  job.Base = json::RawMessage(std::move(base));
  return job;
}

TEST(InternalNoteExecutor, Table) {
  struct Case {
    std::string name;
    std::string base;  // the job's Base as stored
    zeredivawrites::ConflictPolicy policy = zeredivawrites::kRefreshFirst;
    // What the partner answers to the executor's fresh read; the note asked for is "neu" in every
    // row.
    Result<std::string> fresh;
    Outcome outcome;
    std::string problem{};
    bool writes = false;
    std::string number = "A-1";
  };
  // The rows differ in base, policy and fresh note. "already the note" and "unchanged since" both
  // end as done, but only the second writes; a base that is unknown or absent lets "neu" replace
  // "fremd" even when refreshing first.
  const std::vector<Case> cases = {
      {"already the note", R"({"note":"alt","known":true})", zeredivawrites::kRefreshFirst, std::string("neu"),
       Outcome::Done},
      {"unchanged since", R"({"note":"alt","known":true})", zeredivawrites::kRefreshFirst, std::string("alt"),
       Outcome::Done, "", true},
      {"changed elsewhere", R"({"note":"alt","known":true})", zeredivawrites::kRefreshFirst, std::string("fremd"),
       Outcome::Conflict, "resource.conflict"},
      {"changed elsewhere, overwrite", R"({"note":"alt","known":true})", zeredivawrites::kOverwrite,
       std::string("fremd"), Outcome::Done, "", true},
      {"base unknown", R"({"note":"","known":false})", zeredivawrites::kRefreshFirst, std::string("fremd"),
       Outcome::Done, "", true},
      {"no base", "", zeredivawrites::kRefreshFirst, std::string("fremd"), Outcome::Done, "", true},
      {"fresh read unreachable", R"({"note":"alt","known":true})", zeredivawrites::kRefreshFirst,
       Fail(apperr::New("partner.unreachable")), Outcome::Uncertain, "partner.unreachable"},
      {"malformed number", "", zeredivawrites::kRefreshFirst, std::string("alt"), Outcome::Failed, "", false, ""},
  };
  for (const Case& c : cases) {
    editorRig rig;
    // Counts the fresh reads, to show that a malformed number is rejected before the partner is
    // asked.
    int reads = 0;
    internalNoteExecutor executor(rig.editor, [&](const Context&, const tenant::ID&, const orders::OrderNumber&) {
      ++reads;
      return c.fresh;
    });
    const zeredivawrites::Result r = executor.Run(Context(), kNord, noteJob(c.number, "neu", c.base), c.policy);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name << ": " << r.Err.Text();
    if (!c.problem.empty()) {
      EXPECT_TRUE(apperr::HasCode(r.Err, c.problem)) << c.name << ": " << r.Err.Text();
    }
    // The outcome alone does not tell a write from a skipped one, so the number of dashboard calls
    // is checked too.
    EXPECT_EQ(rig.dashboard->written.size(), c.writes ? 1u : 0u) << c.name;
    if (c.number.empty()) {
      EXPECT_TRUE(r.Unsent) << c.name;
      EXPECT_TRUE(apperr::From(r.Err).has_value()) << c.name << ": the order fault, " << r.Err.Text();
      EXPECT_EQ(reads, 0) << c.name;
    }
  }
  editorRig rig;
  // The reader is empty on purpose: a fresh read would throw, so this also proves that an
  // undecodable request ends the run earlier.
  internalNoteExecutor executor(rig.editor, nullptr);
  zeredivawrites::Job garbled = noteJob("A-1", "neu", "");
  // Valid JSON, but an array where the request has to be an object.
  garbled.Request = json::RawMessage("[]");
  const zeredivawrites::Result r = executor.Run(Context(), kNord, garbled, zeredivawrites::kRefreshFirst);
  EXPECT_EQ(r.Outcome, Outcome::Failed);
  EXPECT_TRUE(apperr::HasCode(r.Err, "internal.error")) << r.Err.Text();
}

class NoteWritesOnTheQueue : public store::postgres::fixture::MigratedTest {};

// Submits one note with a readable local note and one with a failing local read, and compares the
// stored job with the expected JSON.
TEST_F(NoteWritesOnTheQueue, ANoteIsAJobWithTheLocalNoteAsItsBase) {
  auto s = OpenApp();
  ASSERT_NE(s, nullptr);
  auto writes = newZeredivaWrites(s, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
  editorRig rig;
  // Both readers capture these variables by reference, so a case can change the local note after
  // the writer was built. The partner's note stays "alt": it equals the first base, and the second
  // base is unknown, so neither case conflicts.
  Result<std::string> local = std::string("alt");
  std::string partner = "alt";
  noteReaders readers{
      [&](const Context&, const tenant::ID&, const orders::OrderNumber&) -> Result<std::string> { return partner; },
      [&](const Context&, const tenant::ID&, const orders::OrderNumber&) { return local; }};
  auto writer = queuedNotes(
      writes, readers, rig.dashboard,
      [](const Context&, const tenant::ID&, const orders::OrderNumber&) { return Error(); }, rig.background.start(),
      log::Default());
  ASSERT_EQ(std::dynamic_pointer_cast<queuedNoteWriter>(writer) != nullptr, true);
  // Without a queue the same call gives the plain editor, even though both readers are set.
  EXPECT_NE(std::dynamic_pointer_cast<internalNoteEditor>(
                queuedNotes(nullptr, readers, rig.dashboard, nullptr, nullptr, log::Default())),
            nullptr);

  struct Case {
    Result<std::string> local;
    std::string base;
  };
  const std::vector<Case> cases = {
      {std::string("alt"), R"({"note":"alt","known":true})"},
      {Fail(errors::New("cache: cold")), R"({"note":"","known":false})"},
  };
  for (const Case& c : cases) {
    // A tenant of its own for each case ensures that the one recent job is the one just submitted.
    const tenant::ID t = FreshTenant();
    local = c.local;
    rig.dashboard->written.clear();
    auto answer = writer->SetInternalNote(Context(), t, number("A-1"), "neu");
    auto recent = writes->Recent(Context(), t, 1);
    ASSERT_TRUE(recent && recent->size() == 1u);
    // The job may already have run during submission. If it has not been attempted, a pass is run
    // here so that the checks below see it finished.
    if (recent->front().Attempts == 0) {
      ASSERT_FALSE(writes->Pass(Context(), t));
    }
    auto job = writes->Get(Context(), t, recent->front().ID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Kind, zeredivawrites::kInternalNote);
    EXPECT_EQ(job->Subject, "A-1");
    EXPECT_EQ(job->Request.text, R"({"number":"A-1","note":"neu"})");
    EXPECT_EQ(job->Base.text, c.base);
    EXPECT_EQ(job->Expect.text, R"({"note":"neu","known":true})");
    EXPECT_EQ(job->State, zeredivawrites::State::Done);
    EXPECT_EQ(rig.dashboard->written, std::vector<std::string>{"A-1:neu"});
    // Both answers are valid: the note if the job ended while the caller waited, or an error that
    // names the queued job.
    if (answer) {
      EXPECT_EQ(*answer, "neu");
    } else {
      EXPECT_TRUE(zeredivawrites::QueuedJob(answer.error()).second) << answer.error().Text();
    }
  }
  writes->Close();
}

}  // namespace
}  // namespace veltrano::app
