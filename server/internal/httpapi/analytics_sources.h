// What the background cycles report about the pharmacy's partner data: the order synchronisation and
// the passes of the data refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace veltrano::httpapi {

struct OrderSyncProgress {
  std::int64_t Read = 0;
  std::int64_t Expected = 0;
  time::Time StartedAt;
};

// A supplementary read of the order synchronisation that failed.
struct OrderSyncSupplement {
  std::string Code;
};

struct OrderSyncStatus {
  std::string State;  // "ok", "failed", ...
  std::string Code;   // the failure's error code
  time::Time AttemptedAt;
  std::optional<OrderSyncProgress> Progress;
  std::optional<OrderSyncSupplement> Supplement;
};

// The stage a refresh pass is running.
struct RefreshStage {
  std::string Name;
  time::Time StartedAt;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t Cold = 0;
  std::int64_t Failed = 0;
};

struct RefreshStageResult {
  std::string Name;
  std::string Result;  // "ok", "partial", ...
  std::string Code;
  time::Time StartedAt;
  time::Time FinishedAt;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t Cold = 0;
  std::int64_t Failed = 0;
};

struct RefreshPass {
  time::Time StartedAt;
  time::Time FinishedAt;  // zero while running
  std::optional<RefreshStage> Stage;
  std::vector<RefreshStageResult> Stages;
};

struct RefreshProgress {
  std::optional<RefreshPass> Pass;
};

}  // namespace veltrano::httpapi
