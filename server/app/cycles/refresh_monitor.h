// The refresh progress monitor: the latest data refresh pass of every pharmacy, the stage running now
// with its counts, and the last outcome of every stage. In memory only; empty at every server start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/httpapi/analytics_sources.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Takes a stage's error and gives its outcome: "ok", "partial", "preempted" or "failed".
using stageFinish = std::function<std::string(const Error&)>;

// The outcome and code of a stage's error before its progress is weighed.
std::pair<std::string, std::string> stageOutcome(const Error& err);
// The error's application code, or "unnamed" when it has none.
std::string stageRefusalCode(const Error& err);
// The position in the stage order; a name outside it ranks after every listed one.
int stageRank(std::string_view name);
// The stages that keep their finished work when they fail.
bool resumableStage(std::string_view name);

class refreshMonitor final : public httpapi::RefreshProgressSource {
 public:
  // The system clock when clock is null.
  explicit refreshMonitor(std::shared_ptr<time::Clock> clock = nullptr);

  void passStarted(const tenant::ID& pharmacy);
  void passFinished(const tenant::ID& pharmacy);
  std::int64_t passSerial(const tenant::ID& pharmacy) const;
  bool passProgressed(const tenant::ID& pharmacy) const;

  // The stage's context carries its progress sink; the function records the outcome.
  std::pair<Context, stageFinish> stageStarted(const Context& ctx, const tenant::ID& pharmacy, std::string name);

  std::optional<httpapi::RefreshProgress> RefreshProgress(const tenant::ID& pharmacy) override;

  struct stageRecord {
    std::string name;
    time::Time startedAt;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::int64_t cold = 0;
    std::int64_t coldWarmed = 0;
    std::int64_t failed = 0;

    std::int64_t idleLots() const { return cold > coldWarmed ? cold - coldWarmed : 0; }
    bool endedAfterProgress(const Error& err) const;
  };

 private:
  struct passRecord {
    time::Time startedAt;
    time::Time finishedAt;
    std::shared_ptr<stageRecord> stage;
    std::vector<httpapi::RefreshStageResult> results;
    bool progressed = false;
    std::int64_t serial = 0;
  };
  class stageSink;

  std::string finish(const tenant::ID& pharmacy, const std::shared_ptr<stageRecord>& stage, const Error& err);

  // Shared with the sinks, which may outlive a pass.
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<time::Clock> clock_;
  std::unordered_map<tenant::ID, passRecord> passes_;
};

std::shared_ptr<refreshMonitor> newRefreshMonitor();

// stageStarted of monitor; without one the given context and a function that only classifies.
std::pair<Context, stageFinish> startStage(refreshMonitor* monitor, const Context& ctx, const tenant::ID& pharmacy,
                                           std::string name);

}  // namespace veltrano::app
