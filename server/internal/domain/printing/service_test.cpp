/*
 * Drives the print service against fake collaborators and then reads back what each of them saw:
 * renders, device jobs, log entries, lease claims and releases. A Rig owns the fakes and hands
 * them to a Service through deps() or service(), so a replaced fake has to be in the rig before
 * the service is built. Settings inside a shared fake, such as a failure or a hook, may still
 * change afterwards. The first tests cover building, delivery, leases, admission and the shop
 * check; the later ones cover how labels and protocols get their production date and shelf life.
 */
#include "server/internal/domain/printing/service.h"

#include <gtest/gtest.h>

#include "server/internal/domain/printing/fakes_test.h"

namespace veltrano::printing {
namespace {

using fakes::BasisLog;
using fakes::CodeOf;
using fakes::kDownload;
using fakes::kPharmacy;
using fakes::kPrint;
using fakes::LabelRequest;
using fakes::Rig;

// Two distinct shelf lives, so that a dating test can tell the one kept with an order's first
// label from the pharmacy's current setting.
const shelflife::Period kEightWeeks{8, "weeks"};
const shelflife::Period kTwelveWeeks{12, "weeks"};

// Each row removes collaborators from a complete set and expects New to fail with the text for the
// first one missing. The row that drops both renderer and log expects the renderer's text, which
// pins the order of the checks: one message, not a list.
TEST(PrintService, NewNamesTheFirstMissingCollaborator) {
  struct Case {
    std::function<void(Dependencies&)> drop;
    std::string message;
  };
  const std::vector<Case> cases{
      {[](Dependencies& d) { d.Profiles.reset(); }, "printing: the print service needs the workstation assignment"},
      {[](Dependencies& d) { d.Renderer.reset(); }, "printing: the print service needs a renderer"},
      {[](Dependencies& d) { d.PreviewRenderer.reset(); },
       "printing: the print service needs a local blank-preview renderer"},
      {[](Dependencies& d) { d.Log.reset(); },
       "printing: the print service needs the print log; an unrecorded print cannot be reprinted"},
      {[](Dependencies& d) { d.Clock = nullptr; }, "printing: the print service needs a clock"},
      {[](Dependencies& d) { d.TestMode = nullptr; },
       "printing: the print service needs the pharmacy's rehearsal switch"},
      {[](Dependencies& d) {
         d.Renderer.reset();
         d.Log.reset();
       },
       "printing: the print service needs a renderer"},
  };
  for (const Case& c : cases) {
    // A fresh rig per row keeps one row's removal from leaking into the next.
    Rig rig;
    Dependencies d = rig.deps();
    c.drop(d);
    auto s = Service::New(d);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.message);
  }
  // Device, leases, run board and shop are optional: New succeeds without them, and the calls that
  // need them report the gap later. WithDevice is stricter and refuses a null device, although New
  // accepts its absence.
  Rig rig;
  Dependencies d = rig.deps();
  d.Device.reset();
  d.Locks.reset();
  d.Runs.reset();
  d.Orders.reset();
  EXPECT_TRUE(Service::New(d));
  EXPECT_EQ(rig.service().WithDevice(nullptr).error().Text(), "printing: a bound device is required");
}

// Sends one request per row through Do and checks renderer, outcome, log, leases and device
// together. Expected fields left at their defaults mean that the effect must not happen, so a row
// lists just what it should cause.
TEST(PrintService, DeliversEachDocumentTheWayItWasAsked) {
  enum class Dev { kSend, kDispatch, kNone };
  struct Case {
    const char* name;
    Intent intent;
    documents::Type doc;
    std::string order = "A-1";
    Dev dev = Dev::kSend;
    // Returned by the dispatching fake alone; its flags stand in the order printed, pending,
    // deduplicated.
    printing::Dispatch report{};
    veltrano::Error devErr{};
    bool rehearsal = false;
    // expected
    bool preview = false;
    // Expected ExistingLabelOnly on the request that reaches the renderer: set for the downloads,
    // clear for the prints.
    bool existingOnly = false;
    // Error code expected from Do; empty means that Do succeeds.
    std::string code{};
    bool printed = false, pending = false, dedup = false, simulated = false;
    // Entries expected in the print log. A failed or pending job is logged as not OK with a text,
    // whereas a deduplicated job, a rehearsal and a missing device leave no entry.
    int logged = 0;
    bool loggedOK = false;
    std::string logText{};
    // Expected lease claims, and equally the expected releases. A print without an order number
    // has nothing to lease, so it expects 0 and still prints.
    int claims = 0;
    int jobs = 0;
  };
  // A device refusal that carries paper details. Its row wraps it in a further error, so the
  // service has to find the code through the wrapping while the log keeps the whole text, prefix
  // included.
  const Error mismatch = [] {
    Error e("print.paper_mismatch");
    e.PaperMismatch = PaperMismatch{"P", "M", 36, 89, 62, 100};
    return e;
  }();
  // Device errors map to codes by kind: a coded refusal keeps its code, a wrapped
  // ErrPrinterDeadline becomes print.agent_unreachable, and a plain error such as "jam" becomes
  // print.failed. The log stores the device's own text in all three cases.
  const std::vector<Case> cases{
      {.name = "download of a label",
       .intent = kDownload,
       .doc = documents::kLabel,
       .preview = true,
       .existingOnly = true},
      {.name = "download of a shipping label",
       .intent = kDownload,
       .doc = documents::kShippingLabel,
       .existingOnly = true},
      {.name = "unsafe download of a protocol",
       .intent = {"", false, false},
       .doc = documents::kProtocol,
       .existingOnly = true},
      {.name = "print of a shipping label",
       .intent = kPrint,
       .doc = documents::kShippingLabel,
       .printed = true,
       .logged = 1,
       .loggedOK = true,
       .claims = 1,
       .jobs = 1},
      {.name = "print without an order",
       .intent = kPrint,
       .doc = documents::kLabel,
       .order = "",
       .printed = true,
       .logged = 1,
       .loggedOK = true,
       .claims = 0,
       .jobs = 1},
      {.name = "dispatch printed",
       .intent = kPrint,
       .doc = documents::kLabel,
       .dev = Dev::kDispatch,
       .report = {true, false, false},
       .printed = true,
       .logged = 1,
       .loggedOK = true,
       .claims = 1,
       .jobs = 1},
      {.name = "dispatch pending",
       .intent = kPrint,
       .doc = documents::kLabel,
       .dev = Dev::kDispatch,
       .report = {false, true, false},
       .pending = true,
       .logged = 1,
       .logText = std::string(kPendingText),
       .claims = 1,
       .jobs = 1},
      {.name = "dispatch deduplicated",
       .intent = kPrint,
       .doc = documents::kLabel,
       .dev = Dev::kDispatch,
       .report = {false, false, true},
       .dedup = true,
       .claims = 1,
       .jobs = 1},
      {.name = "paper mismatch",
       .intent = kPrint,
       .doc = documents::kLabel,
       .dev = Dev::kDispatch,
       .devErr = errors::Errorf("printer P: %w", veltrano::Error(mismatch)),
       .code = "print.paper_mismatch",
       .logged = 1,
       .logText = "printer P: printing: print.paper_mismatch",
       .claims = 1,
       .jobs = 1},
      {.name = "deadline",
       .intent = kPrint,
       .doc = documents::kLabel,
       .devErr = errors::Errorf("ipp: %w", ErrPrinterDeadline),
       .code = "print.agent_unreachable",
       .logged = 1,
       .logText = "ipp: printing: the printer did not answer inside the deadline",
       .claims = 1,
       .jobs = 1},
      {.name = "plain device error",
       .intent = kPrint,
       .doc = documents::kLabel,
       .devErr = errors::New("jam"),
       .code = "print.failed",
       .logged = 1,
       .logText = "jam",
       .claims = 1,
       .jobs = 1},
      {.name = "rehearsal",
       .intent = kPrint,
       .doc = documents::kLabel,
       .rehearsal = true,
       .simulated = true,
       .claims = 1},
      {.name = "no device",
       .intent = kPrint,
       .doc = documents::kLabel,
       .dev = Dev::kNone,
       .code = "print.agent_not_configured",
       .claims = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.rehearsal = c.rehearsal;
    std::shared_ptr<fakes::Dispatcher> dispatcher;
    if (c.dev == Dev::kDispatch) {
      dispatcher = std::make_shared<fakes::Dispatcher>();
      dispatcher->Report = c.report;
      // The swap comes before Fail is set and before deps() is taken; otherwise the error and the
      // service would be tied to the replaced device.
      rig.device = dispatcher;
    }
    rig.device->Fail = c.devErr;
    Dependencies d = rig.deps();
    // Only the dependency is cleared. The rig keeps its fake device, so the job count at the end
    // can still be read and must be 0.
    if (c.dev == Dev::kNone) d.Device.reset();
    Service s = *Service::New(d);

    Request req = LabelRequest(c.order, c.doc);
    auto out = s.Do(Context(), kPharmacy, req, c.intent);
    fakes::Renderer& used = c.preview ? *rig.preview : *rig.renderer;
    // The renderer that was not chosen must stay idle, which catches a document rendered twice or
    // by the wrong one.
    EXPECT_TRUE((c.preview ? rig.renderer : rig.preview)->Rendered.empty());
    // Exactly one render is expected even for a rehearsal or a missing device, so rendering comes
    // before the service finds out that nothing can be sent.
    ASSERT_EQ(used.Rendered.size(), 1u);
    EXPECT_EQ(used.Rendered[0].ExistingLabelOnly, c.existingOnly);
    if (!c.code.empty()) {
      ASSERT_FALSE(out);
      const auto* e = errors::As<Error>(out.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Doc, c.doc);
      // The caller's error carries code and document type but not the paper details, even in the
      // row whose device error had them.
      EXPECT_FALSE(e->PaperMismatch);
    } else {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->Delivery, c.intent.PrintRequested ? Delivery::kPrint : Delivery::kReturn);
      EXPECT_EQ(out->Printed, c.printed);
      EXPECT_EQ(out->Pending, c.pending);
      EXPECT_EQ(out->Deduplicated, c.dedup);
      EXPECT_EQ(out->Simulated, c.simulated);
      EXPECT_FALSE(out->Document.Bytes.empty());
    }
    // An assertion rather than an expectation, because the entry is indexed next and a short log
    // would be read out of bounds.
    ASSERT_EQ(rig.log->Entries.size(), static_cast<std::size_t>(c.logged));
    if (c.logged > 0) {
      const Record& r = rig.log->Entries[0];
      EXPECT_EQ(r.OK, c.loggedOK);
      EXPECT_EQ(r.Error, c.logText);
      EXPECT_EQ(r.Order, c.order);
      EXPECT_EQ(r.Station, "s1");
    }
    EXPECT_EQ(rig.locks->Claims.size(), static_cast<std::size_t>(c.claims));
    // Claims and releases must balance on failing paths too: after a jam, a deadline or a missing
    // device the order is free again.
    EXPECT_EQ(rig.locks->Releases.size(), static_cast<std::size_t>(c.claims));
    if (c.claims > 0) {
      EXPECT_EQ(rig.locks->Holders[0].Reason, "print");
      // The release must run on a context that cannot be cancelled, so that a caller who hangs up
      // does not leave the order locked.
      EXPECT_FALSE(rig.locks->Releases[0].Cancellable);
    }
    EXPECT_EQ(rig.device->Jobs.size(), static_cast<std::size_t>(c.jobs));
  }
}

// Covers both halves of the lease: it shuts out a second print while the first is under way, and
// it is given back even when the caller's context ends before the work is done.
TEST(PrintService, LeaseKeepsASecondPrintOutAndIsGivenBackWhenTheCallerHangsUp) {
  Rig rig;
  Service s = rig.service();
  Request req = LabelRequest("A-1", documents::kProtocol);
  // While the first print is at the printer, a second one of the same order is refused.
  veltrano::Error second;
  // The hook runs inside the first Do, while that print still holds the lease of A-1, so the
  // nested Do meets a live lease without any threads.
  rig.device->AfterSend = [&] {
    rig.device->AfterSend = nullptr;
    auto again = s.Do(Context(), kPharmacy, req, kPrint);
    second = again ? veltrano::Error() : again.error();
  };
  // The first print runs with this context still live; it is cancelled only by the hook of the
  // next one.
  auto [ctx, cancel] = WithCancel(Context());
  auto first = s.Do(ctx, kPharmacy, req, kPrint);
  ASSERT_TRUE(first);
  const auto* e = errors::As<Error>(second);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "resource.locked");
  EXPECT_EQ(e->Doc, documents::kProtocol);
  EXPECT_FALSE(rig.locks->Held("A-1"));

  // A caller who hangs up once the printer answered still gets the entry and gives the lease back.
  rig.device->AfterSend = cancel;
  ASSERT_TRUE(s.Do(ctx, kPharmacy, req, kPrint));
  EXPECT_FALSE(rig.locks->Held("A-1"));
  // Two log writes for three calls: the refused print reached no device and left no entry. Index 1
  // is thus the print whose caller hung up, and its write must have had a context that was not
  // done.
  ASSERT_EQ(rig.log->RecordCtxDone.size(), 2u);
  EXPECT_FALSE(rig.log->RecordCtxDone[1]);
  EXPECT_EQ(rig.log->Entries.size(), 2u);
  EXPECT_FALSE(rig.locks->Releases.back().CallerDone);
}

// The job has already gone to the printer when the log write fails. Do still returns the log's
// error, unchanged, because an entry is needed for a later reprint; the lease is released all the
// same.
TEST(PrintService, AnUnrecordedPrintIsAFailure) {
  Rig rig;
  rig.log->FailRecord = errors::New("print log: store down");
  auto out = rig.service().Do(Context(), kPharmacy, LabelRequest("A-1"), kPrint);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), rig.log->FailRecord);
  EXPECT_EQ(rig.device->Jobs.size(), 1u);
  EXPECT_FALSE(rig.locks->Held("A-1"));
}

// Send skips rendering but shares the rest of the path with Do: lease, device job and log entry.
// WithDevice returns a copy, so the job must arrive at the new device while the rig's own device
// stays untouched.
TEST(PrintService, SendDeliversAGivenDocumentOnTheBoundDevice) {
  Rig rig;
  auto other = std::make_shared<fakes::Device>();
  Service bound = *rig.service().WithDevice(other);
  const Document given{"ptd.pdf", "application/pdf", {7, 7}};
  Request req = LabelRequest("A-1", documents::kProductTypeDocument);
  auto out = bound.Send(Context(), kPharmacy, req, given, kPrint);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->Printed);
  EXPECT_TRUE(rig.renderer->Rendered.empty());
  EXPECT_TRUE(rig.device->Jobs.empty());
  ASSERT_EQ(other->Jobs.size(), 1u);
  EXPECT_EQ(other->Jobs[0].Document, given);
  EXPECT_EQ(other->Jobs[0].Tenant, kPharmacy);
  EXPECT_EQ(rig.log->Entries.size(), 1u);
  EXPECT_EQ(rig.locks->Releases.size(), 1u);

  // The same call with a download intent returns the given document and adds no device job.
  auto download = bound.Send(Context(), kPharmacy, req, given, kDownload);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->Document, given);
  EXPECT_EQ(other->Jobs.size(), 1u);
}

// These requests fail while the job is still being planned, so the renderer must not have run for
// any of them.
TEST(PrintService, RefusalsBeforeRendering) {
  Rig rig;
  Request noStation = LabelRequest("A-1", documents::kInvoice);
  noStation.Station = stations::StationID();
  auto out = rig.service().Do(Context(), kPharmacy, noStation, kPrint);
  ASSERT_FALSE(out);
  EXPECT_EQ(CodeOf(out.error()), "print.station_unknown");
  EXPECT_EQ(errors::As<Error>(out.error())->Doc, documents::kInvoice);

  // An intent with both flags set is refused by its own code before anything is planned or
  // printed.
  out = rig.service().Do(Context(), kPharmacy, LabelRequest("A-1"), {"", true, true});
  EXPECT_EQ(CodeOf(out.error()), "request.method_not_allowed");

  rig.profiles->Fail = errors::New("profiles down");
  out = rig.service().Do(Context(), kPharmacy, LabelRequest("A-1"), kPrint);
  // An error from the profiles comes back as it is, not turned into a print code.
  EXPECT_EQ(out.error(), rig.profiles->Fail);
  EXPECT_TRUE(rig.renderer->Rendered.empty());
}

// A device that admits one document at a time and tags the context it hands out.
class AdmittingDevice final : public fakes::Device, public DocumentAdmission {
 public:
  // One key shared by the device, which sets the tag, and the test's renderer, which looks it up.
  static inline const ContextKey<std::string> kTag;
  veltrano::Error Refuse;
  // Begun counts refused attempts as well; Finished counts only calls of the function handed out
  // with an admission.
  int Begun = 0, Finished = 0;

  Result<Admission> BeginDocument(const Context& ctx, const tenant::ID&) override {
    ++Begun;
    // A refusal hands out no finish function, so there is nothing for the service to end
    // afterwards.
    if (Refuse) return veltrano::Fail(Refuse);
    return Admission{WithValue(ctx, kTag, "admitted"), [this] { ++Finished; }};
  }
};

// The admission has to span the whole document: its context must reach the renderer, and its
// finish function must run once whether delivery succeeds or fails.
TEST(PrintService, AdmissionWrapsDatingRenderingAndDelivery) {
  Rig rig;
  auto dev = std::make_shared<AdmittingDevice>();
  rig.device = dev;
  std::string seen;
  Service s = rig.service();
  // Records the tag found in its context; an empty string would mean that rendering ran on the
  // caller's context instead of the admitted one.
  struct TagRenderer final : printing::Renderer {
    std::string* seen;
    Result<Document> Render(const Context& ctx, const tenant::ID&, const Request&) override {
      const std::string* tag = ctx.Value(AdmittingDevice::kTag);
      *seen = tag ? *tag : "";
      return Document{"x.pdf", "application/pdf", {1}};
    }
  };
  auto tagging = std::make_shared<TagRenderer>();
  tagging->seen = &seen;
  // Only this copy of the dependencies gets the tagging renderer, so the service has to be built
  // again from it.
  Dependencies d = rig.deps();
  d.Renderer = tagging;
  s = *Service::New(d);

  ASSERT_TRUE(s.Do(Context(), kPharmacy, LabelRequest("A-1"), kPrint));
  EXPECT_EQ(seen, "admitted");
  EXPECT_EQ(dev->Finished, 1);

  dev->Fail = errors::New("jam");  // a failed delivery still ends the admission once
  EXPECT_FALSE(s.Do(Context(), kPharmacy, LabelRequest("A-2"), kPrint));
  EXPECT_EQ(dev->Finished, 2);

  ASSERT_TRUE(s.Do(Context(), kPharmacy, LabelRequest("A-3"), kDownload));  // nothing to admit
  // Still 2 after three calls: prints A-1 and A-2 were admitted, download A-3 asked for no
  // admission.
  EXPECT_EQ(dev->Begun, 2);

  dev->Refuse = errors::New("busy");
  auto out = s.Do(Context(), kPharmacy, LabelRequest("A-4"), kPrint);
  // The device's refusal reaches the caller unchanged, and Finished stays at 2 because A-4 was not
  // let in.
  EXPECT_EQ(out.error(), dev->Refuse);
  EXPECT_EQ(dev->Finished, 2);
}

// An empty code lets the order through. An unknown order, recognised through its wrapping, is kept
// apart from a shop that could not be reached, since only the first says something about the order
// itself.
TEST(PrintService, CheckOrderAgainstTheShop) {
  Rig rig;
  rig.orders->Fail["gone"] = errors::Errorf("shop: %w", ErrUnknownOrder);
  rig.orders->Fail["slow"] = errors::New("shop: timeout");
  // The shop answers with a different number than it was asked for. Numbers are compared exactly:
  // a change of case or one leading blank is already a mismatch.
  rig.orders->Renamed["case"] = "CASE";
  rig.orders->Renamed["blank"] = " blank";
  Service s = rig.service();
  for (const auto& [order, code] :
       std::vector<std::pair<std::string, std::string>>{{"ok", ""},
                                                        {"gone", "order.not_found"},
                                                        {"slow", "partner.unreachable"},
                                                        {"case", "order.source_mismatch"},
                                                        {"blank", "order.source_mismatch"}}) {
    EXPECT_EQ(s.checkOrder(Context(), kPharmacy, order), code) << order;
  }
  Dependencies d = rig.deps();
  d.Orders.reset();
  // Without a shop the order cannot be confirmed, so it is stopped rather than let through.
  EXPECT_EQ(Service::New(d)->checkOrder(Context(), kPharmacy, "ok"), "internal.unavailable");
}

// ---- Label dating ----

struct Dating {
  const char* name;
  documents::Type doc = documents::kLabel;
  std::optional<LabelBasis> basis{};  // offered by the log
  // Zero means that the request names no date.
  time::Time asked{};                 // the request's date
  shelflife::Period askedLife{};
  // Unset stands for a pharmacy without a shelf-life setting, where the default applies.
  std::optional<shelflife::Period> current{};  // the pharmacy's shelf life
  std::optional<bool> labels{};
  bool blank = false;
  // Zero is a real expectation here: a protocol of a pharmacy that prints no labels must end up
  // without a label date.
  time::Time wantDate{};
  shelflife::Period wantLife{};
};

// With a known first label, a label takes the earlier of that date and the requested one, plus the
// first label's shelf life; a protocol takes both from the first label and ignores the request.
// With none known, a label uses the requested date or else now, and the current shelf life even if
// the request names another. Blank protocols and barcodes pass through unchanged.
TEST(LabelDating, DatesFromTheFirstLabel) {
  // The three dates are in rising order, so each expected date shows its source: mar1 the request,
  // mar3 the first label, now the clock value passed in.
  const time::Time mar1 = time::Date(2026, 3, 1, 8, 0, 0);
  const time::Time mar3 = time::Date(2026, 3, 3, 10, 0, 0);
  const time::Time now = time::Date(2026, 3, 20, 9, 0, 0);
  const shelflife::Period zero;
  const std::vector<Dating> cases{
      {.name = "reprint after a shelf-life change",
       .basis = LabelBasis{mar3, kEightWeeks},
       .current = kTwelveWeeks,
       .wantDate = mar3,
       .wantLife = kEightWeeks},
      {.name = "the earlier date of the request wins",
       .basis = LabelBasis{mar3, kEightWeeks},
       .asked = mar1,
       .wantDate = mar1,
       .wantLife = kEightWeeks},
      {.name = "400 days is not a shelf life",
       .basis = LabelBasis{mar3, {400, "days"}},
       .wantDate = mar3,
       .wantLife = shelflife::DefaultLabelShelfLife},
      {.name = "a zero shelf life stays zero",
       .basis = LabelBasis{mar3, zero},
       .current = kTwelveWeeks,
       .wantDate = mar3,
       .wantLife = zero},
      {.name = "first label", .current = kTwelveWeeks, .wantDate = now, .wantLife = kTwelveWeeks},
      {.name = "first label without a shelf-life setting",
       .wantDate = now,
       .wantLife = shelflife::DefaultLabelShelfLife},
      {.name = "first label asked with a date",
       .asked = mar1,
       .askedLife = kEightWeeks,
       .current = kTwelveWeeks,
       .wantDate = mar1,
       .wantLife = kTwelveWeeks},
      {.name = "protocol takes the basis",
       .doc = documents::kProtocol,
       .basis = LabelBasis{mar3, kEightWeeks},
       .asked = mar1,
       .askedLife = kTwelveWeeks,
       .wantDate = mar3,
       .wantLife = kEightWeeks},
      {.name = "protocol with labels off",
       .doc = documents::kProtocol,
       .asked = mar1,
       .askedLife = kEightWeeks,
       .current = kTwelveWeeks,
       .labels = false,
       .wantDate = time::Time(),
       .wantLife = kTwelveWeeks},
      {.name = "protocol with labels on",
       .doc = documents::kProtocol,
       .asked = mar1,
       .current = kTwelveWeeks,
       .labels = true,
       .wantDate = now,
       .wantLife = kTwelveWeeks},
      {.name = "blank protocol unchanged",
       .doc = documents::kProtocol,
       .basis = LabelBasis{mar3, kEightWeeks},
       .asked = mar1,
       .askedLife = kTwelveWeeks,
       .blank = true,
       .wantDate = mar1,
       .wantLife = kTwelveWeeks},
      {.name = "barcode unchanged",
       .doc = documents::kBarcode,
       .basis = LabelBasis{mar3, kEightWeeks},
       .asked = mar1,
       .wantDate = mar1,
       .wantLife = zero},
  };
  for (const Dating& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto basisLog = std::make_shared<BasisLog>();
    // Without a basis the fake keeps its default one, whose zero date means that no first label is
    // known.
    if (c.basis) basisLog->Basis = *c.basis;
    rig.log = basisLog;
    rig.shelfLife = c.current;
    rig.labelsPrinted = c.labels;
    Request r = LabelRequest("A-1", c.doc);
    r.LabelProducedAt = c.asked;
    r.LabelShelfLife = c.askedLife;
    r.Blank = c.blank;
    // The time is passed in, so the results do not depend on the rig's clock.
    auto dated = rig.service().withLabelDateAt(Context(), kPharmacy, now, r);
    ASSERT_TRUE(dated) << dated.error().Text();
    EXPECT_EQ(dated->LabelProducedAt, c.wantDate);
    EXPECT_EQ(dated->LabelShelfLife, c.wantLife);
  }
}

// Checks the fallback for a log that does not keep first labels: the service pages through the
// whole log and picks the earliest label date among successful labels of exactly this order.
TEST(LabelDating, ScansTheLogWhenNoBasisIsKept) {
  Rig rig;
  // Five entries at two per page need three queries, so the scan must follow the cursor to the
  // end, although it asks for 500 at a time.
  rig.log->PageSize = 2;
  auto add = [&](std::string order, documents::Type doc, bool ok, time::Time produced, time::Time at) {
    LogEntry e;
    e.Order = std::move(order);
    e.Doc = doc;
    e.OK = ok;
    e.LabelProducedAt = produced;
    // The same shelf life on each entry, so that a zero result further down can only come from the
    // rule for undated labels.
    e.LabelShelfLife = kEightWeeks;
    rig.log->Add(e, at);
  };
  const time::Time d = time::Date(2026, 3, 1);
  add("A-1", documents::kLabel, false, d, d);                                     // failed: ignored
  add("A-1", documents::kLabel, true, time::Time(), d + std::chrono::hours(24));  // undated: its time
  add("a-1", documents::kLabel, true, d, d);                                      // another order
  add("A-1", documents::kProtocol, true, d, d);                                   // not a label
  // Logged at d, the earliest time, but labelled d + 72 h. The label date decides, so the undated
  // label with its logging time of d + 24 h wins.
  add("A-1", documents::kLabel, true, d + std::chrono::hours(72), d);
  Service s = rig.service();
  auto basis = s.originalLabel(Context(), kPharmacy, "A-1");
  ASSERT_TRUE(basis);
  EXPECT_TRUE(basis->second);
  EXPECT_EQ(basis->first.Date, d + std::chrono::hours(24));
  // An undated label lends its logging time as the date but not its shelf life, although the entry
  // holds eight weeks.
  EXPECT_TRUE(basis->first.ShelfLife.IsZero());
  ASSERT_EQ(rig.log->Queries.size(), 3u);
  for (const LogQuery& q : rig.log->Queries) {
    EXPECT_EQ(q.Limit, 500);
    EXPECT_FALSE(q.OnlyFailed);
  }
  EXPECT_EQ(rig.log->Queries[0].After, "");
  // An order without a logged label is reported as not found, not as an error.
  EXPECT_FALSE(s.originalLabel(Context(), kPharmacy, "B-1")->second);

  // When the log's pages lead round in a circle, the scan must give up with a coded error instead
  // of running on, and the label is not dated from a partial result.
  rig.log->Circular = true;
  auto looped = s.withLabelDate(Context(), kPharmacy, LabelRequest("A-1"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(CodeOf(looped.error()), "internal.unavailable");
}

// Ties dating and logging together: the first print writes its date to the log, and later prints
// of the order read it back from there.
TEST(LabelDating, APrintedLabelLogsItsDate) {
  Rig rig;
  rig.shelfLife = kTwelveWeeks;
  Service s = rig.service();
  ASSERT_TRUE(s.Do(Context(), kPharmacy, LabelRequest("A-1"), kPrint));
  // The clock moves on 17 days, from 20 March to 6 April, yet the second label and the protocol
  // must still be rendered with 20 March.
  rig.clock->Advance(std::chrono::hours(24 * 17));
  // The running service sees this change, since the shelf life is asked for when needed and not
  // fixed when the service is built.
  rig.shelfLife = kEightWeeks;
  ASSERT_TRUE(s.Do(Context(), kPharmacy, LabelRequest("A-1"), kPrint));
  ASSERT_TRUE(s.Do(Context(), kPharmacy, LabelRequest("A-1", documents::kProtocol), kPrint));
  ASSERT_EQ(rig.log->Entries.size(), 3u);
  // The rig's clock at the start, which becomes the date of the first label because the request
  // names none.
  const time::Time first = time::Date(2026, 3, 20, 9, 0, 0);
  EXPECT_EQ(rig.log->Entries[0].LabelProducedAt, first);
  EXPECT_EQ(rig.log->Entries[0].LabelShelfLife, kTwelveWeeks);
  EXPECT_EQ(rig.renderer->Rendered[1].LabelProducedAt, first);
  EXPECT_EQ(rig.renderer->Rendered[2].LabelProducedAt, first);
  // Only labels carry their date into the log.
  EXPECT_TRUE(rig.log->Entries[2].LabelProducedAt.IsZero());
}

}  // namespace
}  // namespace veltrano::printing
