// Batch print runs: the same documents for up to twenty orders at one workstation in one call, their
// planning, their outcomes, and the board that shows a running run's progress.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing {

inline constexpr std::size_t kMaxBatchOrders = 20;
inline constexpr std::size_t kMaxRunIDBytes = 64;
inline constexpr std::size_t kMaxTrackedRuns = 128;

struct BatchDocument {
  documents::Type Doc;
  std::int64_t Copies = 0;

  friend bool operator==(const BatchDocument&, const BatchDocument&) = default;
  static void JsonFields(json::Fields<BatchDocument>& f);
};

struct BatchRequest {
  shipping::ServiceLevel ShippingService = shipping::ServiceLevel::kFromOrder;
  bool ExistingLabelOnly = false;
  std::vector<std::string> Orders;                   // in the order to print
  stations::Channel Channel = stations::Channel{0};  // carried, never used by the run
  std::vector<BatchDocument> Documents;
  stations::StationID Station;  // never travels as JSON
  std::string RunID;            // chosen by the caller

  static void JsonFields(json::Fields<BatchRequest>& f);
};

struct OrderJobs {
  std::string Order;
  std::vector<Plan> Jobs;  // one per document, in the order of the documents

  friend bool operator==(const OrderJobs&, const OrderJobs&) = default;
};

struct DocumentOutcome {
  veltrano::Error Failure;               // admission, label-date or render failure; never written to JSON
  std::optional<printing::Error> Fault;  // the print fault inside a failed dispatch
  documents::Type Doc;
  std::int64_t Copies = 0;
  bool OK = false;
  bool Printed = false;
  std::string Code;  // when not OK
};

struct OrderOutcome {
  std::string Order;
  std::string Code;  // a fault of the whole order; empty when its documents were attempted
  std::vector<DocumentOutcome> Documents;
};

struct BatchSummary {
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::int64_t Partial = 0;
  std::int64_t Failed = 0;
  std::int64_t Pending = 0;

  friend bool operator==(const BatchSummary&, const BatchSummary&) = default;
};

struct BatchRun {
  BatchSummary Summary;
  std::vector<OrderOutcome> Orders;  // in the order printed
  bool Simulated = false;
};

// The orders of a run with their planned jobs. Pure; the first refusal refuses the whole run.
Result<std::vector<OrderJobs>> PlanBatch(const stations::PrintProfile& profile, const BatchRequest& request);

// One counter per order: pending, failed, completed or partial.
BatchSummary SummariseBatch(const std::vector<OrderOutcome>& orders);

struct RunProgress {
  std::int64_t Total = 0;
  std::int64_t Done = 0;
  std::string Current;  // the order being printed

  friend bool operator==(const RunProgress&, const RunProgress&) = default;
};

// The progress of running batch runs by pharmacy and run identifier.
class RunBoard {
 public:
  using Finish = std::function<void()>;

  // Tracks the run until the returned function is called. An empty or overlong identifier, an invalid
  // pharmacy or a full board tracks nothing; the run itself still proceeds.
  Finish Begin(const tenant::ID& pharmacy, const std::string& run, std::int64_t total);
  void Advance(const tenant::ID& pharmacy, const std::string& run, std::int64_t done, const std::string& current);
  std::pair<RunProgress, bool> Progress(const tenant::ID& pharmacy, const std::string& run) const;

 private:
  using key = std::pair<std::string, std::string>;
  mutable std::mutex mu_;
  std::map<key, RunProgress> runs_;
};

std::shared_ptr<RunBoard> NewRunBoard();

}  // namespace veltrano::printing
