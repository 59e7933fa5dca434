/*
 * Checks a batch print run from planning to summary, then the progress board, reprints from the
 * print log, and the JSON form of a request. The service tests build a Rig of fakes, take a
 * Service from it, and afterwards read what the fakes recorded: lock claims, rendered requests,
 * device jobs and log entries. A fake swapped in whole, such as another device or log, is put in
 * the rig before service() is called. Callbacks on a fake may be set later, because the service
 * shares the object. Callbacks are also how a test acts in the middle of a run, for instance to
 * drop a lease or cancel the context.
 */
#include "server/internal/domain/printing/batch.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/domain/printing/fakes_test.h"
#include "server/internal/domain/printing/service.h"

namespace veltrano::printing {
namespace {

using fakes::CodeOf;
using fakes::kPharmacy;
using fakes::kPrint;
using fakes::Rig;

// Fills in a request that is valid except for what the caller varies: one label, station s1 and
// run id r1. The 0 is the copy count, which planning accepts, while 21 is refused.
BatchRequest run(std::vector<std::string> orders, std::vector<BatchDocument> docs = {{documents::kLabel, 0}}) {
  BatchRequest r;
  r.Orders = std::move(orders);
  r.Documents = std::move(docs);
  r.Station = fakes::Station("s1");
  r.RunID = "r1";
  return r;
}

// Counts from 1, so numbered(3) gives O-1, O-2, O-3. The numbers are distinct, which the tests of
// the run limit rely on.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(Sprintf("O-%d", i));
  return out;
}

TEST(PlanBatch, AcceptsOrRefusesTheRun) {
  // 21 entries but only 20 different orders, since O-7 is already in the list. It must still be
  // planned, so the limit has to be applied after repeats are dropped.
  std::vector<std::string> repeat = numbered(20);
  repeat.emplace_back("O-7");
  struct Case {
    const char* name;
    BatchRequest req;
    std::string code;  // empty: planned
    std::vector<std::string> orders{};
    // The document type the error must name. It stays at its default where the refusal concerns
    // the orders, or where no document was given.
    documents::Type doc{};
  };
  const std::vector<Case> cases{
      {"repeats dropped", run({"A", "B", "A"}), "", {"A", "B"}},
      {"20 orders", run(numbered(20)), "", numbered(20)},
      {"21 orders", run(numbered(21)), "batch.run_too_large"},
      {"21 entries with one repeat", run(repeat), "", numbered(20)},
      {"empty number third", run({"A", "B", "", "C"}), "validation.required"},
      {"no orders", run({}), "validation.required"},
      {"label twice",
       run({"A"}, {{documents::kLabel, 0}, {documents::kLabel, 1}}),
       "document.unsupported_type",
       {},
       documents::kLabel},
      {"barcode", run({"A"}, {{documents::kBarcode, 0}}), "document.unsupported_type", {}, documents::kBarcode},
      {"no documents", run({"A"}, {}), "document.unsupported_type"},
      {"copies 21", run({"A"}, {{documents::kProtocol, 21}}), "validation.out_of_range", {}, documents::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = PlanBatch(stations::PrintProfile{}, c.req);
    if (!c.code.empty()) {
      ASSERT_FALSE(planned);
      const auto* e = errors::As<Error>(planned.error());
      // As finds the coded error inside the general one and gives null when there is none, so this
      // has to stop the test before e is dereferenced.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Doc, c.doc);
      // A refusal for size also carries the allowed range, 1 to 20, so that a caller can show it.
      if (c.code == "batch.run_too_large") {
        EXPECT_EQ(e->Min, 1);
        EXPECT_EQ(e->Max, 20);
      }
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().Text();
    std::vector<std::string> orders;
    for (const OrderJobs& j : *planned) {
      orders.push_back(j.Order);
      // The accepted cases all ask for a single label, hence exactly one job per order.
      ASSERT_EQ(j.Jobs.size(), 1u);
      EXPECT_EQ(j.Jobs[0].Order, j.Order);
    }
    // Compares sequence as well as content: A, B, A must come out as A, B, in order of first
    // appearance.
    EXPECT_EQ(orders, c.orders);
  }
}

TEST(SummariseBatch, CountsEachOrderOnce) {
  auto doc = [](bool ok, std::string code = "") {
    DocumentOutcome d;
    d.OK = ok;
    d.Code = std::move(code);
    return d;
  };
  // A code on the order itself, with no documents, stands for an order that failed before any
  // document was tried.
  auto order = [](std::vector<DocumentOutcome> docs, std::string code = "") {
    OrderOutcome o;
    o.Code = std::move(code);
    o.Documents = std::move(docs);
    return o;
  };
  const BatchSummary s = SummariseBatch({
      order({doc(true), doc(true)}),                    // completed
      order({doc(true), doc(false, "print.pending")}),  // pending
      order({doc(true), doc(false, "print.failed")}),   // partial
      order({}, "order.not_found"),                     // failed
      order({doc(false, "print.pending")}),             // pending
      order({doc(false, "resource.locked")}),           // failed
  });
  // The fields run total, completed, partial, failed, pending, and the last four add up to the
  // first: 1 + 1 + 2 + 2 = 6. Pending outranks partial, so the second order counts as pending
  // although one of its documents is done.
  EXPECT_EQ(s, (BatchSummary{6, 1, 1, 2, 2}));
}

TEST(Batch, RefusesBeforeTheBoard) {
  Rig rig;
  Service s = rig.service();
  struct Case {
    Intent intent;
    BatchRequest req;
    std::string code;
  };
  BatchRequest noStation = run({"A"});
  // A default-constructed StationID is the zero station, which Batch refuses with its own code.
  noStation.Station = stations::StationID();
  // The first two rows differ only in the intent's flags: true with true and false with false are
  // both refused, though the orders are valid.
  for (const Case& c : std::vector<Case>{{{"", true, true}, run({"A"}), "request.method_not_allowed"},
                                         {{"", false, false}, run({"A"}), "request.method_not_allowed"},
                                         {kPrint, noStation, "print.station_unknown"},
                                         {kPrint, run({}), "validation.required"}}) {
    auto out = s.Batch(Context(), kPharmacy, c.req, c.intent);
    ASSERT_FALSE(out);
    EXPECT_EQ(CodeOf(out.error()), c.code);
  }
  // A refused request must leave no trace: no order was claimed and nothing was rendered.
  EXPECT_TRUE(rig.locks->Claims.empty());
  EXPECT_TRUE(rig.renderer->Rendered.empty());
}

TEST(Batch, PrintsEachOrderUnderItsOwnLease) {
  Rig rig;
  // The sentinel is wrapped in another error, so the order.not_found expected below requires the
  // cause to be looked up through the wrapping.
  rig.orders->Fail["B"] = errors::Errorf("shop: %w", ErrUnknownOrder);
  Service s = rig.service();
  auto out =
      s.Batch(Context(), kPharmacy, run({"A", "B", "C"}, {{documents::kLabel, 0}, {documents::kProtocol, 2}}), kPrint);
  // One unknown order does not fail the call. Its failure is reported in its own outcome, and the
  // orders after it still print.
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->Orders.size(), 3u);
  EXPECT_EQ(out->Orders[1].Code, "order.not_found");
  EXPECT_TRUE(out->Orders[1].Documents.empty());
  // Skips index 1, the unknown order B, which has no documents to look at.
  for (int i : {0, 2}) {
    ASSERT_EQ(out->Orders[i].Documents.size(), 2u);
    EXPECT_TRUE(out->Orders[i].Documents[0].OK);
    EXPECT_EQ(out->Orders[i].Documents[1].Copies, 2);
  }
  EXPECT_EQ(out->Summary, (BatchSummary{3, 2, 0, 1, 0}));
  // B is claimed too, although it cannot be found, and the three releases below show that its
  // lease is given back like the others.
  EXPECT_EQ(rig.locks->Claims, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rig.locks->Releases.size(), 3u);
  EXPECT_EQ(rig.locks->Holders[0].Reason, "batch-print");
  // Two orders with two documents each make four entries; B adds none.
  EXPECT_EQ(rig.log->Entries.size(), 4u);
  // Both documents of an order carry one date, though the clock moved between them.
  EXPECT_EQ(rig.renderer->Rendered[0].LabelProducedAt, rig.renderer->Rendered[1].LabelProducedAt);
}

TEST(Batch, SummaryFollowsTheDevicesReports) {
  struct Case {
    const char* name;
    // What the device reports for the second document; the label before it is reported as printed
    // in each case.
    printing::Dispatch protocolReport;
    veltrano::Error protocolErr;
    BatchSummary want;
    std::string protocolCode;
  };
  // Wrapped again in the table below, to show that the inner code reaches the outcome rather than
  // a general failure code.
  const Error mismatch("print.paper_mismatch");
  for (const Case& c : std::vector<Case>{
           {"printed and pending", {false, true, false}, {}, {1, 0, 0, 0, 1}, "print.pending"},
           {"printed and failed",
            {},
            errors::Errorf("cups: %w", veltrano::Error(mismatch)),
            {1, 0, 1, 0, 0},
            "print.paper_mismatch"},
           {"all printed", {true, false, false}, {}, {1, 1, 0, 0, 0}, ""},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto dev = std::make_shared<fakes::Dispatcher>();
    dev->Report = {true, false, false};
    rig.device = dev;
    // The label is sent first, so the second call belongs to the protocol and the change shapes
    // only that document's result. The counter is held by pointer so that the lambda can raise it
    // without being mutable, and copies of the callback share one count.
    dev->AfterSend = [&, calls = std::make_shared<int>(0)] {
      if (++*calls == 2) {
        dev->Report = c.protocolReport;
        dev->Fail = c.protocolErr;
      }
    };
    auto out = rig.service().Batch(Context(), kPharmacy,
                                   run({"A"}, {{documents::kLabel, 0}, {documents::kProtocol, 0}}), kPrint);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Summary, c.want);
    const DocumentOutcome& label = out->Orders[0].Documents[0];
    const DocumentOutcome& protocol = out->Orders[0].Documents[1];
    EXPECT_TRUE(label.Printed);
    EXPECT_EQ(protocol.Code, c.protocolCode);
    // A fault is present only when the device returned an error. A pending print has a code but no
    // fault.
    EXPECT_EQ(protocol.Fault.has_value(), static_cast<bool>(c.protocolErr));
  }
}

TEST(Batch, RehearsalSendsAndLogsNothing) {
  Rig rig;
  rig.rehearsal = true;
  auto out = rig.service().Batch(Context(), kPharmacy, run({"A", "B"}), kPrint);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Simulated);
  // A rehearsed order counts as completed, so Simulated is what tells the result apart from real
  // prints.
  EXPECT_EQ(out->Summary, (BatchSummary{2, 2, 0, 0, 0}));
  EXPECT_TRUE(rig.log->Entries.empty());
  EXPECT_TRUE(rig.device->Jobs.empty());
}

TEST(Batch, ALostLeaseStopsItsOrder) {
  Rig rig;
  // The lease on A lapses while its first document is being rendered, after the claim has
  // succeeded.
  rig.renderer->OnRender = [&](const Request&) { rig.locks->Lapse("A"); };
  auto out = rig.service().Batch(
      Context(), kPharmacy,
      run({"A", "B"}, {{documents::kLabel, 0}, {documents::kProtocol, 0}, {documents::kInvoice, 0}}), kPrint);
  ASSERT_TRUE(out);
  const auto& a = out->Orders[0].Documents;
  // Three documents were asked for but only two have outcomes. The label already under way still
  // succeeds, the protocol is recorded as resource.locked, and the invoice gets no entry because
  // the order stops there.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].OK);
  EXPECT_EQ(a[1].Code, "resource.locked");
  EXPECT_EQ(a[1].Doc, documents::kProtocol);
  // One success and one failure make A partial, not failed.
  EXPECT_EQ(out->Summary.Partial, 1);
}

TEST(Batch, DocumentFailuresStayWithTheirDocument) {
  Rig rig;
  // One plain error and one with a code, to cover both ways an outcome gets its code.
  rig.renderer->FailFor[documents::kInvoice.Number()] = errors::New("no invoice");
  rig.renderer->FailFor[documents::kShippingLabel.Number()] = Error("shipping.label_missing");
  auto out = rig.service().Batch(
      Context(), kPharmacy,
      run({"A"}, {{documents::kInvoice, 0}, {documents::kShippingLabel, 0}, {documents::kLabel, 0}}), kPrint);
  ASSERT_TRUE(out);
  const auto& docs = out->Orders[0].Documents;
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].Code, "document.unsupported_type");
  // A plain error is reported under a general code, so the original is kept in Failure, where the
  // cause can still be read.
  EXPECT_EQ(docs[0].Failure, rig.renderer->FailFor[documents::kInvoice.Number()]);
  EXPECT_EQ(docs[1].Code, "shipping.label_missing");
  // The label comes last on purpose: it shows that two failures before it did not end the order.
  EXPECT_TRUE(docs[2].OK);
}

TEST(Batch, AFailedLogWriteFailsOnlyThatDocument) {
  Rig rig;
  auto [ctx, cancel] = WithCancel(Context());
  // The callback runs during the send, before the log write for that document. The first call
  // makes the label's write fail; the second clears the failure and cancels the caller's context.
  rig.device->AfterSend = [&, calls = std::make_shared<int>(0)] {
    ++*calls;
    rig.log->FailRecord = *calls == 1 ? errors::New("print log down") : veltrano::Error();
    if (*calls == 2) cancel();  // the caller hangs up once the printer answered
  };
  auto out =
      rig.service().Batch(ctx, kPharmacy, run({"A"}, {{documents::kLabel, 0}, {documents::kProtocol, 0}}), kPrint);
  ASSERT_TRUE(out);
  const auto& docs = out->Orders[0].Documents;
  ASSERT_EQ(docs.size(), 2u);
  // The device accepted the label, yet the document counts as failed because its print could not
  // be logged.
  EXPECT_EQ(docs[0].Code, "print.failed");
  EXPECT_TRUE(docs[1].OK);
  ASSERT_EQ(rig.log->Entries.size(), 1u);
  EXPECT_EQ(rig.log->Entries[0].Doc, documents::kProtocol);
  // The second write got a context that was not done although the caller's had been cancelled.
  // Without that, a print already on paper could go unlogged.
  EXPECT_FALSE(rig.log->RecordCtxDone[1]);
  // The lease must be given back even after a cancellation, or the order would stay locked.
  EXPECT_FALSE(rig.locks->Held("A"));
}

TEST(RunBoard, ShowsARunningRunOnly) {
  Rig rig;
  Service s = rig.service();
  std::vector<std::pair<RunProgress, bool>> seen;
  // Asks for progress from inside the run, so the board has to be readable while Batch is still
  // working on an order.
  rig.renderer->OnRender = [&](const Request&) { seen.push_back(s.BatchProgress(kPharmacy, "r1")); };
  ASSERT_TRUE(s.Batch(Context(), kPharmacy, run({"A", "B", "C"}), kPrint));
  ASSERT_EQ(seen.size(), 3u);
  const char* orders[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(seen[i].second);
    // The middle number counts finished orders: while A is rendered it is 0 of 3, and while C is
    // rendered 2 of 3.
    EXPECT_EQ(seen[i].first, (RunProgress{3, i, orders[i]}));
  }
  // The entry goes away when the run ends, so a finished run looks the same as an unknown one.
  EXPECT_FALSE(s.BatchProgress(kPharmacy, "r1").second);

  seen.clear();
  BatchRequest long_id = run({"A"});
  // A run id of 65 characters is not shown on the board, but the run itself must print as usual.
  long_id.RunID = std::string(65, 'x');
  rig.renderer->OnRender = [&](const Request&) { seen.push_back(s.BatchProgress(kPharmacy, long_id.RunID)); };
  auto out = s.Batch(Context(), kPharmacy, long_id, kPrint);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Summary.Completed, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].second);
}

TEST(RunBoard, TracksAtMost128RunsAndStaysConsistentAcrossThreads) {
  RunBoard board;
  std::vector<RunBoard::Finish> finishes;
  // Fills the board to its limit with run-0 to run-127. The finish callbacks are kept so that the
  // entries stay until they are called.
  for (int i = 0; i < 128; ++i) finishes.push_back(board.Begin(kPharmacy, Sprintf("run-%d", i), 2));
  auto extra = board.Begin(kPharmacy, "run-128", 2);
  EXPECT_FALSE(board.Progress(kPharmacy, "run-128").second);
  // Advancing a run that was not admitted must not add it by the back door.
  board.Advance(kPharmacy, "run-128", 1, "A");
  EXPECT_FALSE(board.Progress(kPharmacy, "run-128").second);
  auto again = board.Begin(kPharmacy, "run-5", 7);  // the same key replaces its entry
  EXPECT_EQ(board.Progress(kPharmacy, "run-5").first.Total, 7);
  // Begin returns a callable even for an empty pharmacy, so callers may call it without a null
  // check.
  EXPECT_FALSE(board.Begin(tenant::ID(), "x", 1) == nullptr);
  for (auto& f : finishes) f();
  extra();

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The board is shared by reference, but t is copied because the loop changes it. Each thread
    // has its own id, and all of them also read t-0, so reads and writes of one entry overlap.
    threads.emplace_back([&board, t] {
      const std::string id = Sprintf("t-%d", t);
      for (int i = 0; i < 200; ++i) {
        auto done = board.Begin(kPharmacy, id, 3);
        board.Advance(kPharmacy, id, 1, "A");
        (void)board.Progress(kPharmacy, id);
        (void)board.Progress(kPharmacy, "t-0");
        done();
      }
    });
  }
  // Joining first ensures that every finish callback has run before the board is checked for
  // leftovers.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_FALSE(board.Progress(kPharmacy, Sprintf("t-%d", t)).second);
}

TEST(Reprint, RebuildsTheLoggedPrint) {
  const time::Time mar3 = time::Date(2026, 3, 3, 10, 0, 0);
  struct Case {
    const char* name;
    documents::Type doc;
    std::string station;  // of the record
    bool at = false;      // ReprintAt s2
    // Used only when at is set; an empty string is turned into the zero station.
    std::string atStation = "s2";
    Intent intent = kPrint;
    std::string code{};
    std::string printer{};
    // Stays zero for documents other than labels: the logged entry has a label date, but a barcode
    // or QR reprint must not carry it.
    time::Time date{};
  };
  const std::vector<Case> cases{
      {.name = "label keeps its first date",
       .doc = documents::kLabel,
       .station = "s1",
       .printer = "LOGGED",
       .date = mar3},
      {.name = "protocol is refused",
       .doc = documents::kProtocol,
       .station = "s1",
       .code = "document.unsupported_type"},
      {.name = "barcode at its own station", .doc = documents::kBarcode, .station = "s1", .printer = "LOGGED"},
      {.name = "barcode with a named printer",
       .doc = documents::kBarcode,
       .station = "s1",
       .intent = {"OTHER", false, true},
       .printer = "OTHER"},
      {.name = "another station ignores the logged printer",
       .doc = documents::kQR,
       .station = "s1",
       .at = true,
       .printer = "P-default"},
      {.name = "a station that no longer parses",
       .doc = documents::kLabel,
       .station = "S 1",
       .code = "print.station_unknown"},
      {.name = "empty station given",
       .doc = documents::kLabel,
       .station = "s1",
       .at = true,
       .atStation = "",
       .code = "print.station_unknown"},
      {.name = "safe request asking for paper",
       .doc = documents::kLabel,
       .station = "s1",
       .intent = {"", true, true},
       .code = "request.method_not_allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.profiles->Profile.Default.Printer = "P-default";
    LogEntry e;
    e.Order = "A-1";
    e.Doc = c.doc;
    e.Station = c.station;
    e.Printer = "LOGGED";
    e.Copies = 2;
    e.OK = false;  // a failed print may be printed again
    e.LabelProducedAt = mar3;
    e.LabelShelfLife = {8, "weeks"};
    // The entry is logged an hour after the label date, so a reprint that took the log time
    // instead would show up as a wrong date.
    const std::string id = rig.log->Add(e, mar3 + std::chrono::hours(1)).ID;
    Service s = rig.service();
    auto out = c.at ? s.ReprintAt(Context(), kPharmacy, id,
                                  c.atStation.empty() ? stations::StationID() : fakes::Station(c.atStation), c.intent)
                    : s.Reprint(Context(), kPharmacy, id, c.intent);
    if (!c.code.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(CodeOf(out.error()), c.code);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    // The printer named in the intent wins, then the logged one if the station is unchanged, and
    // at another station the profile's printer.
    EXPECT_EQ(out->Plan.Printer, c.printer);
    EXPECT_EQ(out->Plan.Copies, 2);
    ASSERT_EQ(rig.renderer->Rendered.size(), 1u);
    EXPECT_EQ(rig.renderer->Rendered[0].LabelProducedAt, c.date);
    EXPECT_EQ(rig.renderer->Rendered[0].Station, fakes::Station(c.at ? c.atStation : c.station));
    // The original entry plus one for the reprint; the old entry is not replaced.
    EXPECT_EQ(rig.log->Entries.size(), 2u);
  }
  Rig rig;
  auto missing = rig.service().Reprint(Context(), kPharmacy, "nope", kPrint);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "print log: no such entry");
}

TEST(Reprint, KeepsTheFirstLabelsDateAndShelfLife) {
  Rig rig;
  auto log = std::make_shared<fakes::BasisLog>();
  const time::Time mar3 = time::Date(2026, 3, 3, 10, 0, 0);
  // The first label's date and shelf life. Both differ from what the entry and the current setting
  // say, so each wrong source would be noticed.
  log->Basis = {mar3, {8, "weeks"}};
  rig.log = log;
  rig.shelfLife = shelflife::Period{12, "weeks"};  // changed since the first label
  LogEntry e;
  e.Order = "A-1";
  e.Doc = documents::kLabel;
  e.Station = "s1";
  e.OK = true;
  e.LabelProducedAt = time::Date(2026, 3, 10);
  const std::string id = log->Add(e, time::Date(2026, 3, 10)).ID;
  ASSERT_TRUE(rig.service().Reprint(Context(), kPharmacy, id, kPrint));
  ASSERT_EQ(rig.renderer->Rendered.size(), 1u);
  EXPECT_EQ(rig.renderer->Rendered[0].LabelProducedAt, mar3);
  EXPECT_EQ(rig.renderer->Rendered[0].LabelShelfLife, (shelflife::Period{8, "weeks"}));
  // The new entry is written with 3 March too, not the 10 March of the entry it was made from.
  EXPECT_EQ(log->Entries.back().LabelProducedAt, mar3);
}

TEST(BatchJson, TravelsWithoutItsStation) {
  BatchRequest r = run({"A", "B"}, {{documents::kLabel, 2}});
  r.Channel = stations::Channel::kShipping;
  // Compares the whole text, so it fixes field names, their order and the numbers used for types
  // and channels. Changing any of these changes what the other side reads.
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"ShippingService":0,"ExistingLabelOnly":false,"Orders":["A","B"],"Channel":2,)"
            R"("Documents":[{"Doc":1,"Copies":2}],"Station":{},"RunID":"r1"})");
  BatchRequest back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(r).value(), back));
  EXPECT_EQ(back.Orders, r.Orders);
  EXPECT_EQ(back.Documents, r.Documents);
  // The station is written as an empty object and comes back zero. The receiver has to set it,
  // since Batch refuses a request without one.
  EXPECT_TRUE(back.Station.IsZero());
}

}  // namespace
}  // namespace veltrano::printing
