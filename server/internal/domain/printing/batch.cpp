#include "server/internal/domain/printing/batch.h"

namespace veltrano::printing {

std::shared_ptr<RunBoard> NewRunBoard() { return std::make_shared<RunBoard>(); }

RunBoard::Finish RunBoard::Begin(const tenant::ID& pharmacy, const std::string& run, std::int64_t total) {
  if (run.empty() || run.size() > kMaxRunIDBytes || pharmacy.Validate()) return [] {};
  key k{pharmacy.String(), run};
  {
    std::lock_guard lock(mu_);
    if (!runs_.contains(k) && runs_.size() >= kMaxTrackedRuns) return [] {};
    runs_[k] = RunProgress{total, 0, ""};
  }
  return [this, k] {
    std::lock_guard lock(mu_);
    runs_.erase(k);
  };
}

void RunBoard::Advance(const tenant::ID& pharmacy, const std::string& run, std::int64_t done,
                       const std::string& current) {
  if (run.empty()) return;
  std::lock_guard lock(mu_);
  auto it = runs_.find(key{pharmacy.String(), run});
  if (it == runs_.end()) return;
  it->second.Done = done;
  it->second.Current = current;
}

std::pair<RunProgress, bool> RunBoard::Progress(const tenant::ID& pharmacy, const std::string& run) const {
  if (run.empty()) return {RunProgress{}, false};
  std::lock_guard lock(mu_);
  auto it = runs_.find(key{pharmacy.String(), run});
  if (it == runs_.end()) return {RunProgress{}, false};
  return {it->second, true};
}

}  // namespace veltrano::printing
