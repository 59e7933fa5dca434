// The intake of the web interface's own error reports: POST /api/v1/diagnostics/frontend.
#include <string>

#include "agentkit/crashreport/runtime.h"
#include "base/json/record.h"
#include "base/net/url.h"

namespace veltrano::sentry {

void FrontendContext::JsonFields(json::Fields<FrontendContext>& f) {
  f.Field("route", &FrontendContext::Route, json::kOmitEmpty);
  f.Field("component", &FrontendContext::Component, json::kOmitEmpty);
  f.Field("hook", &FrontendContext::Hook, json::kOmitEmpty);
}

// Source and category are written even when empty, while details and context may be left out.
void FrontendDiagnostic::JsonFields(json::Fields<FrontendDiagnostic>& f) {
  f.Field("source", &FrontendDiagnostic::Source);
  f.Field("category", &FrontendDiagnostic::Category);
  f.Field("details", &FrontendDiagnostic::Details, json::kOmitEmpty);
  f.Field("context", &FrontendDiagnostic::Context, json::kOmitEmpty);
}

// Context wins over the same fields inside the details, even where its own are empty. Without
// context the details pass unchanged, possibly absent; with context but no details, an empty set
// is created to carry the location.
std::optional<Details> FrontendDiagnostic::Located() const {
  if (!Context) return Details;
  sentry::Details d = Details.value_or(sentry::Details{});
  d.Route = Context->Route;
  d.Component = Context->Component;
  d.Hook = Context->Hook;
  return d;
}

// Returns 0 to accept, otherwise the status to answer with. A browser cannot send the custom
// header or this content type across origins without a preflight request. The content type must
// match exactly, so one with a charset parameter gets 403.
int FrontendRefusal(const http::Request& r) {
  if (r.Method != "POST") return 405;
  if (r.Header.Get("X-Veltrano-Diagnostic") != "1" || r.Header.Get("Content-Type") != "application/json") return 403;
  if (r.Header.Get("Sec-Fetch-Site") == "cross-site") return 403;
  // A request without Origin is accepted; one that has it must name the host the request was sent
  // to.
  if (!r.Header.Has("Origin")) return 0;
  auto origin = net::ParseURL(r.Header.Get("Origin"));
  if (origin && origin->Host == r.Host) return 0;
  return 403;
}

std::optional<FrontendDiagnostic> ReadFrontendDiagnostic(http::ResponseWriter&, http::Request& r) {
  auto body = r.ReadAll(kFrontendBodyLimit);
  if (!body) return std::nullopt;
  json::DecodeOptions opts = json::DecodeOptions::Strict(static_cast<std::size_t>(kFrontendBodyLimit));
  FrontendDiagnostic d;
  // Unmarshal returns an error, so a true result means failure.
  if (json::Unmarshal(*body, d, opts)) return std::nullopt;
  return d;
}

// Oversized reports are refused, not shortened. Code and Status must be unset, and sizes count
// bytes.
bool ValidFrontendDetails(const Details* d) {
  if (d == nullptr) return true;
  if (d->Message.size() > 8192 || d->Exceptions.size() > 8 || !d->Code.empty() || d->Status != 0) return false;
  for (const auto& ex : d->Exceptions) {
    if (ex.Type.size() > 100 || ex.Value.size() > 8192 || ex.Frames.size() > 50) return false;
    for (const auto& f : ex.Frames) {
      if (f.Function.size() > 2048 || f.Filename.size() > 2048) return false;
      if (f.Lineno < 0 || f.Lineno > 1000000000 || f.Colno < 0 || f.Colno > 1000000000) return false;
    }
  }
  return true;
}

void Runtime::Frontend(http::ResponseWriter& w, http::Request& r) const {
  // Set before any status is written, so refusals carry these headers too.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (const int refusal = FrontendRefusal(r); refusal != 0) {
    w.WriteHeader(refusal);
    return;
  }
  auto report = ReadFrontendDiagnostic(w, r);
  if (!report) {
    w.WriteHeader(400);
    return;
  }
  if (!EventClass(interface_project_, report->Source, report->Category) ||
      !ValidFrontendDetails(report->Details ? &*report->Details : nullptr)) {
    w.WriteHeader(400);
    return;
  }
  // Kept in a local variable because EmitDetails receives a pointer into it.
  const std::optional<sentry::Details> located = report->Located();
  EmitDetails(interface_sink_, interface_project_, report->Source, report->Category, located ? &*located : nullptr);
  w.WriteHeader(204);
}

}  // namespace veltrano::sentry
