/*
 * Makes a one-copy sample page for a station and either returns it as a file or sends it to the
 * printer assigned there; specimens are served as downloads only. TestPrinter::Test refuses bad
 * requests, takes the lock, resolves the station's assignment into a Plan and renders the page,
 * and only then chooses between returning, simulating and dispatching. Service::TestPrinter hands
 * out a printer wired with the service's own collaborators, except for the page generator.
 */
#include "server/internal/domain/printing/testprint.h"

#include <string>

#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/domain/printing/internal.h"
#include "server/internal/domain/stations/print.h"

namespace veltrano::printing {

Result<Outcome> TestPrinter::Test(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                                  documents::Type type, const Intent& intent) {
  auto delivery = DecideDelivery(intent);
  if (!delivery) return Fail(delivery.error());
  if (pharmacy.Validate() || pharmacy.IsPlatform() || station.IsZero()) return Fail(Error(kCodeStationUnknown, type));
  if (!type.Canonical()) return Fail(Error(kCodeUnsupportedType, type));
  if (!Profiles || !Clock || !Simulated) return Fail(Error(kCodeNotImplemented, type));

  // Does not wait: while one call runs, a second on the same instance is refused at once,
  // downloads included. The lock is held until return, so it also spans the device call.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(Error(kCodePending, type));

  auto profile = Profiles->PrintProfile(ctx, pharmacy, station);
  if (!profile) return Fail(profile.error());
  const stations::PrintConfig assignment =
      stations::ResolvePrintAssignment(*profile, internal::stationDocumentOf(type));
  Plan plan;
  plan.DeviceMedia = assignment.DeviceMedia;
  plan.Printer = assignment.Printer;
  plan.Paper = assignment.Paper;
  plan.Scale = assignment.Scale;
  plan.Orientation = assignment.Orientation;
  plan.Doc = type;
  plan.Copies = 1;

  shelflife::Period shelfLife = shelflife::DefaultLabelShelfLife;
  if ((type == documents::kLabel || type == documents::kProtocol) && LabelShelfLife) {
    auto configured = LabelShelfLife(ctx, pharmacy);
    if (configured) {
      shelfLife = *configured;
    } else {
      log::Default().Log(ctx, log::Level::Warn,
                         "printing: the label shelf life could not be read; the test print shows the default",
                         log::String("error", configured.error().Text()));
    }
  }
  if (!Pages) return Fail(Error(kCodeNotImplemented, type));
  auto pages = Pages(type, Clock(), shelfLife);
  if (!pages) return Fail(Error(kCodeNotImplemented, type));

  Outcome out;
  out.Delivery = *delivery;
  out.Plan = plan;
  out.Document.Name = "[TEST]-" + type.String() + ".pdf";
  out.Document.Format = "application/pdf";
  out.Document.Bytes = std::move(*pages);
  if (*delivery != Delivery::kPrint) return out;

  auto simulated = Simulated(ctx, pharmacy);
  if (!simulated) return Fail(simulated.error());
  if (*simulated) {
    out.Simulated = true;
    return out;
  }
  if (!Device || text::TrimSpace(plan.Printer).empty()) return Fail(Error(kCodeAgentNotConfigured, type));
  auto [report, err] = internal::dispatchTo(*Device, ctx, internal::deviceJob(plan, pharmacy, out.Document));
  if (err) {
    // An error that already carries a code keeps it and its details. Any other is joined with a
    // mapped code, so the original cause can still be found with errors::Is.
    if (errors::As<Error>(err) != nullptr) return Fail(err);
    return Fail(errors::Join({err, Error(deviceCode(err), type)}));
  }
  out.Printed = report.Printed;
  out.Deduplicated = report.Deduplicated;
  // A report with all three flags false still yields Pending true, because nothing confirmed the
  // print.
  out.Pending = report.Pending || (!report.Printed && !report.Deduplicated);
  return out;
}

std::shared_ptr<TestPrinter> Service::TestPrinter() const {
  // Qualified because inside Service the bare name means this method. Each call makes a new
  // instance with its own mutex, and Test answers not implemented until the caller sets Pages.
  auto p = std::make_shared<printing::TestPrinter>();
  p->Profiles = profiles_;
  p->Device = device_;
  p->Clock = clock_;
  p->Simulated = testMode_;
  p->LabelShelfLife = labelShelfLife_;
  return p;
}

Result<Document> Service::Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& key,
                                   const Intent& intent) const {
  // Must come first: with the two checks swapped, a safe request for paper would get the
  // unsupported-type code.
  if (intent.PrintRequested && intent.Safe) return Fail(Error(kCodeMethodNotAllowed));
  if (intent.PrintRequested) return Fail(Error(kCodeUnsupportedType));
  if (!specimens_) return Fail(Error(kCodeNotImplemented));
  return specimens_->Specimen(ctx, pharmacy, key);
}

}  // namespace veltrano::printing
