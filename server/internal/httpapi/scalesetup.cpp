/*
 * Builds the two scale commissioning handlers and turns the service's types into JSON views. Both
 * handlers go through admitted first, so the guard and the presence of a service are settled
 * before any probe runs. A sniff request is then decoded and handed to sniffAsked, which checks
 * the body, picks one probe and runs it. Errors from the service pass through commissionFault,
 * while successful values are copied into view structs whose JsonFields functions fix the member
 * names.
 */
#include "server/internal/httpapi/scalesetup.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/systemroutes.h"

namespace veltrano::httpapi {
namespace {

// Names are matched exactly, so "SBI" is refused. A name added here without a branch of its own in
// sniffAsked ends up in SniffDialect.
constexpr std::array<std::string_view, 4> kSniffDialects = {"mtsics", "kcp", "sbi", "pnj"};

// The sniff the body asks for, after its checks; the error answers the request.
Result<scalecommission::Report> sniffAsked(const Context& ctx, ScaleCommission& commission,
                                           const scaleSniffBody& body) {
  std::string dialect = body.dialect;
  bool sbi_only = body.sbiOnly;
  // sbiOnly excludes every dialect, even "sbi", which asks for the same probe. An empty dialect
  // skips this check.
  if (!dialect.empty() &&
      (sbi_only || std::find(kSniffDialects.begin(), kSniffDialects.end(), dialect) == kSniffDialects.end()))
    return Fail(apperr::New("request.invalid_parameter"));
  // From here on "sbi" is the same request as sbiOnly. Done before the check above, this rewrite
  // would hide the clash of the two.
  if (dialect == "sbi") {
    sbi_only = true;
    dialect.clear();
  }
  // A port of blanks alone counts as missing, while "  /dev/ttyS1 " is probed as "/dev/ttyS1".
  const std::string_view port = text::TrimSpace(body.port);
  if (port.empty()) return Fail(apperr::New("request.invalid_parameter"));
  const Error unavailable = apperr::New("internal.unavailable");
  // Starts as a failure, so that a report can only come from the probe that one of the branches
  // runs.
  Result<scalecommission::Report> report = Fail(unavailable);
  if (sbi_only) {
    // The cast goes sideways to a separate interface and yields null unless the service's class
    // implements that too. Such a request fails as unavailable; it does not fall back to the
    // unrestricted Sniff.
    auto* sbi = dynamic_cast<ScaleSBICommission*>(&commission);
    if (!sbi) return Fail(unavailable);
    report = sbi->SniffSBI(ctx, port);
  } else if (dialect == "pnj") {
    auto* pnj = dynamic_cast<ScalePNJCommission*>(&commission);
    if (!pnj) return Fail(unavailable);
    report = pnj->SniffPNJ(ctx, port);
  } else if (!dialect.empty()) {
    // Only "mtsics" and "kcp" get this far: "sbi" was rewritten above and "pnj" has its own
    // branch.
    auto* restricted = dynamic_cast<ScaleDialectCommission*>(&commission);
    if (!restricted) return Fail(unavailable);
    report = restricted->SniffDialect(ctx, port, dialect);
  } else {
    report = commission.Sniff(ctx, port);
  }
  if (!report.has_value()) return Fail(commissionFault(report.error()));
  return report;
}

// The guard, then the service's presence; a refusal is already answered when false.
bool admitted(http::ResponseWriter& w, const http::Request& r, const deviceGuard& guard,
              const ScaleCommission* commission) {
  // The guard writes its own refusal. It runs first, so a refused caller gets that answer even
  // where no service is configured.
  if (!guard(w, r).second) return false;
  if (!commission) {
    response::Error(w, apperr::Conflict("scale.agent_not_configured"));
    return false;
  }
  return true;
}

}  // namespace

Error commissionFault(const Error& err) {
  // An error translated once comes back unchanged, so calling this twice adds no second wrapper.
  if (apperr::From(err)) return err;
  return apperr::New("scale.agent_unreachable").Wrap(err);
}

void scaleSniffBody::JsonFields(json::Fields<scaleSniffBody>& f) {
  f.Field("port", &scaleSniffBody::port);
  f.Field("sbiOnly", &scaleSniffBody::sbiOnly);
  f.Field("dialect", &scaleSniffBody::dialect);
}

void scalePortView::JsonFields(json::Fields<scalePortView>& f) {
  f.Field("device", &scalePortView::device);
  f.Field("description", &scalePortView::description);
  f.Field("score", &scalePortView::score);
  f.Field("usable", &scalePortView::usable);
}

void scalePortsView::JsonFields(json::Fields<scalePortsView>& f) {
  f.Field("ok", &scalePortsView::ok);
  f.Field("ports", &scalePortsView::ports);
  f.Field("best", &scalePortsView::best);
}

void scaleSniffVerdict::JsonFields(json::Fields<scaleSniffVerdict>& f) {
  f.Field("outcome", &scaleSniffVerdict::outcome);
  f.Field("baudRate", &scaleSniffVerdict::baudRate);
  f.Field("dialect", &scaleSniffVerdict::dialect);
}

void scaleSniffResultView::JsonFields(json::Fields<scaleSniffResultView>& f) {
  f.Field("baudRate", &scaleSniffResultView::baudRate);
  f.Field("probe", &scaleSniffResultView::probe);
  f.Field("commandHex", &scaleSniffResultView::commandHex);
  f.Field("bytes", &scaleSniffResultView::bytes);
  f.Field("text", &scaleSniffResultView::text);
  f.Field("hex", &scaleSniffResultView::hex);
  f.Field("lines", &scaleSniffResultView::lines);
  f.Field("readable", &scaleSniffResultView::readable);
  f.Field("error", &scaleSniffResultView::error);
}

void scaleSniffView::JsonFields(json::Fields<scaleSniffView>& f) {
  f.Field("ok", &scaleSniffView::ok);
  f.Field("port", &scaleSniffView::port);
  f.Field("verdict", &scaleSniffView::verdict);
  f.Field("results", &scaleSniffView::results);
}

// Keeps the service's order and takes the first usable, named port as best; the score plays no
// part. With A (score 1, usable), B (9, not usable) and C (5, usable), best is "A". Without a
// candidate it stays empty.
scalePortsView scalePortsViewOf(const std::vector<scalecommission::Port>& ports) {
  scalePortsView v;
  for (const auto& p : ports) {
    // The values are matched by position, and device and description are both strings, so a swap
    // would still compile.
    v.ports.push_back(scalePortView{p.Device, p.Description, p.Score, p.Usable});
    // A usable port without a device name cannot be chosen; the next usable one is.
    if (v.best.empty() && p.Usable) v.best = p.Device;
  }
  return v;
}

scaleSniffView scaleSniffViewOf(const scalecommission::Report& report) {
  scaleSniffView v;
  v.port = report.Port;
  v.verdict = scaleSniffVerdict{report.Outcome, report.BaudRate, report.Dialect};
  for (const auto& s : report.Results)
    v.results.push_back(
        scaleSniffResultView{s.BaudRate, s.Probe, s.CommandHex, s.Bytes, s.Text, s.Hex, s.Lines, s.Readable, s.Error});
  return v;
}

http::HandlerFn scalePortsHandler(deviceGuard guard, std::shared_ptr<ScaleCommission> commission) {
  // The closure shares ownership of the service, which therefore lives at least as long as the
  // handler.
  return [guard = std::move(guard), commission = std::move(commission)](http::ResponseWriter& w, http::Request& r) {
    if (!admitted(w, r, guard, commission.get())) return;
    auto ports = commission->Ports(r.Context());
    if (!ports.has_value()) {
      response::Error(w, commissionFault(ports.error()));
      return;
    }
    response::JSON(w, 200, scalePortsViewOf(*ports));
  };
}

http::HandlerFn scaleSniffHandler(deviceGuard guard, std::shared_ptr<ScaleCommission> commission) {
  return [guard = std::move(guard), commission = std::move(commission)](http::ResponseWriter& w, http::Request& r) {
    if (!admitted(w, r, guard, commission.get())) return;
    scaleSniffBody body;
    // DecodeJSON has already answered when it returns false, so nothing more may be written here.
    if (!response::DecodeJSON(w, r, body)) return;
    auto report = sniffAsked(r.Context(), *commission, body);
    if (!report.has_value()) {
      // sniffAsked has already translated service errors, so this one is sent as it is.
      response::Error(w, report.error());
      return;
    }
    response::JSON(w, 200, scaleSniffViewOf(*report));
  };
}

}  // namespace veltrano::httpapi
