/*
 * Starts error reporting for one program role and feeds it from two directions: served HTTP
 * requests and log records. StartConfigured settles the switch, the environment and the DSNs, then
 * builds one transport per project and puts both into a Runtime. Handler sends front-end reports
 * to the intake and gives other requests an observer for panics, while Logger puts a DiagnosticLog
 * in front of the local output. Observer and log both end in EmitDetails, which classifies, cleans
 * and captures the event. A Runtime without sinks passes through the same paths and sends nothing.
 */
#include "agentkit/crashreport/runtime.h"

#include <string>
#include <string_view>

#include "agentkit/classification/classification.h"
#include "agentkit/httpserver/httpserver.h"
#include "base/format.h"

#ifndef VELTRANO_SENTRY_ENABLED_DEFAULT
#define VELTRANO_SENTRY_ENABLED_DEFAULT "true"
#endif
#ifndef VELTRANO_SENTRY_ENVIRONMENT_DEFAULT
#define VELTRANO_SENTRY_ENVIRONMENT_DEFAULT "production"
#endif
#ifndef VELTRANO_SENTRY_DSN_SERVER_BACKEND
#define VELTRANO_SENTRY_DSN_SERVER_BACKEND ""
#endif
#ifndef VELTRANO_SENTRY_DSN_SERVER_VUE
#define VELTRANO_SENTRY_DSN_SERVER_VUE ""
#endif
#ifndef VELTRANO_SENTRY_DSN_DESKTOP_BACKEND
#define VELTRANO_SENTRY_DSN_DESKTOP_BACKEND ""
#endif
#ifndef VELTRANO_SENTRY_DSN_DESKTOP_VUE
#define VELTRANO_SENTRY_DSN_DESKTOP_VUE ""
#endif
#ifndef VELTRANO_SENTRY_DSN_PORTAL_BACKEND
#define VELTRANO_SENTRY_DSN_PORTAL_BACKEND ""
#endif
#ifndef VELTRANO_SENTRY_DSN_PORTAL_VUE
#define VELTRANO_SENTRY_DSN_PORTAL_VUE ""
#endif

namespace veltrano::sentry {

std::optional<Projects> ProjectsOf(std::string_view role) {
  if (role == "server") return Projects{std::string(kServerBackend), std::string(kServerVue)};
  if (role == "desktop") return Projects{std::string(kDesktopBackend), std::string(kDesktopVue)};
  if (role == "portal") return Projects{std::string(kPortalBackend), std::string(kPortalVue)};
  return std::nullopt;
}

const DsnTable& BuildDsns() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes that first call thread-safe.
  static const DsnTable table = {
      {std::string(kServerBackend), VELTRANO_SENTRY_DSN_SERVER_BACKEND},
      {std::string(kServerVue), VELTRANO_SENTRY_DSN_SERVER_VUE},
      {std::string(kDesktopBackend), VELTRANO_SENTRY_DSN_DESKTOP_BACKEND},
      {std::string(kDesktopVue), VELTRANO_SENTRY_DSN_DESKTOP_VUE},
      {std::string(kPortalBackend), VELTRANO_SENTRY_DSN_PORTAL_BACKEND},
      {std::string(kPortalVue), VELTRANO_SENTRY_DSN_PORTAL_VUE},
  };
  return table;
}

std::string_view BuildEnabled() { return VELTRANO_SENTRY_ENABLED_DEFAULT; }
std::string_view BuildEnvironment() { return VELTRANO_SENTRY_ENVIRONMENT_DEFAULT; }

std::shared_ptr<Runtime> Runtime::NewRuntime(std::string_view role) {
  auto p = ProjectsOf(role);
  // Empty project names mark an unknown role; StartConfigured tests for them.
  if (!p) return std::make_shared<Runtime>("", "", nullptr, nullptr);
  return std::make_shared<Runtime>(p->Backend, p->Interface, nullptr, nullptr);
}

std::pair<std::shared_ptr<Runtime>, Error> StartConfigured(std::string_view role, const http::Client* base,
                                                           std::string_view release, std::string_view environment,
                                                           const std::shared_ptr<time::Clock>& clock,
                                                           const Lookup& lookup, const DsnTable* dsns) {
  auto rt = Runtime::NewRuntime(role);
  if (rt->BackendProject().empty()) return {rt, kErrInvalidRole};
  // Only the exact text "true" switches reporting on, here and in the override below: "TRUE" and
  // "1" both leave it off.
  bool enabled = BuildEnabled() == "true";
  std::string env(environment);
  if (lookup) {
    // A key that is set but empty counts as not set, so it keeps the build's switch instead of
    // turning reporting off.
    if (auto v = lookup("VELTRANO_SENTRY_ENABLED"); v && !v->empty()) enabled = *v == "true";
    if (auto v = lookup("VELTRANO_SENTRY_ENVIRONMENT"); v && !v->empty()) env = *v;
  }
  if (!enabled) return {rt, {}};
  // The name is chosen in the order lookup value, environment argument, build default, and last
  // "production".
  if (env.empty()) env = BuildEnvironment().empty() ? "production" : std::string(BuildEnvironment());
  const DsnTable& table = dsns ? *dsns : BuildDsns();
  const auto dsn_of = [&](const Project& p) {
    auto it = table.find(p);
    return it == table.end() ? std::string() : it->second;
  };
  auto backend = Transport::New(rt->BackendProject(), dsn_of(rt->BackendProject()), base, release, env, clock);
  if (!backend) return {rt, backend.error()};
  auto interface = Transport::New(rt->InterfaceProject(), dsn_of(rt->InterfaceProject()), base, release, env, clock);
  // Both transports or none: the backend one made above is closed, and the caller gets the runtime
  // without sinks.
  if (!interface) {
    (*backend)->Close();
    return {rt, interface.error()};
  }
  return {std::make_shared<Runtime>(rt->BackendProject(), rt->InterfaceProject(), std::move(*backend),
                                    std::move(*interface)),
          {}};
}

std::shared_ptr<Runtime> StartProcess(std::string_view role, std::string_view release, const Lookup& lookup) {
  auto [rt, err] = StartConfigured(role, nullptr, release, "", time::SystemClock(), lookup);
  if (err) log::Warn("error reporting unavailable");
  return rt;
}

// Project, source and category do three jobs: EventClass picks the platform from them, and they
// become both the tags and the fingerprint. A combination that EventClass gives no platform for is
// dropped silently.
void EmitDetails(const std::shared_ptr<Sink>& sink, std::string_view project, std::string_view source,
                 std::string_view category, const Details* details) {
  try {
    if (!sink) return;
    auto platform = EventClass(project, source, category);
    if (!platform) return;
    Event ev;
    ev.Platform = *platform;
    ev.Level = "error";
    ev.Tags = Tags{std::string(project), std::string(source), std::string(category)};
    ev.Fingerprint = {std::string(project), std::string(source), std::string(category)};
    ev.Details = CleanDetails(details);
    (void)sink->CaptureEvent(ev);
  } catch (...) {
    // A report is never worth a failed request or a lost log line.
  }
}

namespace {

class RuntimeHandler final : public http::Handler {
 public:
  RuntimeHandler(std::shared_ptr<const Runtime> rt, std::shared_ptr<http::Handler> next,
                 std::shared_ptr<http::Handler> intake)
      : rt_(std::move(rt)), next_(std::move(next)), intake_(std::move(intake)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.URL.Path == kFrontendRoute) {
      intake_->ServeHTTP(w, r);
      return;
    }
    // The observer holds its own reference to the runtime, which therefore lives as long as any
    // request context that carries the observer.
    httpserver::PanicObserver observer = [rt = rt_](const httpserver::PanicDiagnostic& d) {
      try {
        auto details = PanicDetails(d.Source, d.Category, d.Value, d.Stack);
        if (!details) return;
        EmitDetails(rt->BackendSink(), rt->BackendProject(), d.Source, d.Category, &*details);
      } catch (...) {
      }
    };
    http::Request inner = r.WithContext(httpserver::WithPanicObserver(r.Context(), std::move(observer)));
    next_->ServeHTTP(w, inner);
  }

 private:
  std::shared_ptr<const Runtime> rt_;
  std::shared_ptr<http::Handler> next_;
  std::shared_ptr<http::Handler> intake_;
};

struct Gathered {
  Error err;
  std::string code;
  std::string route;
  std::int64_t status = 0;
};

// Walks one attribute and, through nested groups, its members; a later match overwrites an earlier
// one. A group's own name is ignored, so an err inside a group counts like a top-level one.
void Visit(const log::Attr& a, Gathered& g, int depth) {
  // Depth starts at 0, so members down to depth 32 are read and deeper ones are dropped; this
  // bounds the recursion.
  if (depth > 32) return;
  const log::Value v = a.value.Resolve();
  if (v.kind() == log::Value::Kind::Group) {
    for (const auto& member : v.AsGroup()) Visit(member, g, depth + 1);
    return;
  }
  if (a.key == "err" || a.key == "error") {
    if (v.kind() == log::Value::Kind::Error) {
      g.err = v.AsError();
    } else if (v.kind() == log::Value::Kind::String) {
      g.err = errors::New(v.AsString());
    }
  } else if (a.key == "code") {
    if (v.kind() == log::Value::Kind::String) g.code = v.AsString();
  } else if (a.key == "route") {
    if (v.kind() == log::Value::Kind::String) g.route = v.AsString();
  } else if (a.key == "status") {
    if (v.kind() == log::Value::Kind::Int64) g.status = v.AsInt64();
    // An unsigned value too large for int64 leaves status as it was, where a plain cast would turn
    // it negative.
    if (v.kind() == log::Value::Kind::Uint64 && v.AsUint64() <= static_cast<std::uint64_t>(INT64_MAX))
      g.status = static_cast<std::int64_t>(v.AsUint64());
  }
}

}  // namespace

std::shared_ptr<http::Handler> Handler(const std::shared_ptr<const Runtime>& rt, std::shared_ptr<http::Handler> next,
                                       const http::Middleware& intake_guard) {
  if (!rt) return next;
  std::shared_ptr<http::Handler> intake =
      http::MakeHandler([rt](http::ResponseWriter& w, http::Request& r) { rt->Frontend(w, r); });
  // Only the intake is guarded; requests for next never meet the guard.
  if (intake_guard) intake = intake_guard(intake);
  return std::make_shared<RuntimeHandler>(rt, std::move(next), std::move(intake));
}

log::Logger Logger(const std::shared_ptr<const Runtime>& rt, std::optional<log::Logger> logger) {
  if (!rt) return logger ? *logger : log::Default();
  const log::Logger base = logger ? *logger : log::Default();
  return log::Logger(std::make_shared<DiagnosticLog>(base.handler(), rt, std::vector<log::Attr>{}));
}

void Close(const std::shared_ptr<const Runtime>& rt) {
  if (!rt) return;
  for (const auto& sink : {rt->BackendSink(), rt->InterfaceSink()}) {
    // A sink that cannot be closed, or a null one, gives a null cast and is passed over.
    if (auto* c = dynamic_cast<SinkCloser*>(sink.get())) c->Close();
  }
}

// Error records are let in even when the local output refuses them, since Handle could not report
// a record that was stopped here.
bool DiagnosticLog::Enabled(const Context& ctx, log::Level level) const {
  return level >= log::Level::Error || local_->Enabled(ctx, level);
}

veltrano::Error DiagnosticLog::Handle(const Context& ctx, const log::Record& r) {
  // Panics reach the reporter through the observer set by RuntimeHandler; capturing their log line
  // too would report them twice.
  if (r.level >= log::Level::Error && r.message != "handler panicked") {
    Capture(r, r.message == "request" ? "http" : "backend");
  }
  // Enabled answers for the reporter as well, so the local output's own level is asked again
  // before it gets the record.
  if (local_->Enabled(ctx, r.level)) return local_->Handle(ctx, r);
  return {};
}

std::shared_ptr<log::Handler> DiagnosticLog::WithAttrs(std::vector<log::Attr> attrs) const {
  std::vector<log::Attr> all = attrs_;
  // The copy must come before the move below, which leaves attrs unspecified.
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<DiagnosticLog>(local_->WithAttrs(std::move(attrs)), rt_, std::move(all));
}

// The group is opened for the local output only; attrs_ stays flat because Visit looks at keys
// without their group.
std::shared_ptr<log::Handler> DiagnosticLog::WithGroup(std::string name) const {
  return std::make_shared<DiagnosticLog>(local_->WithGroup(std::move(name)), rt_, attrs_);
}

void DiagnosticLog::Capture(const log::Record& r, std::string_view source) const {
  try {
    if (!rt_ || !rt_->BackendSink()) return;
    Gathered g;
    // The logger's attributes go first so that the record's own, visited after, win on the same
    // key.
    for (const auto& a : attrs_) Visit(a, g, 0);
    for (const auto& a : r.attrs) Visit(a, g, 0);
    if (StaysLocal(g.code, g.err)) return;
    if (source == "http" && !g.code.empty()) return;
    std::string message = r.message;
    // A status of 0 means none was found and the message stays "request"; 502 gives "HTTP 502
    // request failed".
    if (source == "http" && g.status != 0) message = Sprintf("HTTP %d request failed", g.status);
    Details d = ErrorDetails(message, g.err);
    d.Code = g.code;
    d.Status = g.status;
    d.Route = g.route;
    EmitDetails(rt_->BackendSink(), rt_->BackendProject(), source, "internal-error", &d);
  } catch (...) {
    // Logging goes on.
  }
}

}  // namespace veltrano::sentry
