/*
 * Keeps a record of the latest refresh pass per pharmacy and turns each stage's error into an
 * outcome. After passStarted, stageStarted hands out a context whose sink adds to a shared stage
 * record, and a function that files the result through finish; RefreshProgress copies the state
 * out. One mutex guards the records and the counts, and endedAfterProgress relies on its caller
 * holding it. The function handed out keeps a bare pointer to the monitor, so it must not be
 * called once the monitor is gone.
 */
#include "server/app/cycles/refresh_monitor.h"

#include <algorithm>
#include <array>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::app {
namespace {

// finish sorts results in this order through stageRank. The size is written out, so adding a name
// means raising it too; a name left out still works but ranks last, at 8.
constexpr std::array<std::string_view, 8> kStageOrder = {"staff-roster",           "pharmacy",      "mail-templates",
                                                         "filling-lots",           "prescriptions", "office",
                                                         "telemedicine-catalogue", "shop"};

}  // namespace

std::string stageRefusalCode(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "unnamed";
}

std::pair<std::string, std::string> stageOutcome(const Error& err) {
  if (!err) return {"ok", ""};
  // Yielding is tested first, so an error that wraps a yield stays preempted even when it carries
  // a code of its own, which is passed on.
  if (telemedicine::IsYielding(err)) return {"preempted", stageRefusalCode(err)};
  if (errors::Is(err, shop::kErrOfficeCrawlPaused)) return {"partial", ""};
  return {"failed", stageRefusalCode(err)};
}

int stageRank(std::string_view name) {
  auto it = std::find(kStageOrder.begin(), kStageOrder.end(), name);
  return static_cast<int>(it - kStageOrder.begin());
}

bool resumableStage(std::string_view name) {
  return name == "filling-lots" || name == "prescriptions" || name == "telemedicine-catalogue";
}

bool refreshMonitor::stageRecord::endedAfterProgress(const Error& err) const {
  // A yield is excluded because stageOutcome has already called it preempted. done must be above
  // 0: a failure after 5 of 12 lots qualifies, after 0 of 12 it does not.
  return resumableStage(name) && done > 0 && err && !telemedicine::IsYielding(err);
}

// Counts reach the stage record under the monitor's lock, from whichever task the stage's work started.
class refreshMonitor::stageSink final : public progress::Sink, public progress::Tallier {
 public:
  stageSink(std::shared_ptr<std::mutex> mu, std::shared_ptr<stageRecord> stage)
      : mu_(std::move(mu)), stage_(std::move(stage)) {}
  void Expect(std::int64_t n) override {
    std::lock_guard lock(*mu_);
    stage_->total += n;
  }
  void Advance(std::int64_t n) override {
    std::lock_guard lock(*mu_);
    stage_->done += n;
  }
  void Tally(std::string_view kind, std::int64_t n) override {
    std::lock_guard lock(*mu_);
    // Other kinds are dropped without an error, so a new kind needs a branch here and a field in
    // stageRecord.
    if (kind == "cold") {
      stage_->cold += n;
    } else if (kind == "coldWarmed") {
      stage_->coldWarmed += n;
    } else if (kind == "failed") {
      stage_->failed += n;
    }
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<stageRecord> stage_;
};

refreshMonitor::refreshMonitor(std::shared_ptr<time::Clock> clock)
    : mu_(std::make_shared<std::mutex>()), clock_(clock ? std::move(clock) : time::SystemClock()) {}

std::shared_ptr<refreshMonitor> newRefreshMonitor() { return std::make_shared<refreshMonitor>(); }

void refreshMonitor::passStarted(const tenant::ID& pharmacy) {
  std::lock_guard lock(*mu_);
  passRecord& rec = passes_[pharmacy];
  rec.startedAt = clock_->Now();
  rec.finishedAt = {};
  // rec.results is left alone, so a stage that this pass skips goes on showing its result from an
  // earlier one.
  rec.stage.reset();
  rec.progressed = false;
  ++rec.serial;
}

void refreshMonitor::passFinished(const tenant::ID& pharmacy) {
  std::lock_guard lock(*mu_);
  auto it = passes_.find(pharmacy);
  if (it == passes_.end()) return;
  it->second.finishedAt = clock_->Now();
  it->second.stage.reset();
}

std::int64_t refreshMonitor::passSerial(const tenant::ID& pharmacy) const {
  std::lock_guard lock(*mu_);
  auto it = passes_.find(pharmacy);
  return it == passes_.end() ? 0 : it->second.serial;
}

bool refreshMonitor::passProgressed(const tenant::ID& pharmacy) const {
  std::lock_guard lock(*mu_);
  auto it = passes_.find(pharmacy);
  return it != passes_.end() && it->second.progressed;
}

std::pair<Context, stageFinish> refreshMonitor::stageStarted(const Context& ctx, const tenant::ID& pharmacy,
                                                             std::string name) {
  auto stage = std::make_shared<stageRecord>();
  {
    std::lock_guard lock(*mu_);
    auto [it, created] = passes_.try_emplace(pharmacy);
    time::Time now = clock_->Now();
    // A stage run outside a pass creates the record itself, and its start then serves as the pass
    // start.
    if (created) it->second.startedAt = now;
    stage->name = std::move(name);
    stage->startedAt = now;
    it->second.stage = stage;
  }
  Context staged = progress::With(ctx, std::make_shared<stageSink>(mu_, stage));
  return {std::move(staged), [this, pharmacy, stage](const Error& err) { return finish(pharmacy, stage, err); }};
}

std::string refreshMonitor::finish(const tenant::ID& pharmacy, const std::shared_ptr<stageRecord>& stage,
                                   const Error& err) {
  auto [result, code] = stageOutcome(err);
  std::lock_guard lock(*mu_);
  // Weighed under the lock because other tasks may still be raising done. The code belongs to a
  // failure, so it goes when the result becomes partial.
  if (result == "failed" && stage->endedAfterProgress(err)) {
    result = "partial";
    code.clear();
  }
  passRecord& rec = passes_[pharmacy];
  // A stage that finishes late must not clear a newer one, so the record is reset only if it still
  // points to this stage.
  if (rec.stage == stage) rec.stage.reset();
  // The staff roster does not count as progress, nor does filling-lots when nothing was expected:
  // ok with a total of 0 leaves progressed as it was.
  bool counts = stage->name != "staff-roster" && !(stage->name == "filling-lots" && stage->total == 0);
  if (counts && (result == "ok" || result == "partial")) rec.progressed = true;

  httpapi::RefreshStageResult entry{
      .Name = stage->name, .Result = result, .Code = code, .StartedAt = stage->startedAt, .FinishedAt = clock_->Now()};
  if (result == "partial") {
    entry.Done = stage->done;
    entry.Total = stage->total;
    entry.Cold = stage->idleLots();
    entry.Failed = stage->failed;
  }
  auto same = std::find_if(rec.results.begin(), rec.results.end(),
                           [&](const httpapi::RefreshStageResult& r) { return r.Name == entry.Name; });
  // One entry per stage name: a rerun overwrites in place, where its rank is unchanged. For a new
  // entry the stable sort keeps unlisted names, which share rank 8, in the order they first
  // finished.
  if (same != rec.results.end()) {
    *same = std::move(entry);
  } else {
    rec.results.push_back(std::move(entry));
    std::stable_sort(rec.results.begin(), rec.results.end(),
                     [](const auto& a, const auto& b) { return stageRank(a.Name) < stageRank(b.Name); });
  }
  return result;
}

std::optional<httpapi::RefreshProgress> refreshMonitor::RefreshProgress(const tenant::ID& pharmacy) {
  std::lock_guard lock(*mu_);
  auto it = passes_.find(pharmacy);
  if (it == passes_.end()) return std::nullopt;
  const passRecord& rec = it->second;
  httpapi::RefreshPass pass{
      .StartedAt = rec.startedAt, .FinishedAt = rec.finishedAt, .Stage = {}, .Stages = rec.results};
  if (rec.stage) {
    const stageRecord& s = *rec.stage;
    pass.Stage = httpapi::RefreshStage{.Name = s.name,
                                       .StartedAt = s.startedAt,
                                       .Done = s.done,
                                       .Total = s.total,
                                       .Cold = s.idleLots(),
                                       .Failed = s.failed};
  }
  return httpapi::RefreshProgress{.Pass = std::move(pass)};
}

std::pair<Context, stageFinish> startStage(refreshMonitor* monitor, const Context& ctx, const tenant::ID& pharmacy,
                                           std::string name) {
  if (monitor) return monitor->stageStarted(ctx, pharmacy, std::move(name));
  // Without a record there is no progress to weigh, so a filling-lots failure stays failed however
  // many lots were done.
  return {ctx, [](const Error& err) { return stageOutcome(err).first; }};
}

}  // namespace veltrano::app
