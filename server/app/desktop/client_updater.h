// The workstation's self-update: a server that refuses this program's version (426) has the workstation
// fetch the release the server itself runs, from the server, verify it against the release key built
// into the program, install it over the running program and restart into it. Its progress is shown to
// the window at the update state route.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/internal/integrations/updates/updates.h"

namespace veltrano::app {

// The limit of one whole attempt, the largest release description, the back-off after a failure.
inline constexpr std::chrono::minutes kClientUpdateLimit{45};
inline constexpr std::int64_t kClientReleaseBytes = 256 << 10;
inline constexpr std::chrono::seconds kClientUpdateBackoff{60};

inline constexpr std::string_view kClientReleasePath = "/api/v1/client-update/release";
inline constexpr std::string_view kClientPackagePath = "/api/v1/client-update/package";

inline const Error kErrOtherVersion = errors::New("the server describes another version than it runs");

struct ClientUpdateState {
  std::string Phase = "idle";  // idle, downloading, installing or failed
  std::string Running{};
  std::string Server{};
  std::string Failure{};

  static void JsonFields(json::Fields<ClientUpdateState>& f) {
    using S = ClientUpdateState;
    f.Field("phase", &S::Phase);
    f.Field("running", &S::Running);
    f.Field("server", &S::Server, json::kOmitEmpty);
    f.Field("failure", &S::Failure, json::kOmitEmpty);
  }
  bool operator==(const ClientUpdateState&) const = default;
};

// The release description the server serves.
struct clientRelease {
  std::string Version{};
  std::string Sums{};
  std::string Signature{};

  static void JsonFields(json::Fields<clientRelease>& f) {
    f.Field("version", &clientRelease::Version);
    f.Field("sums", &clientRelease::Sums);
    f.Field("signature", &clientRelease::Signature);
  }
};

// Where the updater fetches from: the server link.
class clientUpdateSource {
 public:
  virtual ~clientUpdateSource() = default;
  [[nodiscard]] virtual Error FetchUpdate(const Context& ctx, std::string_view target,
                                          const std::function<Error(http::StreamedResponse&)>& handle) = 0;
};

class clientUpdater final : public desktopUpdater {
 public:
  explicit clientUpdater(std::optional<log::Logger> logger);
  ~clientUpdater() override;
  clientUpdater(const clientUpdater&) = delete;
  clientUpdater& operator=(const clientUpdater&) = delete;

  // Returns at once; starts at most one attempt, and none within the back-off after a failure.
  void Required(std::string serverVersion) override;
  void useSource(std::shared_ptr<networkclient::Handler> link) override;
  void useSource(std::shared_ptr<clientUpdateSource> source);
  ClientUpdateState State() const;
  // GET answers the state; any other method 405.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // One attempt; its failures end in fail.
  void run(const std::string& serverVersion);
  void fail(const std::string& code, const Error& err);
  // Waits until the attempt started last has ended (tests).
  void wait();

  // Set before the first Required.
  updates::Key key;
  std::string running;
  // The platform this program was built for.
  updates::Platform platform;
  std::function<Error(const std::string& program)> install;
  std::shared_ptr<time::Clock> now;
  log::Logger log;
  std::string work;

 private:
  // Fetches and verifies the release, installs its package; the code of a failure with its error.
  std::pair<std::string, Error> attempt(const Context& ctx, const std::string& serverVersion);

  mutable std::mutex mu_;
  std::shared_ptr<clientUpdateSource> source_;
  ClientUpdateState state_;
  time::Time failedAt_;
  std::thread task_;
};

// The build's version, key and platform, installAndRelaunch, the system clock and temporary directory.
std::shared_ptr<clientUpdater> newClientUpdater(std::optional<log::Logger> logger = {});

// The failure code of an attempt's error: "unavailable", "install", else as the server's updates.
std::string clientFailureOf(const Error& err);

}  // namespace veltrano::app
