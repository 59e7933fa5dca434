/*
 * Carries out the manual actions on prescriptions: listing, checking without writing, confirming,
 * and setting a final status. Bad tenants or ids fail the whole request; after that each id gets
 * its own outcome, in request order. Writing actions first let the source's capabilities settle
 * the request, then work under the acceptance lease. A confirmation loads the stored copies,
 * refreshes them from the platform, and writes one id after another while tracking the stock that
 * earlier ids of the batch already hold.
 */
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/prescriptions/internal.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/domain/zeredivawrites/job.h"

namespace veltrano::prescriptions {
namespace {

inline const Error kErrNoSource = errors::New("no source");
constexpr std::string_view kSnapshotCold = "data.snapshot_cold";

using Outcomes = std::vector<Outcome>;

Outcome failed(std::string id, Reason reason) {
  Outcome o;
  o.PrescriptionID = std::move(id);
  o.Status = kOutcomeFailed;
  o.Reason = std::move(reason);
  return o;
}

// Gives the one reason to each id in request order, so a failure of the whole batch has the same
// shape as a normal answer.
Outcomes allFailed(const std::vector<std::string>& ids, const Reason& reason) {
  Outcomes out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(failed(id, reason));
  return out;
}

// The tenant is checked before the ids, so an unusable tenant is reported first. Either error
// fails the request as a whole instead of becoming outcomes.
Result<std::vector<std::string>> prepare(const tenant::ID& tenant, const std::vector<std::string>& ids) {
  if (Error err = CheckTenant(tenant)) return Fail(err);
  return NormalizePrescriptionIDs(ids);
}

bool manualMode(const Capabilities& caps) { return caps.Mode == kModeInterim || caps.Mode == kModeDemo; }

// The answer for every id when the source's capabilities settle the request; nothing to go on.
std::optional<Outcomes> sourceOutcomes(const std::shared_ptr<Source>& source, const Capabilities& caps,
                                       const std::vector<std::string>& ids) {
  if (!source) return allFailed(ids, kReasonSourceUnavailable);
  // Tested before the mode, so a source in test mode gets simulated outcomes whatever its mode,
  // and nothing is written. OK stays false on them.
  if (caps.TestMode) {
    Outcomes out;
    for (const std::string& id : ids) {
      Outcome o;
      o.PrescriptionID = id;
      o.Status = kOutcomeSimulated;
      o.Reason = kReasonTestMode;
      o.Simulated = true;
      out.push_back(std::move(o));
    }
    return out;
  }
  if (manualMode(caps)) return std::nullopt;
  return allFailed(ids, kReasonSourceUnsupported);
}

// Runs the work under the pharmacy's acceptance lease; demonstration data needs none. A lease held
// elsewhere or failing answers every id at once.
Outcomes underAcceptanceLease(const Context& ctx, const tenant::ID& tenant, const std::shared_ptr<Lease>& lease,
                              const Capabilities& caps, const std::vector<std::string>& ids,
                              const std::function<Outcomes(const Context&)>& work) {
  if (caps.Mode == kModeDemo) return work(ctx);
  if (!lease) return allFailed(ids, kReasonLeaseUnavailable);
  Outcomes outcomes;
  // Set as the last step of the work, so outcomes are only taken over when the work ran to its
  // end.
  bool done = false;
  auto [ran, err] = lease->RunExclusive(ctx, tenant, kAcceptanceLease, [&](const Context& leased) {
    outcomes = work(leased);
    done = true;
    return Error();
  });
  // Once the work ran its writes happened: their outcomes stand whatever the lease reports after.
  if (ran && done) return outcomes;
  return allFailed(ids, kReasonLeaseUnavailable);
}

// The order matters: an ended context is reported as cancelled even if the failure is also final.
// A failure marked Final keeps its own, more exact reason, and the rest become
// revalidation_failed.
Reason revalidationReason(const Error& failure) {
  if (reasonOf(failure) == kReasonCancelled) return kReasonCancelled;
  if (const auto* f = errors::As<BoundaryFailure>(failure); f != nullptr && f->Final) return f->Reason;
  return kReasonRevalidationFailed;
}

struct acceptanceInputs {
  std::vector<Prescription> prescriptions;
  Index index;
  // Tells confirmWithinBoundary that the data was already refreshed, so it does not refresh a
  // second time.
  bool refreshed = false;
};

// Holds references only, so it must not outlive the arguments of the call that builds it.
struct acceptanceLoader {
  const Context& ctx;
  const tenant::ID& tenant;
  const std::shared_ptr<Source>& source;
  const std::shared_ptr<StockSource>& stock;

  // The new prescriptions and the catalogue with the live partner stock; counted as refreshed.
  Result<acceptanceInputs> local() const {
    Result<std::vector<Prescription>> list = LoadNewPrescriptions(ctx, tenant, source);
    if (!list) return Fail(list.error());
    Result<Index> index = loadStockedCatalog(ctx, tenant, source, stock, true);
    if (!index) return Fail(index.error());
    // The flag is set without any refresh here: callers must have run
    // refreshAuthoritativeAcceptance before calling local().
    return acceptanceInputs{std::move(*list), std::move(*index), true};
  }

  Result<acceptanceInputs> refreshAndLoad() const {
    if (Error err = refreshAuthoritativeAcceptance(ctx, tenant, source)) return Fail(err);
    return local();
  }

  // From the stored copies when they are warm; a cold copy is refreshed first.
  Result<acceptanceInputs> load() const {
    Result<std::vector<Prescription>> list = LoadNewPrescriptions(ctx, tenant, source);
    if (!list) {
      if (apperr::HasCode(list.error(), kSnapshotCold)) return refreshAndLoad();
      return Fail(list.error());
    }
    Result<Index> index = loadStockedCatalog(ctx, tenant, source, stock, false);
    if (!index) {
      // A cold catalogue is worth a refresh unless its failure is marked Final, since refreshing
      // cannot cure that; it is then returned as it is.
      const auto* f = errors::As<BoundaryFailure>(index.error());
      const bool final = f != nullptr && f->Final;
      if (apperr::HasCode(index.error(), kSnapshotCold) && !final) return refreshAndLoad();
      return Fail(index.error());
    }
    return acceptanceInputs{std::move(*list), std::move(*index), false};
  }
};

// Writes one status and turns the answer into an outcome.
Outcome write(const Context& ctx, const tenant::ID& tenant, const ManualService& svc, const StatusUpdate& update,
              const OutcomeStatus& status) {
  // A configured Writer takes precedence; without one the update goes straight to the source,
  // which must then be set.
  Result<StatusUpdateResult> answer = svc.Writer ? svc.Writer->UpdatePrescriptionStatus(ctx, tenant, update)
                                                 : svc.Source->UpdatePrescriptionStatus(ctx, tenant, update);
  Reason word = kReasonConfirmed;
  if (update.Status == kStatusCanceled) word = kReasonCanceled;
  if (update.Status == kStatusComplete) word = kReasonComplete;
  if (!answer) {
    // An error can also mean that the write was queued. That is no failure: the outcome carries
    // the intended status and the job id, with Queued set and OK left false.
    auto [jobID, queued] = zeredivawrites::QueuedJob(answer.error());
    if (!queued) return failed(update.PrescriptionID, kReasonAcceptanceFailed);
    Outcome o;
    o.PrescriptionID = update.PrescriptionID;
    o.Status = status;
    o.Reason = word;
    o.Queued = true;
    o.JobID = std::move(jobID);
    return o;
  }
  // Both must hold: the platform applied the write and reports the requested status. If
  // "confirmed" was asked for and the answer is Updated with status "new", the outcome is
  // acceptance_not_confirmed.
  if (!answer->Updated || answer->Status != update.Status) {
    return failed(update.PrescriptionID, kReasonAcceptanceNotConfirmed);
  }
  Outcome o;
  o.PrescriptionID = update.PrescriptionID;
  o.OK = true;
  o.CachePending = answer->CachePending;
  o.Status = status;
  o.Reason = word;
  return o;
}

Outcome confirmOne(const Context& ctx, const tenant::ID& tenant, const ManualService& svc,
                   const acceptanceInputs& inputs, const std::string& id, Reservations& reserved,
                   const ConfirmOptions& options) {
  // Looked up again in the current inputs, since a prescription found before the refresh may no
  // longer be among the new ones.
  std::optional<Prescription> p = findUniqueNew(inputs.prescriptions, id);
  if (!p) return failed(id, kReasonPrescriptionStale);
  if (productsUnassigned(*p)) return failed(id, kReasonProductsUnassigned);
  // The reservations of earlier ids are passed in, so one batch does not promise the same stock
  // twice.
  Availability verdict = evaluateAvailability(inputs.index, reserved, *p, options.AcceptUnknownStock);
  if (!verdict.Accepted) return failed(id, verdict.Reason);

  StatusUpdate update;
  update.PrescriptionID = p->ID;
  update.Status = kStatusConfirmed;
  update.OrderProducts = ConfirmationOrderProducts(*p);
  // Makes the write conditional: if the status has moved on from "new" since the load, the update
  // must not apply.
  update.RequireCurrent = kStatusNew;
  update = options.Mail.apply(std::move(update));

  Outcome out = write(ctx, tenant, svc, update, kOutcomeConfirmed);
  // A queued confirmation holds its stock like a confirmed one; a failed one holds nothing.
  if (out.OK || out.Queued) {
    for (const Allocation& a : verdict.Allocations) reserved.Add(a);
  }
  // Set after the write, because write builds a fresh outcome. It is kept on a failed write too.
  out.UnknownStock = std::move(verdict.UnknownStock);
  return out;
}

// One confirmation batch, decided on freshly refreshed data; outcomes in the ids' order.
Outcomes confirmWithinBoundary(const Context& ctx, const tenant::ID& tenant, const ManualService& svc,
                               const std::vector<std::string>& ids, const ConfirmOptions& options) {
  const acceptanceLoader loader{ctx, tenant, svc.Source, svc.Stock};
  Result<acceptanceInputs> inputs = loader.load();
  if (!inputs) return allFailed(ids, reasonOf(inputs.error()));

  // Records, by position, which ids were new before the refresh. If only A of the ids A and B is
  // in the first load, found is {true, false}, and B stays stale even if the refresh brings it in.
  std::vector<bool> found;
  found.reserve(ids.size());
  bool any = false;
  for (const std::string& id : ids) {
    found.push_back(findUniqueNew(inputs->prescriptions, id).has_value());
    any = any || found.back();
  }
  // With no id left to confirm, the batch ends before the refresh.
  if (!any) return allFailed(ids, kReasonPrescriptionStale);

  if (!inputs->refreshed) {
    if (Error err = refreshAuthoritativeAcceptance(ctx, tenant, svc.Source)) {
      return allFailed(ids, revalidationReason(err));
    }
    // Replaces the list and the index together, so the decisions below rest on data loaded after
    // the refresh, while found keeps the earlier answer.
    inputs = loader.local();
    if (!inputs) return allFailed(ids, revalidationReason(inputs.error()));
  }

  // Starts empty for each batch and fills in id order, so earlier ids take scarce stock first.
  Reservations reserved;
  Outcomes out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A prescription that only the refresh brought in waits for the next batch.
    if (!found[i]) {
      out.push_back(failed(ids[i], kReasonPrescriptionStale));
      continue;
    }
    out.push_back(confirmOne(ctx, tenant, svc, *inputs, ids[i], reserved, options));
  }
  return out;
}

}  // namespace

StatusUpdate MailOptions::apply(StatusUpdate update) const {
  // A policy with both flags off counts as no mail: the template, subject and text are dropped
  // with it.
  if (!Policy || !(Policy->ToCustomer || Policy->BccPharmacy)) return update;
  update.Mail = *Policy;
  update.MailTemplateID = std::string(text::TrimSpace(TemplateID));
  update.MailSubject = Subject;
  update.MailText = Text;
  return update;
}

Result<std::vector<Prescription>> ManualService::List(const Context& ctx, const tenant::ID& tenant) const {
  if (Error err = CheckTenant(tenant)) return Fail(err);
  // Joined so that callers can test for the general misconfiguration error while the cause stays
  // in the chain.
  if (!Source) return Fail(errors::Join({kErrServiceMisconfigured, kErrNoSource}));
  return LoadPrescriptionInbox(ctx, tenant, Source);
}

// Only reads: it takes no lease and does not ask for the source's capabilities. A failed load is
// reported as a reason on each id, not as an error.
Result<std::vector<PrescriptionCheck>> ManualService::Check(const Context& ctx, const tenant::ID& tenant,
                                                            const std::vector<std::string>& requested) const {
  Result<std::vector<std::string>> ids = prepare(tenant, requested);
  if (!ids) return Fail(ids.error());
  auto every = [&](const Reason& reason) {
    std::vector<PrescriptionCheck> out;
    for (const std::string& id : *ids) out.push_back(PrescriptionCheck{id, false, reason, {}});
    return out;
  };
  if (!Source) return every(kReasonSourceUnavailable);
  Result<std::vector<Prescription>> list = LoadNewPrescriptions(ctx, tenant, Source);
  if (!list) return every(reasonOf(list.error()));
  // The false leaves out the live stock that a confirmation asks for, so a check can differ from a
  // later confirmation.
  Result<Index> index = loadStockedCatalog(ctx, tenant, Source, Stock, false);
  if (!index) return every(reasonOf(index.error()));

  std::vector<PrescriptionCheck> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    std::optional<Prescription> p = findUniqueNew(*list, id);
    if (!p) {
      out.push_back(PrescriptionCheck{id, false, kReasonPrescriptionStale, {}});
      continue;
    }
    // Each prescription is judged alone, without reservations. Two that need the same stock can
    // both pass here although a batch may confirm only the first.
    PrescriptionCheck check{id, true, Reason(), evaluatePrescriptionItems(*index, *p)};
    // The line verdicts stay in place, so the caller sees them along with the missing assignment.
    if (productsUnassigned(*p)) check.Reason = kReasonProductsUnassigned;
    out.push_back(std::move(check));
  }
  return out;
}

Result<std::vector<Outcome>> ManualService::Confirm(const Context& ctx, const tenant::ID& tenant,
                                                    const std::vector<std::string>& requested,
                                                    const std::optional<ConfirmOptions>& given) const {
  Result<std::vector<std::string>> ids = prepare(tenant, requested);
  if (!ids) return Fail(ids.error());
  // Without a source the default capabilities stand in, and sourceOutcomes then answers before
  // they are used.
  const Capabilities caps = Source ? Source->Capabilities() : Capabilities{};
  if (std::optional<Outcomes> settled = sourceOutcomes(Source, caps, *ids)) return *settled;

  ConfirmOptions options = given.value_or(ConfirmOptions{});
  // Without a policy, both the customer and the pharmacy get mail. To send none, a caller must
  // pass a policy with both flags off.
  if (!options.Mail.Policy) options.Mail.Policy = MailPolicy{true, true};
  // The work uses the leased context, not ctx, for its loads and writes. The captured references
  // stay valid because the lease call ends before this method returns.
  return underAcceptanceLease(ctx, tenant, Lease, caps, *ids, [&](const Context& leased) {
    return confirmWithinBoundary(leased, tenant, *this, *ids, options);
  });
}

Result<std::vector<Outcome>> ManualService::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                      const std::vector<std::string>& requested, const Status& status,
                                                      const std::optional<MailOptions>& mail) const {
  // Checked first, so a wrong status is reported even when the ids are bad too. "confirmed" is
  // refused here because only Confirm checks assignment and stock.
  if (status != kStatusCanceled && status != kStatusComplete) {
    return Fail(RequestError("validation.out_of_range", std::string(kFieldStatus), -1).ToError());
  }
  Result<std::vector<std::string>> ids = prepare(tenant, requested);
  if (!ids) return Fail(ids.error());
  const Capabilities caps = Source ? Source->Capabilities() : Capabilities{};
  if (std::optional<Outcomes> settled = sourceOutcomes(Source, caps, *ids)) return *settled;

  // Both kinds of text share the same words, so "canceled" becomes the value of kOutcomeCanceled.
  const OutcomeStatus outcome(status.String());
  return underAcceptanceLease(ctx, tenant, Lease, caps, *ids, [&](const Context& leased) {
    Outcomes out;
    out.reserve(ids->size());
    // A failed write does not stop the loop. No list is loaded and RequireCurrent stays empty, so
    // the update sets no condition on the present status.
    for (const std::string& id : *ids) {
      StatusUpdate update;
      update.PrescriptionID = id;
      update.Status = status;
      // Unlike Confirm there is no default policy: without a mail choice the update carries no
      // mail fields.
      if (mail) update = mail->apply(std::move(update));
      out.push_back(write(leased, tenant, *this, update, outcome));
    }
    return out;
  });
}

Result<std::vector<Outcome>> ManualService::Cancel(const Context& ctx, const tenant::ID& tenant,
                                                   const std::vector<std::string>& ids) const {
  return SetStatus(ctx, tenant, ids, kStatusCanceled);
}

}  // namespace veltrano::prescriptions
