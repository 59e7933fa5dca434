/*
 * Plans and runs one batch of documents for several orders, then sums up the outcomes. Batch
 * validates and plans everything before the first order starts, then runOrder takes an order's
 * lease and passes its plans one by one to sendOne, which renders and dispatches. Faults after
 * planning are recorded in the outcomes instead of ending the run, so one bad order does not stop
 * the next. RunBoard is shared between the running batch and progress queries, and its mutex
 * guards the map.
 */
#include "server/internal/domain/printing/batch.h"

#include <set>

#include "server/internal/domain/printing/internal.h"
#include "server/internal/domain/printing/service.h"

namespace veltrano::printing {
namespace {

using internal::atExit;
using internal::codeOr;
using internal::deviceJob;
using internal::documentRequest;

}  // namespace

namespace internal {

// Printer and Copies come from the plan, not from the batch request, so rendering sees the values
// PlanJob settled on.
Request documentRequest(const BatchRequest& run, const std::string& order, const Plan& plan) {
  Request r;
  r.ExistingLabelOnly = run.ExistingLabelOnly;
  r.ShippingService = run.ShippingService;
  r.Station = run.Station;
  r.Order = order;
  r.Doc = plan.Doc;
  r.Printer = plan.Printer;
  r.Copies = plan.Copies;
  return r;
}

}  // namespace internal

Result<std::vector<OrderJobs>> PlanBatch(const stations::PrintProfile& profile, const BatchRequest& request) {
  std::vector<std::string> orders;
  std::set<std::string> seen;
  // Repeated orders collapse onto their first position: A, B, A prints as A, B. One empty
  // identifier refuses the run even if the others are usable.
  for (const std::string& o : request.Orders) {
    if (o.empty()) return Fail(Error(kCodeRequired));
    if (seen.insert(o).second) orders.push_back(o);
  }
  if (orders.empty()) return Fail(Error(kCodeRequired));
  // Counted after removing duplicates, so 21 entries with one repeat still pass the limit of 20.
  if (orders.size() > kMaxBatchOrders) {
    Error e(kCodeRunTooLarge);
    e.Min = 1;
    e.Max = static_cast<std::int64_t>(kMaxBatchOrders);
    return Fail(e);
  }
  if (request.Documents.empty()) return Fail(Error(kCodeUnsupportedType));
  std::set<documents::Type> docs;
  for (const BatchDocument& d : request.Documents) {
    // Unlike orders, a repeated document type is refused, not merged, because its two entries
    // could ask for different copies.
    if (!d.Doc.BatchPrintable() || !docs.insert(d.Doc).second) return Fail(Error(kCodeUnsupportedType, d.Doc));
  }
  std::vector<OrderJobs> planned;
  planned.reserve(orders.size());
  for (const std::string& order : orders) {
    OrderJobs jobs{order, {}};
    for (const BatchDocument& d : request.Documents) {
      Request r;
      r.Order = order;
      r.Doc = d.Doc;
      r.Station = request.Station;
      r.Copies = d.Copies;
      auto plan = PlanJob(profile, r);
      if (!plan) return Fail(plan.error());
      jobs.Jobs.push_back(std::move(*plan));
    }
    planned.push_back(std::move(jobs));
  }
  return planned;
}

// Pending wins over completed: one OK and one pending document make the order Pending. Any failure
// beside a success gives Partial, and a failure with only pending documents gives Failed.
BatchSummary SummariseBatch(const std::vector<OrderOutcome>& orders) {
  BatchSummary s;
  s.Total = static_cast<std::int64_t>(orders.size());
  for (const OrderOutcome& o : orders) {
    int ok = 0, pending = 0, failed = 0;
    for (const DocumentOutcome& d : o.Documents) {
      if (d.OK) {
        ++ok;
      } else if (d.Code == kCodePending) {
        ++pending;
      } else {
        ++failed;
      }
    }
    if (failed == 0 && pending > 0 && o.Code.empty()) {
      ++s.Pending;
    } else if (ok == 0) {
      // Also takes orders refused before their documents, whose list is empty.
      ++s.Failed;
    } else if (failed == 0) {
      ++s.Completed;
    } else {
      ++s.Partial;
    }
  }
  return s;
}

Result<BatchRun> Service::Batch(const Context& ctx, const tenant::ID& pharmacy, const BatchRequest& request,
                                const Intent& intent) const {
  if (!intent.PrintRequested || intent.Safe) return Fail(Error(kCodeMethodNotAllowed));
  if (request.Station.IsZero()) return Fail(Error(kCodeStationUnknown));
  auto profile = profiles_->PrintProfile(ctx, pharmacy, request.Station);
  if (!profile) return Fail(profile.error());
  auto planned = PlanBatch(*profile, request);
  if (!planned) return Fail(planned.error());
  // Asked once, so the whole run is either simulated or real.
  auto simulated = testMode_(ctx, pharmacy);
  if (!simulated) return Fail(simulated.error());

  // Starts only after planning succeeded, so a refused run never shows on the board.
  RunBoard::Finish finish = runs_ ? runs_->Begin(pharmacy, request.RunID, static_cast<std::int64_t>(planned->size()))
                                  : RunBoard::Finish([] {});
  atExit leave(std::move(finish));
  BatchRun run;
  run.Simulated = *simulated;
  for (std::size_t i = 0; i < planned->size(); ++i) {
    const OrderJobs& jobs = (*planned)[i];
    // The index equals the number of orders already handled: the third order reports Done 2. Done
    // never reaches Total, since the entry is removed when the run ends.
    if (runs_) runs_->Advance(pharmacy, request.RunID, static_cast<std::int64_t>(i), jobs.Order);
    run.Orders.push_back(runOrder(ctx, pharmacy, *simulated, request, jobs));
  }
  run.Summary = SummariseBatch(run.Orders);
  return run;
}

std::pair<RunProgress, bool> Service::BatchProgress(const tenant::ID& pharmacy, const std::string& run) const {
  if (!runs_) return {RunProgress{}, false};
  return runs_->Progress(pharmacy, run);
}

OrderOutcome Service::runOrder(const Context& ctx, const tenant::ID& pharmacy, bool simulated,
                               const BatchRequest& request, const OrderJobs& jobs) const {
  OrderOutcome out;
  out.Order = jobs.Order;
  hold held;
  if (locks_) {
    auto claimed = claimLease(ctx, pharmacy, jobs.Order, request.Station, "batch-print");
    if (!claimed) {
      out.Code = std::string(kCodeLocked);
      return out;
    }
    held = *claimed;
  }
  // Set up before the order check so that the early return below also gives the lease back.
  atExit released([&] { giveBack(ctx, pharmacy, held); });

  if (std::string code = checkOrder(ctx, pharmacy, jobs.Order); !code.empty()) {
    out.Code = std::move(code);
    return out;
  }
  // One date for every document of the order.
  const time::Time now = clock_();
  for (const Plan& plan : jobs.Jobs) {
    DocumentOutcome doc;
    doc.Doc = plan.Doc;
    doc.Copies = plan.Copies;
    // Rechecked before each document, since the lease may be lost while earlier ones print. The
    // document at hand is marked locked and the later ones get no entry, whereas an ordinary
    // document failure lets the loop continue.
    if (!held.usable(ctx, pharmacy, *this)) {
      doc.Code = std::string(kCodeLocked);
      out.Documents.push_back(std::move(doc));
      break;
    }
    std::string code = sendOne(ctx, pharmacy, now, simulated, documentRequest(request, jobs.Order, plan), plan, doc);
    doc.OK = code.empty();
    doc.Code = std::move(code);
    out.Documents.push_back(std::move(doc));
  }
  return out;
}

// Returns an empty string for success, otherwise the outcome's code. Simulation stops after
// rendering, so it still reveals date and render failures but leaves Printed false.
std::string Service::sendOne(const Context& ctx, const tenant::ID& pharmacy, time::Time now, bool simulated,
                             const Request& request, const Plan& plan, DocumentOutcome& outcome) const {
  auto admitted = beginDocument(ctx, pharmacy, !simulated);
  if (!admitted) {
    outcome.Failure = admitted.error();
    return deviceCode(admitted.error());
  }
  atExit finish(admitted->Finish);
  const Context& dctx = admitted->Ctx;

  auto dated = withLabelDateAt(dctx, pharmacy, now, request);
  if (!dated) {
    outcome.Failure = dated.error();
    return codeOr(dated.error(), "internal.unavailable");
  }
  auto document = renderer_->Render(dctx, pharmacy, *dated);
  if (!document) {
    outcome.Failure = document.error();
    return codeOr(document.error(), kCodeUnsupportedType);
  }
  if (simulated) return "";
  if (!device_) return std::string(kCodeAgentNotConfigured);

  auto [report, err] = dispatch(dctx, deviceJob(plan, pharmacy, *document));
  // A deduplicated job counts as OK without another sent record, and Printed stays false.
  if (report.Deduplicated && !err) return "";
  // Runs before err is examined, so recordSent receives failed and pending dispatches too. If it
  // returns true, the document is reported as failed whatever the device answered.
  if (recordSent(dctx, pharmacy, err, report.Pending, *dated, plan)) return std::string(kCodeFailed);
  if (err) {
    if (const Error* fault = errors::As<Error>(err)) outcome.Fault = *fault;
    return deviceCode(err);
  }
  if (report.Pending) return std::string(kCodePending);
  outcome.Printed = report.Printed;
  return "";
}

std::shared_ptr<RunBoard> NewRunBoard() { return std::make_shared<RunBoard>(); }

// Beginning a run that is already tracked resets its progress, and this works even on a full board
// because no entry is added.
RunBoard::Finish RunBoard::Begin(const tenant::ID& pharmacy, const std::string& run, std::int64_t total) {
  if (run.empty() || run.size() > kMaxRunIDBytes || pharmacy.Validate()) return [] {};
  // The pharmacy is part of the key, so two pharmacies may use the same run identifier.
  key k{pharmacy.String(), run};
  {
    std::lock_guard lock(mu_);
    if (!runs_.contains(k) && runs_.size() >= kMaxTrackedRuns) return [] {};
    runs_[k] = RunProgress{total, 0, ""};
  }
  // Captures the board by raw pointer, so the board must outlive the returned function.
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
  // Runs that Begin declined to track end here silently, so Batch need not know whether tracking
  // took place.
  if (it == runs_.end()) return;
  it->second.Done = done;
  it->second.Current = current;
}

std::pair<RunProgress, bool> RunBoard::Progress(const tenant::ID& pharmacy, const std::string& run) const {
  if (run.empty()) return {RunProgress{}, false};
  std::lock_guard lock(mu_);
  auto it = runs_.find(key{pharmacy.String(), run});
  if (it == runs_.end()) return {RunProgress{}, false};
  // Returns a copy made under the lock, so the caller can read it while Advance continues.
  return {it->second, true};
}

}  // namespace veltrano::printing
