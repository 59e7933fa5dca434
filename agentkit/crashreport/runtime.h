// The crash-reporting runtime of one program role: started once from the environment, it wraps the
// served HTTP handlers (panic observer, front-end intake route) and the log outputs (error-level records
// become reports unless the failure stays local), and is closed when the run ends. A runtime is
// read-only after start and shared by every thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/crashreport/details.h"
#include "agentkit/crashreport/transport.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/json/fwd.h"
#include "base/log/log.h"
#include "base/time/time.h"

namespace veltrano::sentry {

using Role = std::string;

struct Projects {
  Project Backend;
  Project Interface;
};

// The two projects of "server", "desktop" and "portal"; none for any other role.
std::optional<Projects> ProjectsOf(std::string_view role);

inline const Error kErrInvalidRole = errors::New("diagnostics: invalid application role");

// Reads one environment key: the value when the key is set.
using Lookup = std::function<std::optional<std::string>(const std::string& key)>;

// DSN of each project.
using DsnTable = std::map<Project, std::string, std::less<>>;
// The DSNs fixed in the build (deployment settings; empty ones make reporting unavailable).
const DsnTable& BuildDsns();
// The build's defaults: reporting enabled ("true") and the environment name.
std::string_view BuildEnabled();
std::string_view BuildEnvironment();

inline constexpr std::string_view kFrontendRoute = "/api/v1/diagnostics/frontend";

class Runtime {
 public:
  // The runtime of a role with its projects (empty for a role without) and no sinks.
  static std::shared_ptr<Runtime> NewRuntime(std::string_view role);
  Runtime(Project backend, Project interface, std::shared_ptr<Sink> backend_sink, std::shared_ptr<Sink> interface_sink)
      : backend_project_(std::move(backend)),
        interface_project_(std::move(interface)),
        backend_sink_(std::move(backend_sink)),
        interface_sink_(std::move(interface_sink)) {}

  const Project& BackendProject() const { return backend_project_; }
  const Project& InterfaceProject() const { return interface_project_; }
  const std::shared_ptr<Sink>& BackendSink() const { return backend_sink_; }
  const std::shared_ptr<Sink>& InterfaceSink() const { return interface_sink_; }

  // Answers the front-end intake route.
  void Frontend(http::ResponseWriter& w, http::Request& r) const;

 private:
  Project backend_project_;
  Project interface_project_;
  std::shared_ptr<Sink> backend_sink_;
  std::shared_ptr<Sink> interface_sink_;
};

// Starts the runtime of role. A role without projects gives that runtime and kErrInvalidRole; a
// transport that cannot be made gives the runtime without sinks and its error. dsns defaults to the
// build's table.
std::pair<std::shared_ptr<Runtime>, Error> StartConfigured(std::string_view role, const http::Client* base,
                                                           std::string_view release, std::string_view environment,
                                                           const std::shared_ptr<time::Clock>& clock,
                                                           const Lookup& lookup, const DsnTable* dsns = nullptr);

// StartConfigured from the process environment; a failure is logged as the warning "error reporting
// unavailable" on the default logger and the program goes on without reports.
std::shared_ptr<Runtime> StartProcess(std::string_view role, std::string_view release, const Lookup& lookup);

// next with the intake route answered before it and a panic observer in every other request's context;
// next unchanged for no runtime. intake_guard, when given, wraps the intake (the workstations' listener
// puts it behind its device-token check).
std::shared_ptr<http::Handler> Handler(const std::shared_ptr<const Runtime>& rt, std::shared_ptr<http::Handler> next,
                                       const http::Middleware& intake_guard = nullptr);

// A logger whose handler reports error-level records through rt and passes every record on to the
// handler of logger (the default logger when none); the logger unchanged for no runtime.
log::Logger Logger(const std::shared_ptr<const Runtime>& rt, std::optional<log::Logger> logger = std::nullopt);

// Closes both sinks; nothing for no runtime.
void Close(const std::shared_ptr<const Runtime>& rt);

// Turns details into an event of the project and hands it to sink; faults are contained.
void EmitDetails(const std::shared_ptr<Sink>& sink, std::string_view project, std::string_view source,
                 std::string_view category, const Details* details);

// The error-log handler.
class DiagnosticLog final : public log::Handler {
 public:
  DiagnosticLog(std::shared_ptr<log::Handler> local, std::shared_ptr<const Runtime> rt, std::vector<log::Attr> attrs)
      : local_(std::move(local)), rt_(std::move(rt)), attrs_(std::move(attrs)) {}

  bool Enabled(const Context& ctx, log::Level level) const override;
  veltrano::Error Handle(const Context& ctx, const log::Record& r) override;
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) const override;

 private:
  void Capture(const log::Record& r, std::string_view source) const;

  std::shared_ptr<log::Handler> local_;
  std::shared_ptr<const Runtime> rt_;
  std::vector<log::Attr> attrs_;
};

// ---------------------------------------------------------------------------------------------------
// The front-end intake.

struct FrontendContext {
  std::string Route;
  std::string Component;
  std::string Hook;
  static void JsonFields(json::Fields<FrontendContext>& f);
};

struct FrontendDiagnostic {
  std::string Source;
  std::string Category;
  std::optional<sentry::Details> Details;
  std::optional<FrontendContext> Context;
  static void JsonFields(json::Fields<FrontendDiagnostic>& f);

  // The details with the context applied.
  std::optional<sentry::Details> Located() const;
};

inline constexpr std::int64_t kFrontendBodyLimit = 65536;

// The refusal status (405, 403), or 0 when the request may be read.
int FrontendRefusal(const http::Request& r);
// The strictly decoded report, or none when it cannot be read.
std::optional<FrontendDiagnostic> ReadFrontendDiagnostic(http::ResponseWriter& w, http::Request& r);
bool ValidFrontendDetails(const Details* d);

}  // namespace veltrano::sentry
