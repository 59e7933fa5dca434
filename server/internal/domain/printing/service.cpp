/*
 * Takes a print from request to log entry. prepare checks the request and plans the job,
 * beginDocument obtains admission, withLabelDate settles the date that a label or protocol
 * carries, a renderer makes the document, and deliver returns or prints it. Printing keeps a fixed
 * order: lease, rehearsal switch, device, log. The log feeds back into the start, since the label
 * entries written by recordSent are what originalLabel reads to date later labels and protocols of
 * the same order.
 */
#include "server/internal/domain/printing/service.h"

#include <set>

#include "base/format.h"
#include "server/internal/domain/printing/internal.h"

namespace veltrano::printing {
namespace {

using internal::atExit;
using internal::deviceJob;

inline constexpr std::int64_t kLabelScanPage = 500;
inline constexpr std::string_view kCodeUnavailable = "internal.unavailable";

// Puts a stations::LockRegistry behind the Locks interface. Calls pass through unchanged, so the
// rules for leases stay with the registry.
class registryLocks final : public Locks {
 public:
  explicit registryLocks(stations::LockRegistry r) : r_(std::move(r)) {}
  Result<stations::Lease> ClaimLease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                     const stations::Holder& holder, time::Time now) override {
    return r_.ClaimLease(ctx, pharmacy, order, holder, now);
  }
  veltrano::Error ReleaseLease(const Context& ctx, const tenant::ID& pharmacy, const stations::Lease& lease,
                               time::Time now) override {
    return r_.ReleaseLease(ctx, pharmacy, lease, now);
  }
  veltrano::Error RenewLease(const Context& ctx, const tenant::ID& pharmacy, const stations::Lease& lease,
                             time::Time now) override {
    return r_.RenewLease(ctx, pharmacy, lease, now);
  }

 private:
  stations::LockRegistry r_;
};

}  // namespace

namespace internal {

DeviceJob deviceJob(const Plan& plan, const tenant::ID& pharmacy, const Document& document) {
  DeviceJob job;
  job.DeviceMedia = plan.DeviceMedia;
  job.Tenant = pharmacy;
  job.Printer = plan.Printer;
  job.Copies = plan.Copies;
  job.Document = document;
  job.Paper = plan.Paper;
  job.Scale = plan.Scale;
  job.Orientation = plan.Orientation;
  return job;
}

// A Dispatcher says what became of the job; any other device only says whether sending failed, and
// its report stays zero. A failure also gives a zero report, so Pending and Deduplicated carry
// meaning only without an error.
std::pair<Dispatch, veltrano::Error> dispatchTo(Device& device, const Context& ctx, const DeviceJob& job) {
  if (auto* d = dynamic_cast<Dispatcher*>(&device)) {
    auto report = d->Dispatch(ctx, job);
    if (!report) return {Dispatch{}, report.error()};
    return {*report, veltrano::Error()};
  }
  return {Dispatch{}, device.Send(ctx, job)};
}

std::string codeOr(const veltrano::Error& err, std::string_view fallback) {
  const Error* e = errors::As<Error>(err);
  return e != nullptr && !e->Code.empty() ? e->Code : std::string(fallback);
}

}  // namespace internal

// A label logged without its own production date counts as produced at the record's At. Other
// documents give a zero date, which callers must read as "no label date".
time::Time Record::LabelDate() const {
  if (Doc != documents::kLabel) return time::Time();
  return LabelProducedAt.IsZero() ? At : LabelProducedAt;
}

std::shared_ptr<Locks> LeaseLocks(stations::LockRegistry registry) {
  return std::make_shared<registryLocks>(std::move(registry));
}

bool hold::usable(const Context& ctx, const tenant::ID& pharmacy, const Service& service) const {
  // A hold without a lease has nothing to renew, so it counts as usable and the work goes on
  // unlocked.
  if (!taken || service.leases() == nullptr) return true;
  return !service.leases()->RenewLease(ctx, pharmacy, lease, service.now());
}

// Checks each dependency that the methods use without a null test. Others may be absent: without
// Locks no lease is claimed, without Device printing fails but returning and rehearsing work,
// without Orders checkOrder reports unavailable, and the two label settings have defaults. A new
// dependency that is used unchecked needs its own test here.
Result<Service> Service::New(Dependencies deps) {
  if (!deps.Profiles) return Fail(errors::New("printing: the print service needs the workstation assignment"));
  if (!deps.Renderer) return Fail(errors::New("printing: the print service needs a renderer"));
  if (!deps.PreviewRenderer) {
    return Fail(errors::New("printing: the print service needs a local blank-preview renderer"));
  }
  if (!deps.Log) {
    return Fail(
        errors::New("printing: the print service needs the print log; an unrecorded print cannot be reprinted"));
  }
  if (!deps.Clock) return Fail(errors::New("printing: the print service needs a clock"));
  if (!deps.TestMode) return Fail(errors::New("printing: the print service needs the pharmacy's rehearsal switch"));
  Service s;
  s.profiles_ = std::move(deps.Profiles);
  s.renderer_ = std::move(deps.Renderer);
  s.previewRenderer_ = std::move(deps.PreviewRenderer);
  s.device_ = std::move(deps.Device);
  s.log_ = std::move(deps.Log);
  s.locks_ = std::move(deps.Locks);
  s.runs_ = std::move(deps.Runs);
  s.orders_ = std::move(deps.Orders);
  s.specimens_ = std::move(deps.Specimens);
  s.clock_ = std::move(deps.Clock);
  s.testMode_ = std::move(deps.TestMode);
  s.labelShelfLife_ = std::move(deps.LabelShelfLife);
  s.labelsPrinted_ = std::move(deps.LabelsPrinted);
  return s;
}

// Works on a copy, so the service it is called on keeps its own device.
Result<Service> Service::WithDevice(std::shared_ptr<printing::Device> device) const {
  if (!device) return Fail(errors::New("printing: a bound device is required"));
  Service s = *this;
  s.device_ = std::move(device);
  return s;
}

// Comes before admission, rendering and lease, so a refused request leaves nothing to undo. A
// returned document needs a station as well, because the plan is built in either case.
Result<Service::prepared> Service::prepare(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                                           const Intent& intent) const {
  auto delivery = DecideDelivery(intent);
  if (!delivery) return Fail(delivery.error());
  if (request.Station.IsZero()) return Fail(Error(kCodeStationUnknown, request.Doc));
  auto profile = profiles_->PrintProfile(ctx, pharmacy, request.Station);
  if (!profile) return Fail(profile.error());
  auto plan = PlanJob(*profile, request);
  if (!plan) return Fail(plan.error());
  return prepared{*delivery, std::move(*plan)};
}

Result<Admission> Service::beginDocument(const Context& ctx, const tenant::ID& pharmacy, bool toDevice) const {
  if (toDevice) {
    // Optional: a device without its own admission takes every document at once.
    if (auto* admission = dynamic_cast<DocumentAdmission*>(device_.get())) {
      auto admitted = admission->BeginDocument(ctx, pharmacy);
      // An empty Finish becomes one that does nothing, so that Do and Send can hand it to atExit
      // without a test.
      if (admitted && !admitted->Finish) admitted->Finish = [] {};
      return admitted;
    }
  }
  // A missing device also ends up here, since casting a null pointer gives null; deliver reports
  // it later, after the rehearsal check.
  return Admission{ctx, [] {}};
}

Result<Outcome> Service::Do(const Context& ctx, const tenant::ID& pharmacy, Request request,
                            const Intent& intent) const {
  auto prep = prepare(ctx, pharmacy, request, intent);
  if (!prep) return Fail(prep.error());
  auto admitted = beginDocument(ctx, pharmacy, prep->Delivery == Delivery::kPrint);
  if (!admitted) return Fail(admitted.error());
  // Set before any rendering, so the admission also ends on the early returns below. On success it
  // lasts until deliver has printed and logged the document.
  atExit finish(admitted->Finish);
  const Context& dctx = admitted->Ctx;

  // prepare has already refused a safe request for paper, so a preview is always a returned
  // document and never a print.
  const bool preview =
      intent.Safe && (request.Blank || request.Doc == documents::kLabel || request.Doc == documents::kProtocol);
  Renderer& renderer = preview ? *previewRenderer_ : *renderer_;
  // A download never books a carrier label.
  if (prep->Delivery != Delivery::kPrint) request.ExistingLabelOnly = true;

  // Dated before rendering, and the dated request goes on to deliver, so the document and its log
  // entry carry the same date.
  auto dated = withLabelDate(dctx, pharmacy, std::move(request));
  if (!dated) return Fail(dated.error());
  auto document = renderer.Render(dctx, pharmacy, *dated);
  if (!document) return Fail(document.error());
  return deliver(dctx, pharmacy, prep->Delivery, *dated, prep->Plan, *document);
}

// Takes a finished document, so it neither renders nor dates. For a label, the date and shelf life
// in the request are logged as the caller set them.
Result<Outcome> Service::Send(const Context& ctx, const tenant::ID& pharmacy, const Request& request,
                              const Document& document, const Intent& intent) const {
  auto prep = prepare(ctx, pharmacy, request, intent);
  if (!prep) return Fail(prep.error());
  auto admitted = beginDocument(ctx, pharmacy, prep->Delivery == Delivery::kPrint);
  if (!admitted) return Fail(admitted.error());
  atExit finish(admitted->Finish);
  return deliver(admitted->Ctx, pharmacy, prep->Delivery, request, prep->Plan, document);
}

Result<Outcome> Service::deliver(const Context& ctx, const tenant::ID& pharmacy, printing::Delivery delivery,
                                 const Request& request, const printing::Plan& plan, const Document& document) const {
  Outcome out;
  out.Delivery = delivery;
  out.Plan = plan;
  out.Document = document;
  // A returned document stops here: it takes no lease, ignores the rehearsal switch and leaves no
  // log entry.
  if (delivery != Delivery::kPrint) return out;

  hold held;
  if (locks_ && !request.Order.empty()) {
    auto claimed = claimLease(ctx, pharmacy, request.Order, request.Station, "print");
    // Whatever made the claim fail, the caller sees the order as locked.
    if (!claimed) return Fail(Error(kCodeLocked, request.Doc));
    held = *claimed;
  }
  // Set up right after the claim so that it covers each return below. The lease is thus held until
  // the log entry is written.
  atExit released([&] { giveBack(ctx, pharmacy, held); });

  // Asked before the device is looked at, so a rehearsal works without one. It writes no log entry
  // either, so a rehearsed label does not date the order.
  auto simulated = testMode_(ctx, pharmacy);
  if (!simulated) return Fail(simulated.error());
  if (*simulated) {
    out.Simulated = true;
    return out;
  }
  if (!device_) return Fail(Error(kCodeAgentNotConfigured, request.Doc));

  auto [report, err] = dispatch(ctx, deviceJob(plan, pharmacy, document));
  // A deduplicated job adds no second log entry, and Printed stays false in the outcome.
  if (report.Deduplicated && !err) {
    out.Deduplicated = true;
    return out;
  }
  // An unrecorded print cannot be dated from or reprinted, so it is a failure even when it came out.
  if (veltrano::Error logged = recordSent(ctx, pharmacy, err, report.Pending, request, plan)) return Fail(logged);
  // Reported only after recordSent, so that a failed attempt is in the log too. If logging fails
  // as well, the log's error is the one returned.
  if (err) return Fail(Error(deviceCode(err), request.Doc));
  // Taken from Pending and not from the report's Printed, which stays false for a device that only
  // sends.
  out.Printed = !report.Pending;
  out.Pending = report.Pending;
  return out;
}

Result<hold> Service::claimLease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                 const stations::StationID& station, std::string_view reason) const {
  stations::Holder holder;
  holder.Station = station;
  holder.Reason = std::string(reason);
  auto lease = locks_->ClaimLease(ctx, pharmacy, order, holder, clock_());
  if (!lease) return Fail(lease.error());
  return hold{*lease, true};
}

// An untaken hold is skipped, which also covers a service without locks. A failed release is
// dropped, so it does not change the result of the print.
void Service::giveBack(const Context& ctx, const tenant::ID& pharmacy, const hold& held) const {
  // The lease goes back also when the caller hangs up.
  if (held.taken) (void)locks_->ReleaseLease(WithoutCancel(ctx), pharmacy, held.lease, clock_());
}

std::pair<printing::Dispatch, veltrano::Error> Service::dispatch(const Context& ctx, const DeviceJob& job) const {
  return internal::dispatchTo(*device_, ctx, job);
}

veltrano::Error Service::recordSent(const Context& ctx, const tenant::ID& pharmacy, const veltrano::Error& err,
                                    bool pending, const Request& request, const printing::Plan& plan) const {
  LogEntry entry;
  entry.Order = request.Order;
  entry.Doc = plan.Doc;
  entry.Printer = plan.Printer;
  entry.Station = request.Station.String();
  // The plan's count, so a request with 0 copies is logged as 1; a reprint copies this number.
  entry.Copies = plan.Copies;
  entry.ItemIndex = request.ItemIndex;
  entry.Charges = request.Charges;
  // Pending does not count as printed. The scan in originalLabel skips records that are not OK, so
  // a failed or pending label does not become the order's first label there.
  entry.OK = !err && !pending;
  if (plan.Doc == documents::kLabel) {
    entry.LabelProducedAt = request.LabelProducedAt;
    entry.LabelShelfLife = request.LabelShelfLife;
  }
  if (err) {
    entry.Error = err.Text();
  } else if (pending) {
    entry.Error = std::string(kPendingText);
  }
  // The printer has answered: the entry must not be lost to a caller who hung up meanwhile.
  auto [rctx, cancel] = WithTimeout(WithoutCancel(ctx), kRecordTimeout);
  veltrano::Error recorded = log_->Record(rctx, pharmacy, entry, clock_());
  cancel();
  return recorded;
}

// Returns a fault code, or an empty string when the order is good. An unknown order is told apart
// from a source that failed, as only the first says something about the order itself.
std::string Service::checkOrder(const Context& ctx, const tenant::ID& pharmacy, const std::string& order) const {
  if (!orders_) return std::string(kCodeUnavailable);
  auto found = orders_->BatchOrder(ctx, pharmacy, order);
  if (!found) {
    if (errors::Is(found.error(), ErrUnknownOrder)) return "order.not_found";
    return "partner.unreachable";
  }
  // The source may answer with another order than the one asked for; the numbers must match
  // exactly.
  if (found->Number != order) return "order.source_mismatch";
  return "";
}

// ---- Label dating ----

Result<shelflife::Period> Service::currentLabelShelfLife(const Context& ctx, const tenant::ID& pharmacy) const {
  if (labelShelfLife_) return labelShelfLife_(ctx, pharmacy);
  return shelflife::DefaultLabelShelfLife;
}

Result<bool> Service::printsLabels(const Context& ctx, const tenant::ID& pharmacy) const {
  if (labelsPrinted_) return labelsPrinted_(ctx, pharmacy);
  return true;
}

// Finds the date of an order's first label. A log that can answer directly is asked first; if it
// cannot be asked or gives no date, the whole log is read page by page. The bool says whether a
// label was found, and an error from the log is passed on and not taken as "none".
Result<std::pair<LabelBasis, bool>> Service::originalLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                           const std::string& order) const {
  if (auto* reader = dynamic_cast<OriginalLabelBasisReader*>(log_.get())) {
    auto basis = reader->OriginalLabelBasis(ctx, pharmacy, order);
    if (!basis) return Fail(basis.error());
    if (!basis->Date.IsZero()) {
      // Only a set but invalid shelf life is replaced by the default; a zero one is passed on as
      // zero.
      if (!basis->ShelfLife.IsZero() && !basis->ShelfLife.Valid()) basis->ShelfLife = shelflife::DefaultLabelShelfLife;
      return std::pair{*basis, true};
    }
  }
  // The scan fills in the date only, so the shelf life of a basis found this way stays at its
  // initial value.
  LabelBasis earliest;
  bool found = false;
  std::set<std::string> seen;
  LogQuery query;
  query.Limit = kLabelScanPage;
  for (;;) {
    auto page = log_->List(ctx, pharmacy, query);
    if (!page) return Fail(page.error());
    for (const printing::Record& r : page->Records) {
      if (r.Order != order || r.Doc != documents::kLabel || !r.OK) continue;
      const time::Time date = r.LabelDate();
      // The first match sets the date outright, as earliest has no date yet; later ones replace it
      // only when they are earlier. Labels of the 5th, 2nd and 9th of a month give the 2nd. All
      // pages are read because no order of the records is assumed.
      if (!found || date.Before(earliest.Date)) earliest.Date = date;
      found = true;
    }
    if (page->NextCursor.empty()) break;
    // A log that pages in a circle would never end the scan.
    if (page->NextCursor == query.After || !seen.insert(page->NextCursor).second) {
      // With the cursors a, b, a the third page ends the scan, as a is already in seen. Failing is
      // preferred to using a date from an incomplete scan.
      return Fail(Error(kCodeUnavailable));
    }
    query.After = page->NextCursor;
  }
  return std::pair{earliest, found};
}

Result<Request> Service::withLabelDate(const Context& ctx, const tenant::ID& pharmacy, Request request) const {
  return withLabelDateAt(ctx, pharmacy, clock_(), std::move(request));
}

// Labels and filled protocols take their date from the order's first label when there is one, so
// both agree however late they are printed. The caller's shelf life is replaced for both; other
// documents and blank protocols pass through unchanged.
Result<Request> Service::withLabelDateAt(const Context& ctx, const tenant::ID& pharmacy, time::Time now,
                                         Request request) const {
  if (request.Doc == documents::kLabel) {
    auto basis = originalLabel(ctx, pharmacy, request.Order);
    if (!basis) return Fail(basis.error());
    if (basis->second) {
      const LabelBasis& b = basis->first;
      // The earlier date wins, so a label never moves later than its first print.
      if (!b.Date.IsZero() && (request.LabelProducedAt.IsZero() || request.LabelProducedAt.After(b.Date))) {
        // With a first label of the 2nd, a request for the 9th or one without a date becomes the
        // 2nd, while a request for the 1st keeps the 1st.
        request.LabelProducedAt = b.Date;
      }
      request.LabelShelfLife = b.ShelfLife;
      return request;
    }
    // This is the order's first label: a date from the caller stands, otherwise it is produced
    // now. Once logged as printed, it is the basis for the next one.
    if (request.LabelProducedAt.IsZero()) request.LabelProducedAt = now.UTC();
    auto life = currentLabelShelfLife(ctx, pharmacy);
    if (!life) return Fail(life.error());
    request.LabelShelfLife = *life;
    return request;
  }
  if (request.Doc == documents::kProtocol && !request.Blank) {
    // A protocol never takes its date from the caller.
    request.LabelProducedAt = time::Time();
    // Cleared together with the date before the lookup, so nothing from the caller is left if no
    // basis is found.
    request.LabelShelfLife = shelflife::Period();
    auto basis = originalLabel(ctx, pharmacy, request.Order);
    if (!basis) return Fail(basis.error());
    if (basis->second && !basis->first.Date.IsZero()) {
      request.LabelProducedAt = basis->first.Date;
      request.LabelShelfLife = basis->first.ShelfLife;
      return request;
    }
    auto life = currentLabelShelfLife(ctx, pharmacy);
    if (!life) return Fail(life.error());
    request.LabelShelfLife = *life;
    auto labels = printsLabels(ctx, pharmacy);
    if (!labels) return Fail(labels.error());
    // Where labels are not printed, the protocol keeps a zero date, as no label will exist to
    // match today's. The shelf life above is set either way.
    if (*labels) request.LabelProducedAt = now.UTC();
    return request;
  }
  return request;
}

}  // namespace veltrano::printing
