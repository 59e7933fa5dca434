#include "server/app/cycles/freshness_refresh.h"

#include <algorithm>
#include <array>

#include "base/defer.h"
#include "base/format.h"
#include "base/http/client.h"
#include "server/app/common/helpers.h"
#include "server/app/integrations/integrations.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/servermanagement/datagate.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

struct failureMapping {
  std::string_view code;
  analytics::FailureCode failure;
};

constexpr std::array<failureMapping, 7> kFailureCodes = {{
    {"partner.forbidden", analytics::FailureCode::kBadCredentials},
    {"partner.key_rejected", analytics::FailureCode::kBadCredentials},
    {"partner.locked_out", analytics::FailureCode::kLockedOut},
    {"partner.upstream", analytics::FailureCode::kOther},
    {"partner.unreachable", analytics::FailureCode::kOther},
    {"partner.rate_limited", analytics::FailureCode::kOther},
    {"partner.unexpected_response", analytics::FailureCode::kOther},
}};

const apperr::Error* codedNode(const Error& err) { return dynamic_cast<const apperr::Error*>(err.node()); }

std::optional<analytics::FailureCode> classify(const Error& err) {
  if (!err) return std::nullopt;
  if (const apperr::Error* app = codedNode(err)) {
    for (const failureMapping& m : kFailureCodes) {
      if (app->Code() == m.code) return m.failure;
    }
  }
  for (const Error& cause : errors::Causes(err)) {
    if (auto found = classify(cause)) return found;
  }
  return std::nullopt;
}

// The HTTP status of an unexpected answer in the chain: of a partner's upstream or of the server link.
std::optional<int> carriedStatus(const Error& err) {
  if (const auto* upstream = errors::As<telemedicine::upstreamStatus>(err)) return upstream->status;
  if (const auto* link = errors::As<networkclient::StatusError>(err)) return link->Status;
  return std::nullopt;
}

}  // namespace

refreshStages refreshStages::orDefault() const {
  auto pick = [](time::Duration d, time::Duration fallback) { return d > time::Duration::zero() ? d : fallback; };
  return {.office = pick(office, 360s), .shop = pick(shop, 80s), .prescriptions = pick(prescriptions, 45s)};
}

time::Duration prescriptionShare(std::optional<time::Duration> left, time::Duration limit) {
  if (!left) return limit;
  return std::max<time::Duration>(std::min(*left - 310s, limit), 15s);
}

time::Duration officeShare(std::optional<time::Duration> left, time::Duration limit) {
  if (!left) return limit;
  time::Duration share = *left - 90s;
  // Zero would mean no limit at all: the stage must end as soon as it starts.
  if (share <= time::Duration::zero()) return 1ns;
  return std::min(share, limit);
}

time::Duration catalogueShare(std::optional<time::Duration> left) {
  if (!left) return time::Duration::zero();
  return std::max<time::Duration>(*left - 80s, 10s);
}

std::optional<time::Duration> timeLeft(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<time::Duration>(*deadline - Clock::now());
}

Error runStage(const Context& ctx, time::Duration limit, const std::function<Error(const Context&)>& work) {
  Context stage = ctx;
  CancelFunc cancel = [] {};
  if (limit > time::Duration::zero()) {
    std::tie(stage, cancel) = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(limit));
  }
  Defer release(cancel);
  Error err = work(stage);
  if (!err) return {};
  if (apperr::From(err)) return err;
  if (errors::Is(err, kDeadlineExceeded) || errors::Is(err, kCanceled) || stage.Done()) {
    return apperr::New("data.refresh_incomplete").Wrap(err);
  }
  return err;
}

std::optional<analytics::FailureCode> upstreamFailureOf(const Error& err) {
  // The paused crawl continues in the next pass; it says nothing about the connection.
  if (!err || errors::Is(err, shop::kErrOfficeCrawlPaused)) return std::nullopt;
  return classify(err);
}

std::string stageCauseClass(const Error& err) {
  if (errors::Is(err, kDeadlineExceeded)) return "deadline";
  if (errors::Is(err, kCanceled)) return "canceled";
  if (errors::As<NameResolutionError>(err)) return "dns";
  if (errors::As<http::CertificateVerifyError>(err)) return "tls";
  if (errors::As<http::TimeoutError>(err)) return "network-timeout";
  if (errors::As<NetworkOpError>(err)) return "network";
  if (auto status = carriedStatus(err)) return Sprintf("http-%d", *status);
  if (Error leaf = causeLeaf(err, 0)) return leaf.TypeName();
  return "unnamed";
}

Error causeLeaf(const Error& err, int depth) {
  if (!err || depth > 16) return {};
  std::vector<Error> causes = errors::Causes(err);
  for (const Error& cause : causes) {
    if (Error leaf = causeLeaf(cause, depth + 1)) return leaf;
  }
  if (causes.empty() && !codedNode(err)) return err;
  return {};
}

refreshStageFunc shopStage(std::shared_ptr<shopPool> pool) {
  return [pool = std::move(pool)](const Context& ctx, const tenant::ID& pharmacy) -> Error {
    auto adapters = pool->boundAdapters(ctx, pharmacy);
    if (!adapters) return adapters.error();
    return (*adapters)->Refresh(ctx, pharmacy);
  };
}

time::Time freshnessRefresh::clock() const { return now ? now->Now() : time::SystemClock()->Now(); }

bool freshnessRefresh::RefreshRunning(const tenant::ID& tenant) { return flight_.InFlight(tenant); }

Error freshnessRefresh::Refresh(const Context& ctx, const tenant::ID& tenant) {
  auto done = flight_.Do(ctx, tenant, [&](const Context& passCtx) -> Result<std::monostate> {
    if (monitor) monitor->passStarted(tenant);
    // Also on a panic, which travels on to the caller.
    Defer finished([&] {
      if (monitor) monitor->passFinished(tenant);
    });
    std::vector<Error> errs = pass(passCtx, tenant);
    recordHealth(tenant, errs);
    if (Error joined = joinDistinct(errs)) return Fail(std::move(joined));
    return std::monostate{};
  });
  return done ? Error{} : done.error();
}

std::vector<Error> freshnessRefresh::pass(const Context& ctx, const tenant::ID& tenant) {
  const refreshStages limits = stages.orDefault();
  std::vector<Error> errs;
  auto run = [&](const std::string& name, time::Duration limit, const std::function<Error(const Context&)>& work) {
    if (Error err = runNamedStage(ctx, tenant, name, limit, work)) errs.push_back(std::move(err));
  };
  auto call = [&](const refreshStageFunc& fn) { return [&fn, &tenant](const Context& c) { return fn(c, tenant); }; };

  if (staffRoster && staffRoster->waitsFor(tenant)) {
    // The roster stage only waits; its failure is in its line and nowhere else.
    (void)runNamedStage(ctx, tenant, "staff-roster", kStaffRosterStageLimit,
                        [&](const Context& c) { return staffRoster->await(c, tenant); });
  }
  if (pharmacy) run("pharmacy", kPharmacyStageLimit, call(pharmacy));
  if (mailTemplates) run("mail-templates", kMailTemplatesStageLimit, call(mailTemplates));
  if (filling) run("filling-lots", kFillingLotsStageLimit, call(filling));
  auto* refresher = dynamic_cast<prescriptions::AuthoritativeAcceptanceRefresher*>(rxSource.get());
  if (rxSource) {
    run("prescriptions", prescriptionShare(timeLeft(ctx), limits.prescriptions),
        [&](const Context& c) -> Error { return refresher ? refresher->RefreshPrescriptions(c, tenant) : Error{}; });
  }
  if (office) run("office", officeShare(timeLeft(ctx), limits.office), call(office));
  if (rxSource) {
    run("telemedicine-catalogue", catalogueShare(timeLeft(ctx)),
        [&](const Context& c) -> Error { return refresher ? refresher->RefreshCatalogue(c, tenant) : Error{}; });
  }
  if (shop) run("shop", limits.shop, call(shop));
  return errs;
}

Error freshnessRefresh::runNamedStage(const Context& ctx, const tenant::ID& tenant, const std::string& name,
                                      time::Duration limit, const std::function<Error(const Context&)>& work) {
  auto [stageCtx, finish] = startStage(monitor.get(), ctx, tenant, name);
  const time::Time t0 = clock();
  Error err = runStage(stageCtx, limit, work);
  const std::string result = finish(err);
  const bool partial = result == "partial" && !servermanagement::StoppedForConnectionChange(ctx);
  if (partial) err = Error{};
  if (logger) {
    std::vector<log::Attr> attrs{log::String("stage", name), log::String("tenant", tenant.String()),
                                 log::Duration("duration", clock().Sub(t0))};
    if (name == "shop" && coverage) {
      if (auto facts = coverage(tenant)) {
        attrs.push_back(log::Bool("replaced", facts->Replaced));
        attrs.push_back(log::Bool("salvaged", facts->Salvaged));
        attrs.push_back(log::Bool("reuseUnproven", facts->ReuseUnproven));
      }
    }
    log::Level level = log::Level::Info;
    if (partial) {
      attrs.push_back(log::Bool("ok", true));
      attrs.push_back(log::Bool("partial", true));
    } else if (err) {
      level = log::Level::Warn;
      attrs.push_back(log::Bool("ok", false));
      attrs.push_back(log::String("code", stageRefusalCode(err)));
      attrs.push_back(log::String("cause", stageCauseClass(err)));
    } else {
      attrs.push_back(log::Bool("ok", true));
    }
    logger->LogAttrs(ctx, level, "freshness stage", std::move(attrs));
  }
  return err;
}

void freshnessRefresh::recordHealth(const tenant::ID& tenant, const std::vector<Error>& errs) {
  if (!health) return;
  const time::Time at = clock();
  for (const Error& err : errs) {
    if (auto code = upstreamFailureOf(err)) {
      // Fails only for an empty pharmacy, which no pass has.
      (void)health->RecordFailure(tenant, at, *code);
      return;
    }
  }
  if (errs.empty()) (void)health->RecordSuccess(tenant, at);
}

}  // namespace veltrano::app
