// How crash reports leave the process: one Transport per project of the crash-report service checks
// each report against the project's event classes, cleans it again, suppresses a repeat within 60
// seconds and hands it to the crash-report client, whose before-send step builds the event the service
// receives from the report alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agentkit/crashreport/details.h"
#include "agentkit/sentryclient/sentryclient.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/fwd.h"
#include "base/time/time.h"

namespace veltrano::sentry {

// A project of the crash-report service.
using Project = std::string;

inline constexpr std::string_view kServerBackend = "server-backend";
inline constexpr std::string_view kServerVue = "server-vue";
inline constexpr std::string_view kDesktopBackend = "desktop-backend";
inline constexpr std::string_view kDesktopVue = "desktop-vue";
inline constexpr std::string_view kPortalBackend = "portal-backend";
inline constexpr std::string_view kPortalVue = "portal-vue";

// The service's platform words: the back-end programs' own runtime, and the web interface.
inline constexpr std::string_view kBackendPlatform = "native";
inline constexpr std::string_view kInterfacePlatform = "javascript";

inline const Error kErrInvalidTarget = errors::New("diagnostics: invalid target");
inline const Error kErrTransportUnavailable = errors::New("diagnostics: transport unavailable");
inline const Error kErrInvalidEvent = errors::New("diagnostics: invalid event");

struct Tags {
  sentry::Project Project;
  std::string Source;
  std::string Category;
  static void JsonFields(json::Fields<Tags>& f);
};

// The system's own report event.
struct Event {
  std::string Platform;
  std::string Level;
  sentry::Tags Tags;
  std::vector<std::string> Fingerprint;
  std::optional<sentry::Details> Details;
  static void JsonFields(json::Fields<Event>& f);
};

// Where reports leave.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error CaptureEvent(const Event& ev) = 0;
};

// A sink that can be closed.
class SinkCloser {
 public:
  virtual ~SinkCloser() = default;
  virtual void Close() = 0;
};

bool KnownProject(std::string_view project);
// The platform word of the event class, or none when the project does not take such events.
std::optional<std::string> EventClass(std::string_view project, std::string_view source, std::string_view category);

bool ValidDSN(std::string_view dsn);
// "1.2.3", "1.2.3-rc.1", "1.2.3+build" stay; anything else becomes "development".
std::string ReleaseOf(std::string_view release);
// "test", "production", "development" stay; anything else becomes "development".
std::string EnvironmentOf(std::string_view environment);

// The client for uploads: the connection settings of base (its transport), a limit of 3 seconds per
// request, no cookies, and redirects handed back instead of followed.
std::shared_ptr<http::Client> UploadClient(const http::Client* base);

// The step that builds each outgoing event from the report alone.
sentryclient::BeforeSendFn BeforeSend(Project project, std::string release, std::string environment);
std::vector<sentryclient::Exception> SdkExceptions(const Details* details);
std::string TransactionOf(const Details* details);
// SHA-256 (32 bytes) of source, category and the cleaned details.
std::string DiagnosticKey(std::string_view source, std::string_view category, const Details* details);

// The time each report key was last passed on; at most 256 keys.
class RecentEvents {
 public:
  static constexpr std::size_t kMaxKeys = 256;
  static constexpr std::chrono::seconds kWindow{60};
  // True when key was passed on less than 60 s before now (the stored time is not renewed); otherwise
  // the key is stored with now.
  bool Repeats(time::Time now, const std::string& key);
  std::size_t size() const { return last_.size(); }

 private:
  std::unordered_map<std::string, time::Time> last_;
};

class Transport final : public Sink, public SinkCloser {
 public:
  // base may be null (the default HTTP transport), clock too (the system clock).
  static Result<std::shared_ptr<Transport>> New(std::string_view project, std::string_view dsn,
                                                const http::Client* base, std::string_view release,
                                                std::string_view environment,
                                                std::shared_ptr<time::Clock> clock = nullptr);
  ~Transport() override;

  Error CaptureEvent(const Event& ev) override;
  // True when every queued event was uploaded within timeout.
  bool Flush(std::chrono::milliseconds timeout);
  // Flushes for up to 3 seconds and stops the client; reports are dropped from then on. Runs once.
  void Close() override;

  const Project& project() const { return project_; }

 private:
  Transport(std::shared_ptr<sentryclient::Client> client, Project project, std::shared_ptr<time::Clock> clock);

  std::shared_ptr<sentryclient::Client> client_;
  Project project_;
  std::shared_ptr<time::Clock> now_;
  std::mutex mu_;
  RecentEvents last_;
  bool closed_ = false;
};

}  // namespace veltrano::sentry
