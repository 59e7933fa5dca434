/*
 * Runs the preparation of local prints against a rig of fakes for locks, renderer, print log,
 * orders and clock. The single-document tests take the document and its lease from one call. The
 * batch tests plan a run, hold one order of it, render by position, release and close. Refusals
 * are compared by code, and the calls the fakes recorded show which steps were never reached. An
 * error value is true when it holds a failure, so ASSERT_FALSE on one means success.
 */
#include "server/internal/domain/printing/local.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "server/internal/domain/printing/fakes_test.h"

namespace veltrano::printing {
namespace {

using fakes::CodeOf;
using fakes::kPharmacy;
using fakes::kPrint;
using fakes::LabelRequest;
using fakes::Rig;

const stations::PrintProfile kProfile{};

// Every wipe the package makes, with whether the buffer was all zeros afterwards.
struct WipeWatch {
  // One entry per wiped buffer, in the order of the wipes, so its length is the number of wipes.
  std::vector<std::size_t> sizes;
  // Stays true when nothing was wiped, so a test has to check sizes as well.
  bool allZero = true;
  WipeWatch() {
    // The watcher keeps a pointer to this object, so it must not be copied or moved while
    // watching. Two watches must not overlap: the end of one stops the other.
    WatchWipesForTest([this](std::span<const std::uint8_t> b) {
      sizes.push_back(b.size());
      allZero = allZero && std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
    });
  }
  ~WipeWatch() { WatchWipesForTest(nullptr); }
};

// The handle for a request without an order is not the zero handle: it renews without error, where
// the zero handle renews as locked. Neither Renew nor Close reaches the lock registry.
TEST(PrepareLocal, WithoutAnOrderHoldsNothing) {
  Rig rig;
  auto got = rig.service().PrepareLocal(Context(), kPharmacy, LabelRequest(""), kPrint, kProfile);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  ASSERT_FALSE(got.Lease.IsZero());
  EXPECT_FALSE(got.Lease.Renew(Context()));
  EXPECT_FALSE(got.Lease.Close(Context()));
  EXPECT_TRUE(rig.locks->Claims.empty());
  EXPECT_TRUE(rig.locks->Releases.empty());
  EXPECT_EQ(got.Prepared.Request.LabelProducedAt, rig.clock->Now());
  EXPECT_EQ(got.Prepared.Document.Format, "application/pdf");
}

// Follows one order through refusal, closing, a second lease and its lapse.
TEST(PrepareLocal, OneLeasePerOrderUntilClosedOrLapsed) {
  Rig rig;
  Service s = rig.service();
  Request at1 = LabelRequest("A-1");
  Request at2 = at1;
  at2.Station = fakes::Station("s2");
  auto first = s.PrepareLocal(Context(), kPharmacy, at1, kPrint, kProfile);
  ASSERT_FALSE(first.Err);
  EXPECT_EQ(rig.locks->Holders[0].Reason, "print");
  // The lease belongs to the handle, not to the station: at1 repeats the holder's own request and
  // is refused just like at2 from another station.
  for (const Request& r : {at2, at1}) {
    auto refused = s.PrepareLocal(Context(), kPharmacy, r, kPrint, kProfile);
    EXPECT_EQ(CodeOf(refused.Err), "resource.locked");
    EXPECT_EQ(errors::As<Error>(refused.Err)->Doc, documents::kLabel);
    // A refused claim yields the zero handle, so the caller cannot close the lease of the real
    // holder by mistake.
    EXPECT_TRUE(refused.Lease.IsZero());
  }
  ASSERT_FALSE(first.Lease.Close(Context()));
  auto second = s.PrepareLocal(Context(), kPharmacy, at2, kPrint, kProfile);
  ASSERT_FALSE(second.Err);
  // The lease ends here without a Close. The old handle must then fail to renew, and the order is
  // free for a new claim.
  rig.locks->Lapse("A-1");
  EXPECT_EQ(CodeOf(second.Lease.Renew(Context())), "resource.locked");
  auto third = s.PrepareLocal(Context(), kPharmacy, at1, kPrint, kProfile);
  EXPECT_FALSE(third.Err);
}

TEST(PrepareLocal, HandleLifecycle) {
  Rig rig;
  // The render fails after the claim, so the lease comes back beside the error and can still be
  // renewed until the caller closes it.
  rig.renderer->FailFor[documents::kLabel.Number()] = Error("label.layout_missing");
  Service s = rig.service();
  auto failed = s.PrepareLocal(Context(), kPharmacy, LabelRequest("A-1"), kPrint, kProfile);
  EXPECT_EQ(CodeOf(failed.Err), "label.layout_missing");
  ASSERT_FALSE(failed.Lease.IsZero());
  EXPECT_TRUE(rig.locks->Held("A-1"));
  EXPECT_FALSE(failed.Lease.Renew(Context()));

  // A release the registry refuses keeps the handle open for another try.
  rig.locks->FailRelease = true;
  EXPECT_TRUE(failed.Lease.Close(Context()));
  rig.locks->FailRelease = false;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(failed.Lease.Close(ctx));  // also while the caller's request is being cancelled
  EXPECT_FALSE(rig.locks->Held("A-1"));
  // Closing a closed handle succeeds without asking the registry: of the three closes so far only
  // the refused one and the cancelled one count as releases.
  EXPECT_FALSE(failed.Lease.Close(Context()));
  EXPECT_EQ(rig.locks->Releases.size(), 2u);
  EXPECT_EQ(CodeOf(failed.Lease.Renew(Context())), "resource.locked");
  EXPECT_EQ(CodeOf(PreparationLease().Renew(Context())), "resource.locked");
  EXPECT_FALSE(PreparationLease().Close(Context()));

  // A context that has ended comes back before the claim.
  auto ended = s.PrepareLocal(ctx, kPharmacy, LabelRequest("A-2"), kPrint, kProfile);
  EXPECT_TRUE(errors::Is(ended.Err, kCanceled));
  EXPECT_TRUE(ended.Lease.IsZero());
  EXPECT_FALSE(rig.locks->Held("A-2"));
}

// Each case goes through a fresh print and a reprint, which must refuse it with the same code. The
// first two cases differ from the third in the intent; the third has a good intent but a zero
// station.
TEST(PrepareLocal, RefusesWhatAWorkstationMayNotPrint) {
  Rig rig;
  Service s = rig.service();
  Request noStation = LabelRequest("A-1");
  noStation.Station = stations::StationID();
  struct Case {
    Request req;
    Intent intent;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{LabelRequest("A-1"), {"", true, true}, "request.method_not_allowed"},
                                         {LabelRequest("A-1"), {"", false, false}, "request.method_not_allowed"},
                                         {noStation, kPrint, "print.station_unknown"}}) {
    auto got = s.PrepareLocal(Context(), kPharmacy, c.req, c.intent, kProfile);
    EXPECT_EQ(CodeOf(got.Err), c.code);
    EXPECT_TRUE(got.Lease.IsZero());
    // No entry "e1" was ever logged, yet the code is that of the intent or station: both are
    // checked before the log is searched.
    auto reprint = s.PrepareLocalReprint(Context(), kPharmacy, "e1", c.req.Station, c.intent, kProfile);
    EXPECT_EQ(CodeOf(reprint.Err), c.code);
  }
  // The refusals above must come before any side effect: no log query, no render, no claim.
  EXPECT_TRUE(rig.log->Queries.empty());
  EXPECT_TRUE(rig.renderer->Rendered.empty());
  EXPECT_TRUE(rig.locks->Claims.empty());
}

TEST(PrepareLocal, GivenDocumentsAndReprints) {
  Rig rig;
  Service s = rig.service();
  Document given{"ptd.pdf", "application/pdf", {1, 2, 3}};
  auto got = s.PrepareLocalDocument(Context(), kPharmacy, LabelRequest("A-1", documents::kProductTypeDocument), given,
                                    kPrint, kProfile);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Prepared.Document, given);
  // Equal content in another buffer: wiping the prepared copy later leaves the caller's bytes as
  // they were.
  EXPECT_NE(got.Prepared.Document.Bytes.data(), given.Bytes.data());
  EXPECT_TRUE(rig.renderer->Rendered.empty());
  // The reprint further down claims A-1 again and would be refused as locked if this lease stayed
  // open.
  ASSERT_FALSE(got.Lease.Close(Context()));

  const time::Time at = time::Date(2026, 3, 3, 10, 0, 0);
  // Logs a failed print at station s1 on printer LOGGED, so that the checks below can tell values
  // taken from the entry from values given by the caller.
  auto add = [&](documents::Type doc) {
    LogEntry e;
    e.Order = "A-1";
    e.Doc = doc;
    e.Station = "s1";
    e.Printer = "LOGGED";
    e.OK = false;
    return rig.log->Add(e, at).ID;
  };
  const std::string failedLabel = add(documents::kLabel);
  const std::string prescription = add(documents::kPrescription);

  auto refused = s.PrepareLocalReprint(Context(), kPharmacy, prescription, fakes::Station("s2"), kPrint, kProfile);
  EXPECT_EQ(CodeOf(refused.Err), "document.unsupported_type");
  EXPECT_EQ(errors::As<Error>(refused.Err)->Doc, documents::kPrescription);

  // An entry whose print failed can be reprinted too. The station comes from the call, s2 instead
  // of the logged s1, and the lease is claimed under that station as well.
  auto again = s.PrepareLocalReprint(Context(), kPharmacy, failedLabel, fakes::Station("s2"), kPrint, kProfile);
  ASSERT_FALSE(again.Err) << again.Err.Text();
  EXPECT_EQ(again.Prepared.Request.LabelProducedAt, at);  // undated: the entry's time
  EXPECT_EQ(again.Prepared.Request.Station, fakes::Station("s2"));
  EXPECT_EQ(again.Prepared.Plan.Printer, "");  // the workstation's profile decides
  EXPECT_TRUE(again.Prepared.Request.LabelShelfLife.Valid());
  EXPECT_EQ(rig.locks->Holders.back().Station, fakes::Station("s2"));
}

// ---- Batch runs ----

BatchRequest localRun(std::vector<std::string> orders) {
  // Each order gets two documents: job position 0 is the label and position 1 the protocol.
  BatchRequest r;
  r.Orders = std::move(orders);
  r.Documents = {{documents::kLabel, 0}, {documents::kProtocol, 0}};
  r.Station = fakes::Station("s1");
  return r;
}

TEST(PrepareLocalBatch, HoldsOneOrderAtATime) {
  Rig rig;
  // Wrapped on purpose: HoldOrder must recognise the unknown order inside another error.
  rig.orders->Fail["B"] = errors::Errorf("shop: %w", ErrUnknownOrder);
  Service s = rig.service();
  EXPECT_EQ(CodeOf(s.PrepareLocalBatch(Context(), kPharmacy, localRun({"A"}), {"", true, true}, kProfile).error()),
            "request.method_not_allowed");
  EXPECT_EQ(CodeOf(s.PrepareLocalBatch(Context(), kPharmacy, localRun({""}), kPrint, kProfile).error()),
            "validation.required");
  // The repeated A is planned once, which leaves A at index 0 and B at index 1. Planning claims no
  // lease and does not stop at B, although the shop does not know it.
  auto run = s.PrepareLocalBatch(Context(), kPharmacy, localRun({"A", "B", "A"}), kPrint, kProfile);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->Orders().size(), 2u);
  EXPECT_TRUE(rig.locks->Claims.empty());

  // With two planned orders the valid indexes are 0 and 1, so 2 and -1 are refused. Index 1 is
  // valid, but B fails when it is looked up for the hold, and no lease on it remains.
  EXPECT_EQ(CodeOf(run->HoldOrder(Context(), 2).error()), "validation.required");
  EXPECT_EQ(CodeOf(run->HoldOrder(Context(), -1).error()), "validation.required");
  EXPECT_EQ(CodeOf(run->HoldOrder(Context(), 1).error()), "order.not_found");
  EXPECT_FALSE(rig.locks->Held("B"));

  auto a = run->HoldOrder(Context(), 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(rig.locks->Holders.back().Reason, "batch-print");
  // Holding the same order twice is refused even within one run, as the first hold still has the
  // lease.
  EXPECT_EQ(CodeOf(run->HoldOrder(Context(), 0).error()), "resource.locked");
  EXPECT_EQ(a->Plans().size(), 2u);

  // Rendered documents are private copies of one render.
  auto [first, err1] = a->Render(Context(), 0);
  auto [second, err2] = a->Render(Context(), 0);
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_EQ(rig.renderer->Rendered.size(), 1u);
  EXPECT_EQ(first.Document, second.Document);
  EXPECT_NE(first.Document.Bytes.data(), second.Document.Bytes.data());
  // Zeroes the caller's copy only. The next Render must still return the original bytes, which
  // shows that the cache does not share this buffer.
  std::fill(first.Document.Bytes.begin(), first.Document.Bytes.end(), 0);
  EXPECT_NE(a->Render(Context(), 0).first.Document, first.Document);

  EXPECT_EQ(CodeOf(a->Render(Context(), 2).second), "document.unsupported_type");
  // Position 1 exists but was not rendered yet, so there is nothing to release. The refusal does
  // not use up the position: it still renders at the end of this test.
  EXPECT_EQ(CodeOf(a->ReleaseDocument(1)), "document.unsupported_type");
  {
    WipeWatch watch;
    ASSERT_FALSE(a->ReleaseDocument(0));
    // One wipe, of the cached buffer alone; the copies already handed out are still alive and
    // belong to the caller.
    EXPECT_EQ(watch.sizes, std::vector<std::size_t>{second.Document.Bytes.size()});
    EXPECT_TRUE(watch.allZero);
  }
  // The entry stays with 0 bytes instead of disappearing, and the position refuses to render from
  // then on.
  EXPECT_EQ(a->CachedBytesForTest(), (std::map<std::int64_t, std::size_t>{{0, 0}}));
  EXPECT_EQ(CodeOf(a->Render(Context(), 0).second), "request.method_not_allowed");
  EXPECT_FALSE(a->Render(Context(), 1).second);
}

TEST(PrepareLocalBatch, FailuresAreKeptAndDatesAreTheHoldTime) {
  Rig rig;
  Service s = rig.service();
  auto run = *s.PrepareLocalBatch(Context(), kPharmacy, localRun({"A"}), kPrint, kProfile);
  const time::Time held = rig.clock->Now();
  auto a = *run.HoldOrder(Context(), 0);
  // The clock moves between the hold and the renders, so a date taken at render time would be 7
  // minutes late and fail the comparisons with held.
  rig.clock->Advance(std::chrono::minutes(7));
  rig.renderer->FailFor[documents::kProtocol.Number()] = errors::New("no protocol");
  auto [label, ok] = a.Render(Context(), 0);
  ASSERT_FALSE(ok);
  EXPECT_EQ(label.Request.LabelProducedAt, held);
  // The second round must get the stored failure back without a new render.
  for (int i = 0; i < 2; ++i) {
    auto [doc, err] = a.Render(Context(), 1);
    EXPECT_EQ(err.Text(), "no protocol");
    EXPECT_EQ(doc.Plan.Doc, documents::kProtocol);  // request and plan stay
    EXPECT_TRUE(doc.Document.Bytes.empty());
  }
  // Two renders for three calls: the label once and the failed protocol once.
  EXPECT_EQ(rig.renderer->Rendered.size(), 2u);
  EXPECT_EQ(rig.renderer->Rendered[1].LabelProducedAt, held);
}

TEST(PrepareLocalBatch, EndedRendersAndClosingWipeTheCache) {
  Rig rig;
  Service s = rig.service();
  auto run = *s.PrepareLocalBatch(Context(), kPharmacy, localRun({"A"}), kPrint, kProfile);
  auto a = *run.HoldOrder(Context(), 0);
  auto [ctx, cancel] = WithCancel(Context());
  {
    // The caller hangs up while its document is rendered: the finished render is not kept.
    WipeWatch watch;
    // Cancelling inside the renderer means the context is alive when Render starts and has ended
    // when the finished bytes arrive.
    rig.renderer->OnRender = [&](const Request&) { cancel(); };
    ASSERT_FALSE(a.Renew(Context()));
    auto [doc, err] = a.Render(ctx, 1);
    EXPECT_TRUE(errors::Is(err, kCanceled));
    EXPECT_TRUE(doc.Document.Bytes.empty());
    ASSERT_EQ(watch.sizes.size(), 2u);  // the renderer's buffer and the held copy
    EXPECT_TRUE(watch.allZero);
    rig.renderer->OnRender = nullptr;
  }
  ASSERT_FALSE(a.Render(Context(), 0).second);
  // The cancelled position keeps an entry without bytes, while position 0 holds its document.
  EXPECT_EQ(a.CachedBytesForTest().at(1), 0u);
  EXPECT_GT(a.CachedBytesForTest().at(0), 0u);

  // Starts after the renders, so that it counts only what closing wipes.
  WipeWatch watch;
  rig.locks->FailRelease = true;
  EXPECT_TRUE(a.Close(Context()));
  // The release comes before the wipe: when it fails, both entries stay and a later Close can
  // finish the job.
  EXPECT_TRUE(watch.sizes.empty());
  EXPECT_EQ(a.CachedBytesForTest().size(), 2u);
  rig.locks->FailRelease = false;
  ASSERT_FALSE(a.Close(Context()));
  // Two entries but one wipe, as the entry of the cancelled render has no bytes to overwrite.
  EXPECT_EQ(watch.sizes.size(), 1u);
  EXPECT_TRUE(watch.allZero);
  EXPECT_TRUE(a.CachedBytesForTest().empty());
  EXPECT_FALSE(rig.locks->Held("A"));
  // After closing, Render reports the lost lease, while ReleaseDocument reports that the position
  // has no document.
  EXPECT_EQ(CodeOf(a.Render(Context(), 0).second), "resource.locked");
  EXPECT_EQ(CodeOf(a.ReleaseDocument(0)), "document.unsupported_type");

  // A lapsed lease stops rendering.
  auto again = *run.HoldOrder(Context(), 0);
  rig.locks->Lapse("A");
  EXPECT_EQ(CodeOf(again.Render(Context(), 0).second), "resource.locked");
}

}  // namespace
}  // namespace veltrano::printing
