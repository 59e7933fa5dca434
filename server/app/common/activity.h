// The activity log: one JSON line per API request in "activity.jsonl", an outage logged once per run of
// failures, and the recent faults of each pharmacy with a note while the log is broken.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/common/logfile.h"
#include "server/internal/domain/monitoring/monitoring.h"
#include "server/internal/httpapi/activity.h"

namespace veltrano::app {

inline const Error kErrInvalidActivityRecord = errors::New("app: invalid activity record");

class ActivityLog {
 public:
  // file may be empty: an absent log.
  explicit ActivityLog(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}

  // Appends one line; an invalid event writes nothing.
  [[nodiscard]] Error Record(const httpapi::ActivityEvent& event);
  // The error of the most recent failed Record or Close, kept for the rest of the run.
  Error Health() const;
  [[nodiscard]] Error Close();
  std::string Path() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LogFile> file_;
  bool closed_ = false;
  Error last_;
};

// "activity.jsonl" in the log directory, strict mode.
Result<std::shared_ptr<ActivityLog>> OpenActivityLog(std::string_view logDir);

// The line of a valid event (with its line feed), or kErrInvalidActivityRecord.
Result<std::string> activityLine(const httpapi::ActivityEvent& event);

// The frame's activity recorder.
class runtimeActivity final : public httpapi::ActivityRecorder {
 public:
  runtimeActivity(log::Logger logger, std::shared_ptr<ActivityLog> file, Error permanent)
      : log_(std::move(logger)), file_(std::move(file)), err_(std::move(permanent)) {}

  Error Record(const httpapi::ActivityEvent& event) override;
  Error Health() const;
  [[nodiscard]] Error Close();

 private:
  log::Logger log_;
  std::shared_ptr<ActivityLog> file_;
  Error err_;
  std::atomic<bool> failing_{false};
};

// Never fails: an opening failure is logged once and answers every later call.
std::shared_ptr<runtimeActivity> openRuntimeActivity(log::Logger logger, std::string_view logDir);

// The fault ring as the frame's fault recorder.
class faultRing final : public httpapi::FaultRecorder {
 public:
  explicit faultRing(std::shared_ptr<monitoring::ErrorRing> ring) : ring_(std::move(ring)) {}
  std::vector<httpapi::FaultEntry> Recent(const tenant::ID& pharmacy, int limit) override;
  void Record(const tenant::ID& pharmacy, std::string_view method, std::string_view path,
              std::string_view code) override;

 private:
  std::shared_ptr<monitoring::ErrorRing> ring_;
};

// Puts a note of a broken activity log in front of a pharmacy's recent faults.
class activityFaults final : public httpapi::FaultRecorder {
 public:
  activityFaults(std::shared_ptr<httpapi::FaultRecorder> inner, std::function<Error()> health,
                 std::function<time::Time()> now)
      : inner_(std::move(inner)), health_(std::move(health)), now_(std::move(now)) {}
  std::vector<httpapi::FaultEntry> Recent(const tenant::ID& pharmacy, int limit) override;
  void Record(const tenant::ID& pharmacy, std::string_view method, std::string_view path,
              std::string_view code) override;

 private:
  std::shared_ptr<httpapi::FaultRecorder> inner_;
  std::function<Error()> health_;
  std::function<time::Time()> now_;
};

}  // namespace veltrano::app
