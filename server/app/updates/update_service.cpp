/*
 * Keeps the update state of the server and moves a release from the download server through the
 * store to the running program. Check finds the latest version, Download fetches it on a
 * background thread, and Install replaces the program with it; a schedule takes the blocking path
 * through prepare and installScheduled instead. Both paths share busy_, which admits one download
 * or install at a time, and both end in fetch or runInstall. mu_ guards the status, the versions
 * found and held, and busy_, while task_mu_ guards the thread alone. Long work runs with mu_
 * released, so Status can answer meanwhile.
 */
#include "server/app/updates/update_service.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/version/version.h"

namespace veltrano::app {

namespace {

namespace fs = std::filesystem;
using httpapi::UpdateStatus;

// The address of the maker's download service, unless VELTRANO_UPDATE_BASE_URL names another.
constexpr std::string_view kDefaultUpdateBase = "https://updates.veltrano.de/releases/";

Error notAvailable() { return apperr::Conflict("update.not_available"); }

}  // namespace

// The first match decides, and an error of no known class counts as "storage". A missing key is
// classed with a bad signature, because in both cases the release cannot be verified.
std::string updateFailureOf(const Error& err) {
  if (errors::Is(err, updates::kErrNotSigned) || errors::Is(err, updates::kErrMalformed) ||
      errors::Is(err, updates::kErrNoKey))
    return "unsigned";
  if (errors::Is(err, updates::kErrMismatch)) return "corrupt";
  if (errors::Is(err, updates::kErrUnreachable) || errors::Is(err, kDeadlineExceeded) || errors::Is(err, kCanceled))
    return "unreachable";
  return "storage";
}

updateService::updateService(const Context& lifecycle, updateSettings s)
    : source_(std::move(s.source)),
      key_(std::move(s.key)),
      running_text_(std::move(s.running)),
      dir_(std::move(s.dir)),
      platform_(std::move(s.platform)),
      backup_(std::move(s.backup)),
      install_(s.install ? std::move(s.install) : installHook(&installAndRelaunch)),
      now_(s.now ? std::move(s.now) : time::SystemClock()),
      log_(s.log ? *s.log : log::Default()) {
  // Reads the member, since s.running has been moved from by now. If the text does not parse,
  // running_ stays zero and the service is disabled below.
  auto parsed = updates::ParseVersion(running_text_);
  if (parsed) running_ = *parsed;
  enabled_ = parsed.has_value() && key_.size() == 32 && source_.has_value() && !dir_.empty();
  std::tie(lifecycle_, stop_) = WithCancel(lifecycle);
  status_.enabled = enabled_;
  status_.running = running_text_;
  status_.phase = "idle";
}

// Cancelling first makes a running download or install end early; joining first could wait for
// hours. The join must come before the members go, as the task uses them through this.
updateService::~updateService() {
  stop_();
  waitForTask();
}

// Must not be called with mu_ held or from the task itself: the task needs mu_ to finish, and a
// thread cannot join itself.
void updateService::waitForTask() {
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();
}

void updateService::startTask(std::function<void()> task) {
  std::lock_guard lock(task_mu_);
  // Tasks never overlap (busy), so the previous one has ended or is ending.
  if (task_.joinable()) task_.join();
  task_ = std::thread(std::move(task));
}

UpdateStatus updateService::Status() {
  UpdateStatus out;
  {
    std::lock_guard lock(mu_);
    out = status_;
  }
  // Asked for on every call and outside mu_, so the answer follows the store without holding up
  // the other methods.
  if (enabled_) out.clientPackages = release(running_).has_value();
  return out;
}

// clientPackages is filled in only on the copy that Status returns, so a change in the stored
// packages alone does not change this text.
std::string updateService::signature() {
  std::lock_guard lock(mu_);
  auto text = json::Marshal(status_);
  return text ? *text : std::string();
}

// The caller holds mu_. Readiness is derived from the store rather than remembered: with latest_
// 1.9.0 and its release stored, ready becomes "1.9.0" and the phase "ready"; without it the phase
// is "idle". An earlier failure is forgotten either way.
void updateService::settleLocked() {
  status_.ready.clear();
  status_.progress.reset();
  status_.failure.clear();
  status_.phase = "idle";
  if (!latest_.IsZero() && release(latest_)) {
    status_.ready = latest_.String();
    status_.phase = "ready";
  }
}

void updateService::progress(std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mu_);
  // Drops reports outside a Download, such as those of a fetch for a schedule, which leaves the
  // phase alone.
  if (status_.phase == "downloading") status_.progress = httpapi::UpdateProgress{done, total};
}

Result<UpdateStatus> updateService::Check(const Context& ctx) {
  if (!enabled_) return Status();
  auto [deadline, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  auto latest = source_->Latest(deadline);
  cancel();
  {
    std::lock_guard lock(mu_);
    status_.checkedAt = response::Instant(now_->Now());
    if (latest) {
      // A release equal to or older than the running one clears latest_, so a version withdrawn
      // from the server is no longer offered.
      if (latest->Newer(running_)) {
        latest_ = *latest;
        status_.latest = latest->String();
      } else {
        latest_ = {};
        status_.latest.clear();
      }
      // While a task runs, the phase belongs to it; the task settles the state itself when it
      // ends.
      if (!busy_) settleLocked();
    } else if (!busy_) {
      // latest_ and ready stay as they were, so a version already fetched can still be installed
      // after a failed check.
      status_.phase = "failed";
      status_.failure = updateFailureOf(latest.error());
    }
  }
  if (!latest) log_.Info("update check: no answer", log::String("error", latest.error().Text()));
  return Status();
}

Result<UpdateStatus> updateService::Download(const Context& ctx) {
  if (!enabled_) return Fail(notAvailable());
  updates::Version v;
  {
    std::lock_guard lock(mu_);
    v = latest_;
  }
  // Nobody has checked yet, or nothing newer was found. Check takes mu_ itself, so it runs between
  // the two locked blocks, and latest_ tells whether it helped.
  if (v.IsZero()) {
    (void)Check(ctx);
    std::lock_guard lock(mu_);
    v = latest_;
  }
  if (v.IsZero()) return Fail(notAvailable());
  UpdateStatus answer;
  {
    std::lock_guard lock(mu_);
    if (busy_ || status_.ready == v.String()) return status_;
    busy_ = true;
    status_.phase = "downloading";
    status_.failure.clear();
    status_.progress = httpapi::UpdateProgress{0, 0};
    // Copied before the thread starts, so the caller sees "downloading" however fast the task
    // ends.
    answer = status_;
  }
  // Started with mu_ released, because startTask may join the previous task, which could still be
  // waiting for that lock. The work runs under lifecycle_, as the request's context may end long
  // before the download.
  startTask([this, v] {
    auto [deadline, cancel] = WithTimeout(lifecycle_, std::chrono::hours(2));
    Error err = fetch(deadline, v);
    cancel();
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (err) {
        status_.phase = "failed";
        status_.failure = updateFailureOf(err);
        status_.progress.reset();
      } else {
        settleLocked();
      }
    }
    logOutcome("update download", v, err);
  });
  return answer;
}

Result<UpdateStatus> updateService::Install(const Context&) {
  UpdateStatus answer;
  updates::Version v;
  {
    std::lock_guard lock(mu_);
    auto ready = updates::ParseVersion(status_.ready);
    // Checked before busy_: without a fetched newer version the answer is update.not_available
    // even during a download, and only a second install of a ready one is a conflict.
    if (!enabled_ || status_.ready.empty() || !ready || !ready->Newer(running_)) return Fail(notAvailable());
    if (busy_) return Fail(apperr::Conflict("resource.conflict"));
    v = *ready;
    busy_ = true;
    status_.phase = "installing";
    status_.failure.clear();
    answer = status_;
  }
  startTask([this, v] { (void)runInstall(lifecycle_, v, "update install"); });
  return answer;
}

// The caller has set busy_ and the phase. A failure releases busy_ here; success leaves it set, so
// nothing else starts while the process is being replaced. The ten minutes include the backup.
Error updateService::runInstall(const Context& ctx, const updates::Version& version, std::string_view what) {
  auto [deadline, cancel] = WithTimeout(ctx, std::chrono::minutes(10));
  Error err = installVersion(deadline, version);
  cancel();
  if (!err) return {};  // the program is quitting; its successor takes over
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    status_.phase = "failed";
    status_.failure = "install";
  }
  log_.Error(std::string(what) + ": the program was not replaced", log::String("version", version.String()),
             log::Err(err));
  return err;
}

Error updateService::installVersion(const Context& ctx, const updates::Version& version) {
  auto pkg = packagePath(version, platform_.OS, platform_.Arch);
  if (!pkg) return pkg.error();
  // The file may have changed on disk since its download, so its digest is compared again before
  // anything is built on it.
  if (Error err = updates::VerifyFile(pkg->path, pkg->digest)) {
    // A damaged package would otherwise count as ready for ever; the next download fetches it again.
    if (errors::Is(err, updates::kErrMismatch)) {
      std::error_code ec;
      fs::remove_all(versionDir(version), ec);
    }
    return err;
  }
  if (backup_) {
    // Joined rather than reworded, so callers can still find the backup's own error code.
    if (Error err = backup_(ctx)) return errors::Join({errors::New("the backup before the update failed"), err});
  }
  const std::string staging = dir_ + "/.install-" + version.String();
  std::error_code ec;
  // Clears what an interrupted install left behind. A folder that does not exist is no error here,
  // so ec reports a real failure, and mkdir then insists on creating a new one.
  fs::remove_all(staging, ec);
  if (ec) return errors::Errorf("update install: cannot clear %s: %s", staging, ec.message());
  if (::mkdir(staging.c_str(), 0700) != 0)
    return errors::Errorf("update install: cannot create %s: %s", staging, std::strerror(errno));
  auto program = updates::Extract(pkg->path, platform_, true, staging);
  if (!program) {
    fs::remove_all(staging, ec);
    return program.error();
  }
  log_.Info("update install: restarting into the new version", log::String("from", running_text_),
            log::String("to", version.String()));
  Error err = install_(*program);
  // Runs after success too, so the install hook must be done with the extracted file when it
  // returns.
  fs::remove_all(staging, ec);
  return err;
}

void updateService::logOutcome(std::string_view what, const updates::Version& version, const Error& err) const {
  const std::string name(what);
  if (!err) {
    log_.Info(name + ": verified", log::String("version", version.String()));
  } else if (errors::Is(err, updates::kErrNotSigned)) {
    log_.Error(name + ": the release is NOT signed by the release key", log::String("version", version.String()));
  } else {
    log_.Warn(name + ": not completed", log::String("version", version.String()),
              log::Err(faultclass::MarkEnvironment(err)));
  }
}

// Blocks the caller and touches only busy_, not the phase or ready; the next Check brings those up
// to date.
Error updateService::ensureFetched(const Context& ctx, const updates::Version& version, std::string_view what) {
  if (auto stored = release(version)) {
    // The running version's packages are checked once per pass, so a damaged one is fetched again.
    bool whole = true;
    if (version == running_) {
      for (const auto& [name, digest] : stored->Sums)
        if (updates::VerifyFile(versionDir(version) + "/" + name, digest)) whole = false;
    }
    if (whole) return {};
  }
  {
    std::lock_guard lock(mu_);
    if (busy_) return updates::kErrBusy;
    busy_ = true;
  }
  auto [deadline, cancel] = WithTimeout(ctx, std::chrono::hours(2));
  Error err = fetch(deadline, version);
  cancel();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  logOutcome(what, version, err);
  return err;
}

void updateService::schedule(std::optional<httpapi::ScheduledUpdate> scheduled) {
  std::lock_guard lock(mu_);
  held_ = {};
  if (scheduled) {
    // A version text that does not parse leaves held_ zero, but the schedule is still shown.
    if (auto v = updates::ParseVersion(scheduled->version)) held_ = *v;
  }
  status_.scheduled = std::move(scheduled);
}

Error updateService::prepare(const Context& ctx, const updates::Version& version) {
  if (!enabled_ || !version.Newer(running_)) return notAvailable();
  return ensureFetched(ctx, version, "scheduled update download");
}

Error updateService::installScheduled(const Context& ctx, const updates::Version& version,
                                      const std::function<Error()>& start) {
  if (Error err = prepare(ctx, version)) return err;
  {
    std::lock_guard lock(mu_);
    // prepare has released busy_ again, so a Download or Install may have slipped in between.
    if (busy_) return updates::kErrBusy;
    busy_ = true;
  }
  // Runs with busy_ taken but mu_ free: no other install can begin while the schedule is being
  // marked, and a failed marking gives busy_ back with the phase unchanged.
  if (Error err = start()) {
    std::lock_guard lock(mu_);
    busy_ = false;
    return err;
  }
  {
    std::lock_guard lock(mu_);
    status_.phase = "installing";
    status_.failure.clear();
  }
  // Runs on the caller's thread but under lifecycle_, so the end of the pass's context does not
  // break off an install already marked as started.
  return runInstall(lifecycle_, version, "scheduled update install");
}

std::unique_ptr<updateService> newServerUpdateService(const Context& lifecycle, backupHook beforeUpdate,
                                                      const log::Logger& logger, const Config& cfg,
                                                      const config::Lookup& lookup) {
  updateSettings s;
  s.key = updates::BuiltinKey();
  std::string base(text::TrimSpace(config::Ask(lookup, "VELTRANO_UPDATE_BASE_URL").value_or("")));
  if (base.empty()) base = kDefaultUpdateBase;
  // An unusable address leaves source empty, which makes the constructor disable the service. The
  // server still starts and answers status requests.
  if (auto source = updates::NewSource(base, s.key)) {
    s.source = std::move(*source);
  } else {
    logger.Warn("updates: unusable download address; no updates offered",
                log::String("variable", "VELTRANO_UPDATE_BASE_URL"));
  }
  s.running = version::Current().Version;
  if (!cfg.DataDir().empty()) s.dir = cfg.DataDir() + "/updates";
  s.backup = std::move(beforeUpdate);
  s.platform = updates::CurrentPlatform();
  s.log = logger;
  return std::make_unique<updateService>(lifecycle, std::move(s));
}

}  // namespace veltrano::app
