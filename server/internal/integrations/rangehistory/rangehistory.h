// One pharmacy's range history over one shop source: ranges once read are answered from the stored
// snapshot, the rest is read in censuses of at most a week; a background step completes the rows' lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/integrations/rangehistory/history.h"
#include "server/internal/integrations/shop/analyticsadapters.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::rangehistory {

// How long a read covers the day it was made on, how long a continuation step pauses the next one,
// and how many details one step reads.
inline constexpr time::Duration kOwnDayGrace = std::chrono::seconds(90);
inline constexpr time::Duration kBatchPause = std::chrono::seconds(120);
inline constexpr std::size_t kBatchRows = 40;
inline constexpr int kCensusDays = 7;

struct HistoryOptions {
  std::shared_ptr<const shop::RangeSource> Source;
  std::shared_ptr<const HistoryStore> Store;
  std::function<time::Time()> Now;
  // The full read of one order; may be absent.
  std::function<Result<shop::Order>(const Context&, const tenant::ID&, const std::string&)> Detail;
  // Adds prices to an order's lines; may be absent.
  std::function<Result<shop::Order>(const Context&, const tenant::ID&, const shop::Order&)> Supplement;
  // Calendar days and weeks are counted here.
  time::Zone Location;
  // May be absent.
  std::shared_ptr<const shop::RangeLocalDetails> Local;
  // Completeness then ignores prices.
  bool NoPriceSource = false;
};

// Line completeness: named (lines present, every name non-blank), measured (named, every amount set
// and above zero), complete (measured and, unless noPriceSource, every price set and not negative).
bool historyNamed(const std::vector<shop::Line>& lines);
bool historyMeasured(const std::vector<shop::Line>& lines);
bool historyComplete(const std::vector<shop::Line>& lines, bool noPriceSource);

// Same number; same ID unless either is empty; same instant unless either is the zero time.
bool sameHistoryOrder(const shop::Order& a, const shop::Order& b);

// Copies of the rows created in [start, end), in stored order.
std::vector<shop::Order> historyWindow(const std::vector<shop::Order>& rows, time::Time start, time::Time end);

// The windows a snapshot has read: its Windows, or the single window of a legacy snapshot.
std::vector<HistoryWindow> historyWindows(const HistorySnapshot& snapshot);

// One span from the first gap to the end of the last; missing is false when [start, end) is covered.
struct MissingSpan {
  time::Time from;
  time::Time to;
  bool missing = false;
  friend bool operator==(const MissingSpan&, const MissingSpan&) = default;
};

// The application builds one instance per pharmacy and shop source; the source refuses other pharmacies.
class RangeHistory final : public shop::RangeSource, public shop::rangeContinuation, public shop::rangeAcknowledgement {
 public:
  explicit RangeHistory(HistoryOptions opts) : opts(std::move(opts)) {}

  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& tenant, time::Time start,
                                                 time::Time end) const override;
  // Rows and the step's joined errors together.
  std::pair<std::vector<shop::Order>, Error> ContinueRange(const Context& ctx, const tenant::ID& tenant) override;
  [[nodiscard]] Error AcknowledgeRange(const Context& ctx, const tenant::ID& tenant) override;
  // nullopt when no history with rows exists.
  Result<std::optional<analytics::HistoryProgress>> HistoryProgress(const Context& ctx, const tenant::ID& tenant) const;

  MissingSpan missingRange(time::Time start, time::Time end, const HistorySnapshot& snapshot) const;

 private:
  struct Loaded {
    HistorySnapshot snapshot;
    bool found = false;
  };
  [[nodiscard]] Error acquire(const Context& ctx) const;
  void release() const;
  Result<Loaded> load(const Context& ctx, const tenant::ID& tenant) const;
  [[nodiscard]] Error save(const Context& ctx, const tenant::ID& tenant, const HistorySnapshot& snapshot) const;
  // Reads [from, to) into a new snapshot, saves it and makes it current.
  [[nodiscard]] Error census(const Context& ctx, const tenant::ID& tenant, time::Time from, time::Time to,
                             HistorySnapshot& current) const;
  Result<shop::Order> readDetail(const Context& ctx, const tenant::ID& tenant, const shop::Order& row) const;
  bool complete(const std::vector<shop::Line>& lines) const { return historyComplete(lines, opts.NoPriceSource); }

  HistoryOptions opts;
  mutable std::mutex storeMu;
  // The worker token.
  mutable sync::Semaphore work{1};
  // The revision last handed out per pharmacy; guarded by the worker token.
  std::unordered_map<tenant::ID, std::uint64_t> reported;
};

}  // namespace veltrano::rangehistory
