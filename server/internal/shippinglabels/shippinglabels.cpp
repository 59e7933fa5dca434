/*
 * Looks for an order's carrier label in the stored record first, then on the partner's dashboard,
 * and turns to a purchase last. ExistingLabel reads the record and hands it to consultDashboard,
 * which compares the two before it returns the dashboard's label; ExistingDocument builds on both
 * to get a usable PDF. AcquireShippingLabel runs its refusals first, then reuses a dashboard
 * label, queues a purchase or leaves the request to the coordinator. A label can come back beside
 * an error, so the error has to be checked first.
 */
#include "server/internal/shippinglabels/shippinglabels.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/marks.h"

namespace veltrano::shippinglabels {
namespace {

Error Unavailable() { return apperr::New("internal.unavailable"); }

LocatedLabel Locate(const shipping::Label& label, bool available, bool external) {
  LocatedLabel out;
  static_cast<shipping::Label&>(out) = label;
  out.Available = available;
  out.External = external;
  return out;
}

// The dashboard's label contradicts what the server recorded for the order.
bool Contradicts(const shipping::Label& stored, const shipping::Label& found) {
  // An unconfirmed record conflicts with whatever the dashboard shows, even under the same
  // tracking number.
  if (stored.Unconfirmed) return true;
  // An empty tracking number or a level of kFromOrder claims nothing and so matches anything; a
  // stored kExpress against a found kStandard conflicts.
  if (!stored.Tracking.empty() && stored.Tracking != found.Tracking) return true;
  return stored.Level != shipping::ServiceLevel::kFromOrder && stored.Level != found.Level;
}

}  // namespace

Located Deps::ExistingLabel(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order,
                            bool consult, bool wantDocument) const {
  if (!Records) return {{}, Unavailable()};
  Result<std::optional<shipping::Label>> read = Records->Label(ctx, tenant, order.String());
  if (!read) return {{}, apperr::New("internal.error").Wrap(read.error())};
  // An order without a record becomes an empty label, which is not at hand and contradicts nothing
  // on the dashboard.
  const shipping::Label stored = read->value_or(shipping::Label{});
  const LocatedLabel located = Locate(stored, stored.HasLabel(), false);
  if (located.Available || !consult) return {located, {}};
  return consultDashboard(ctx, tenant, order, located, wantDocument);
}

Located Deps::consultDashboard(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order,
                               const LocatedLabel& stored, bool wantDocument) const {
  if (!ExternalLabel) return {stored, {}};
  if (!TestMode) return {{}, Unavailable()};
  Result<bool> testMode = TestMode(ctx, tenant);
  if (!testMode) return {stored, testMode.error()};
  // Returning here keeps a pharmacy in test mode from being given a real label off the dashboard.
  if (*testMode) return {stored, {}};

  Result<std::optional<shipping::Label>> external = ExternalLabel(ctx, tenant, order, wantDocument);
  if (!external) return {stored, external.error()};
  if (!external->has_value()) return {stored, {}};
  shipping::Label found = **external;
  if (Contradicts(stored, found)) return {{}, shipping::Error("shipping.shipment_conflict", order.String()).ToError()};

  Error recoverErr;
  // ValidateLabelPDF returns an error for unusable bytes, so a true condition means the document
  // has to be recovered.
  if (wantDocument && shipping::ValidateLabelPDF(found.PDF)) {
    if (!Documents) return {{}, Unavailable()};
    std::tie(found, recoverErr) = Documents->RecoverDocument(ctx, found);
  }
  // A failed recovery still returns the label, marked external and available, with the error
  // beside it.
  return {Locate(found, true, true), recoverErr};
}

Located Deps::ExistingDocument(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order) const {
  Located located = ExistingLabel(ctx, tenant, order, true, true);
  if (located.second || !located.first.Available) return located;
  const LocatedLabel& label = located.first;
  if (!shipping::ValidateLabelPDF(label.PDF)) return located;
  if (!Documents) return {{}, Unavailable()};

  auto [recovered, err] = Documents->RecoverDocument(ctx, label);
  if (!err) return {Locate(recovered, label.Available, label.External), {}};
  // The server's own label may be on the dashboard with a document that still loads.
  const bool own =
      !label.External && !label.URL.empty() && !label.Tracking.empty() && !label.Unconfirmed && !label.Simulated;
  if (own && !ctx.Err()) {
    Located dashboard = consultDashboard(ctx, tenant, order, label, true);
    // With neither an error nor an external label the dashboard had nothing to add, and the failed
    // fetch's own error is returned below.
    if (dashboard.second || dashboard.first.External) return dashboard;
  }
  return {{}, err};
}

shipping::Acquisition AcquireShippingLabel(const Context& ctx, const tenant::ID& tenant,
                                           const orders::OrderNumber& order, shipping::ServiceLevel level,
                                           shipping::Trigger trigger, bool force, const Deps& deps) {
  if (!deps.Labels || !deps.Shipments || !deps.TestMode) return {{}, Unavailable()};
  // Runs before the first read, so a refusal leaves shipment, records and dashboard untouched.
  if (deps.AssertWritable) {
    if (Error err = deps.AssertWritable(tenant)) return {{}, apperr::New("internal.unavailable").Wrap(err)};
  }
  Result<bool> testMode = deps.TestMode(ctx, tenant);
  if (!testMode) return {{}, testMode.error()};
  Result<Shipment> shipment = deps.Shipments->Shipment(ctx, tenant, order);
  if (!shipment) return {{}, shipment.error()};
  if (shipment->Pickup) return {{}, apperr::New("shipping.pickup_order")};

  shipping::Request request;
  request.Order = order;
  request.Trigger = trigger;
  request.Carrier = shipment->Carrier;
  request.Level = level;
  request.Address = shipment->Address;
  request.WeightGrams = shipment->WeightGrams;
  request.AddressAuthoritative = shipment->Authoritative;
  request.Force = force;
  request.TestMode = *testMode;

  if (!request.TestMode) {
    // Stays true when force is set or no records are wired: both skip the lookup and go on to a
    // purchase.
    bool purchase = true;
    if (!force && deps.Records) {
      auto [located, err] = deps.ExistingLabel(ctx, tenant, order, true, true);
      // Any error ends the call: buying after a conflict or a failed lookup could book the same
      // parcel twice.
      if (err) return {{}, err};
      if (located.External) {
        if (Error invalid = request.Validate()) return {{}, invalid};
        if (Error conflict = shipping::BookedServiceConflict(located, request)) return {{}, conflict};
        shipping::Outcome out;
        out.Label = located;
        out.Reused = true;
        out.External = true;
        return {out, {}};
      }
      // A finished stored label is the coordinator's to reuse.
      purchase = located.Unfinished();
    }
    if (purchase) {
      // Checked ahead of the queue, so that express without a phone number is refused at once
      // instead of being queued.
      if (Error invalid = request.ValidateCreation()) return {{}, invalid};
      // Inside the queue's own run the context is admitted; queueing again there would never reach
      // the coordinator.
      if (deps.Queue && !zeredivawrites::Admitted(ctx)) {
        return deps.Queue->QueueLabel(ctx, tenant, LabelAcquisition{order, level, trigger, force});
      }
    }
  }
  return deps.Labels->Acquire(ctx, tenant, request);
}

}  // namespace veltrano::shippinglabels
