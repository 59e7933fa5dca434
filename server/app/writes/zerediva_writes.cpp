/*
 * Wires the partner write queue into the application and judges the errors of partner calls.
 * newZeredivaWrites builds the service over the store and gives it journalRecorder, which turns a
 * job into a JSON entry and appends it to the journal. writeVerdict maps a call's error to an
 * outcome, and the order of its checks decides when an error fits several.
 * buildZeredivaWritesCycle describes the periodic task that runs the service's Pass for a
 * pharmacy, at an interval that zeredivaWritesInterval works out from the settings.
 */
#include "server/app/writes/zerediva_writes.h"

#include <algorithm>
#include <utility>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/topics.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/repository/zeredivawrites/zeredivawrites.h"

namespace veltrano::app {

namespace {

bool hasAnyCode(const Error& err, std::initializer_list<std::string_view> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](std::string_view c) { return apperr::HasCode(err, c); });
}

// Throttled stays false unless the caller sets it; writeVerdict does so for rate limits, not for
// its other retries.
zeredivawrites::Result outcome(zeredivawrites::Outcome o, Error err, bool throttled = false) {
  zeredivawrites::Result r;
  r.Outcome = o;
  r.Err = std::move(err);
  r.Throttled = throttled;
  return r;
}

}  // namespace

// Flattens a job into its entry. Of a problem just the code is taken, and a job that never started
// keeps its zero times.
zeredivaWriteEntry zeredivaWriteEntry::of(const zeredivawrites::Job& job) {
  zeredivaWriteEntry e;
  e.JobID = job.ID;
  e.WriteKind = job.Kind.String();
  e.Subject = job.Subject;
  e.State = zeredivawrites::ToString(job.State);
  e.Attempts = job.Attempts;
  if (job.Problem) e.Problem = job.Problem->Code;
  e.Simulated = job.Simulated;
  e.Actor = job.Actor;
  e.Resolver = job.Resolver;
  e.AcceptedAt = job.AcceptedAt;
  e.StartedAt = job.StartedAt;
  e.FinishedAt = job.FinishedAt;
  return e;
}

// These names and their order are the stored form. Fields marked kOmitEmpty vanish when empty,
// while attempts 0, an empty actor and zero times are still written.
void zeredivaWriteEntry::JsonFields(json::Fields<zeredivaWriteEntry>& f) {
  f.Field("kind", &zeredivaWriteEntry::Kind);
  f.Field("version", &zeredivaWriteEntry::Version);
  f.Field("jobId", &zeredivaWriteEntry::JobID);
  f.Field("writeKind", &zeredivaWriteEntry::WriteKind);
  f.Field("subject", &zeredivaWriteEntry::Subject);
  f.Field("state", &zeredivaWriteEntry::State);
  f.Field("attempts", &zeredivaWriteEntry::Attempts);
  f.Field("problem", &zeredivaWriteEntry::Problem, json::kOmitEmpty);
  f.Field("simulated", &zeredivaWriteEntry::Simulated, json::kOmitEmpty);
  f.Field("actor", &zeredivaWriteEntry::Actor);
  f.Field("resolver", &zeredivaWriteEntry::Resolver, json::kOmitEmpty);
  f.Field("acceptedAt", &zeredivaWriteEntry::AcceptedAt);
  f.Field("startedAt", &zeredivaWriteEntry::StartedAt);
  f.Field("finishedAt", &zeredivaWriteEntry::FinishedAt);
}

// The reference is the prefix plus the subject, so a job for "B-100" lands under
// "zerediva-write:B-100" and jobs of one subject share it.
Error journalRecorder::Record(const Context& ctx, const tenant::ID& t, const zeredivawrites::Job& job) {
  auto payload = json::Marshal(zeredivaWriteEntry::of(job));
  if (!payload) return payload.error();
  auto appended = store_->Journal().Append(ctx, t, std::string(kZeredivaWriteRef) + job.Subject, *payload);
  if (!appended) return appended.error();
  return {};
}

// Walks wrapped and joined errors alike. Finding the mark's type is not enough: a mark may answer
// false, so its answer counts too.
bool provablyNotSent(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    const auto* mark = dynamic_cast<const shop::ShipmentNotSentMark*>(e.node());
    return mark != nullptr && mark->ShipmentNotSent();
  });
}

zeredivawrites::Result writeVerdict(const Error& err) {
  using zeredivawrites::Outcome;
  if (!err) return outcome(Outcome::Done, {});
  if (apperr::HasCode(err, "partner.rate_limited")) return outcome(Outcome::Retry, err, true);
  // errors::Is also finds the sentinel under a wrapping error. An error with a code of its own
  // keeps it: one coded partner.upstream is still a throttled Retry, because this check precedes
  // the upstream one.
  if (errors::Is(err, telemedicine::kErrRateLimited)) {
    // The connector's plain rate-limit error is stored under the code that names it.
    Error coded = apperr::From(err) ? err : Error(apperr::New("partner.rate_limited").Wrap(err));
    return outcome(Outcome::Retry, std::move(coded), true);
  }
  if (hasAnyCode(err, {"partner.locked_out", "partner.not_configured"})) return outcome(Outcome::Retry, err);
  // Must stay ahead of the uncertain checks: partner.upstream alone is Uncertain, but joined with
  // a not-sent mark it can be repeated without a double write.
  if (provablyNotSent(err)) return outcome(Outcome::Retry, err);
  // A call that ran out of time or was cancelled may still have taken effect at the partner, so it
  // is not simply retried.
  if (errors::Is(err, kDeadlineExceeded) || errors::Is(err, kCanceled)) return outcome(Outcome::Uncertain, err);
  if (hasAnyCode(err, {"order.status_unconfirmed", "partner.upstream", "partner.unreachable",
                       "partner.unexpected_response"})) {
    return outcome(Outcome::Uncertain, err);
  }
  // Whatever no check above claimed ends here, such as partner.forbidden or an error without a
  // code.
  return outcome(Outcome::Failed, err);
}

std::shared_ptr<zeredivawrites::Service> newZeredivaWrites(std::shared_ptr<store::Store> store,
                                                           std::shared_ptr<repository::settings::Repository> settings,
                                                           log::Logger logger) {
  if (!store) throw Panic("zeredivawrites: nil store");
  zeredivawrites::Options opts;
  opts.Store = std::make_shared<repository::zeredivawrites::Repository>(store);
  opts.Recorder = std::make_shared<journalRecorder>(store);
  if (settings) {
    opts.Settings = [settings](const Context& ctx, const tenant::ID& t) { return settings->ZeredivaQueue(ctx, t); };
  }
  // A store without a tracker leaves Publish unset. The callback holds the tracker by shared
  // pointer, so it lives as long as the callback does.
  if (auto tracker = datachanges::FromStore(store)) {
    opts.Publish = [tracker](const tenant::ID& t, const zeredivawrites::Kind& kind) {
      tracker->Publish(t, {kind.Prescription() ? datachanges::kTopicPrescriptions : datachanges::kTopicOrders});
    };
  }
  opts.Log = std::move(logger);
  return zeredivawrites::New(std::move(opts));
}

// One pharmacy whose settings cannot be read fails the whole calculation instead of being skipped.
Result<time::Duration> zeredivaWritesInterval(const Context& ctx, const zeredivaWritesIntegrations& integrations) {
  if (!integrations.settings || !integrations.dataPharmacies) return time::Duration{0};
  auto pharmacies = integrations.dataPharmacies(ctx);
  if (!pharmacies) return Fail(pharmacies.error());
  time::Duration smallest{0};
  for (const tenant::ID& t : *pharmacies) {
    auto s = integrations.settings->ZeredivaQueue(ctx, t);
    if (!s) return Fail(s.error());
    // Zero stands for "none seen yet", so the first interval is taken as it is: 120 s and then 30
    // s gives 0, 120, 30.
    if (smallest == time::Duration{0} || s->Interval < smallest) smallest = s->Interval;
  }
  return smallest;
}

std::optional<periodicOptions> buildZeredivaWritesCycle(std::shared_ptr<zeredivawrites::Service> service,
                                                        std::shared_ptr<const zeredivaWritesIntegrations> integrations,
                                                        const log::Logger& logger) {
  if (!service || !integrations) return std::nullopt;
  periodicOptions o;
  o.Task = std::string(kZeredivaWritesTask);
  o.Interval = kZeredivaWritesInterval;
  // The callbacks share ownership of the integrations and read them when called, so a changed
  // setting counts from the next call.
  o.IntervalFor = [integrations](const Context& ctx) { return zeredivaWritesInterval(ctx, *integrations); };
  o.Recheck = kZeredivaWritesRecheck;
  o.Timeout = kZeredivaWritesPassLimit;
  o.StartToStart = true;
  o.StartImmediately = false;
  o.Pharmacies = [integrations](const Context& ctx) -> Result<std::vector<tenant::ID>> {
    // Calling an empty std::function would throw, so a missing source means no pharmacies.
    if (!integrations->dataPharmacies) return std::vector<tenant::ID>{};
    return integrations->dataPharmacies(ctx);
  };
  o.Refresh = [service](const Context& ctx, const tenant::ID& t) { return service->Pass(ctx, t); };
  o.Log = logger;
  return o;
}

}  // namespace veltrano::app
