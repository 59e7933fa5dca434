// The server's update service: checks the update server for a newer release, fetches releases into the
// update store and verifies them against the release key, installs a newer version by replacing its
// own program, and serves the running version's release to the paired workstations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/native/native_config.h"
#include "server/internal/config/lookup.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/integrations/updates/updates.h"

namespace veltrano::app {

// Puts the extracted program in place of the running one and starts it; the running process quits.
using installHook = std::function<Error(const std::string& program)>;
// Runs before every install (the backup of the store).
using backupHook = std::function<Error(const Context& ctx)>;

struct updateSettings {
  std::optional<updates::Source> source;
  updates::Key key;
  std::string running;  // the program's version text
  std::string dir;      // the update store
  updates::Platform platform;
  backupHook backup;
  installHook install;  // installAndRelaunch when empty
  std::shared_ptr<time::Clock> now;
  std::optional<log::Logger> log;
};

// What the scheduled-update pass asks of the update service.
class scheduledInstaller {
 public:
  virtual ~scheduledInstaller() = default;
  virtual void schedule(std::optional<httpapi::ScheduledUpdate> scheduled) = 0;
  virtual Error prepare(const Context& ctx, const updates::Version& version) = 0;
  // Fetches if needed, runs start (which marks the schedule), then installs.
  virtual Error installScheduled(const Context& ctx, const updates::Version& version,
                                 const std::function<Error()>& start) = 0;
};

class updateService final : public httpapi::Updates, public scheduledInstaller {
 public:
  // lifecycle: the server's background work; downloads and installs run under it.
  updateService(const Context& lifecycle, updateSettings settings);
  ~updateService() override;
  updateService(const updateService&) = delete;
  updateService& operator=(const updateService&) = delete;

  Result<httpapi::UpdateStatus> Check(const Context& ctx) override;
  Result<httpapi::UpdateStatus> Download(const Context& ctx) override;
  Result<httpapi::UpdateStatus> Install(const Context& ctx) override;
  httpapi::UpdateStatus Status() override;

  bool enabled() const { return enabled_; }
  // The JSON of the stored status, for change detection.
  std::string signature();
  Error ensureFetched(const Context& ctx, const updates::Version& version, std::string_view what);
  void schedule(std::optional<httpapi::ScheduledUpdate> scheduled) override;
  Error prepare(const Context& ctx, const updates::Version& version) override;
  Error installScheduled(const Context& ctx, const updates::Version& version,
                         const std::function<Error()>& start) override;
  const std::string& runningText() const { return running_text_; }
  const updates::Version& running() const { return running_; }

  // The workstations' routes below /api/v1/client-update/.
  std::shared_ptr<http::Handler> ClientHandler();

  // The update store.
  Result<updates::Release> release(const updates::Version& version) const;
  Error fetch(const Context& ctx, const updates::Version& version);
  void prune(const updates::Version& keep);
  struct storedPackage {
    std::string path;
    updates::Digest digest;
  };
  Result<storedPackage> packagePath(const updates::Version& version, std::string_view os, std::string_view arch) const;

  // When the task started by Download or Install has ended (tests).
  void waitForTask();

 private:
  std::string versionDir(const updates::Version& v) const;
  void settleLocked();
  void progress(std::int64_t done, std::int64_t total);
  Error runInstall(const Context& ctx, const updates::Version& version, std::string_view what);
  Error installVersion(const Context& ctx, const updates::Version& version);
  void logOutcome(std::string_view what, const updates::Version& version, const Error& err) const;
  void startTask(std::function<void()> task);

  std::optional<updates::Source> source_;
  updates::Key key_;
  updates::Version running_;
  std::string running_text_;
  bool enabled_ = false;
  std::string dir_;
  updates::Platform platform_;
  backupHook backup_;
  installHook install_;
  std::shared_ptr<time::Clock> now_;
  log::Logger log_;
  Context lifecycle_;
  CancelFunc stop_;

  std::mutex mu_;
  updates::Version latest_;
  updates::Version held_;
  httpapi::UpdateStatus status_;
  bool busy_ = false;

  std::mutex task_mu_;
  std::thread task_;
};

// The class of an update failure: "unsigned", "corrupt", "unreachable" or "storage".
std::string updateFailureOf(const Error& err);

// The service of an installed server: the built-in key, the download base from
// VELTRANO_UPDATE_BASE_URL (else the maker's address), the store under the data directory.
std::unique_ptr<updateService> newServerUpdateService(const Context& lifecycle, backupHook beforeUpdate,
                                                      const log::Logger& logger, const Config& cfg,
                                                      const config::Lookup& lookup);

// Replaces the running server program with the one at program and starts it.
Error installAndRelaunch(const std::string& program);

}  // namespace veltrano::app
