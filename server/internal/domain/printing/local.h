// Preparation of documents that a paired workstation prints on its own printer. The server plans,
// dates and renders, and holds the order's print lease while the workstation prints; every document
// buffer the server keeps is overwritten with zeros once it is released, failed or closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "server/internal/domain/printing/service.h"

namespace veltrano::printing {

struct PreparedDocument {
  printing::Request Request;  // completed here: label date and shelf life filled in
  printing::Plan Plan;
  printing::Document Document;  // its bytes are a private copy
  bool Simulated = false;       // the pharmacy runs in rehearsal mode

  static void JsonFields(json::Fields<PreparedDocument>& f);
};

// The print lease held for one preparation. The zero handle is missing: it renews as locked and
// closes at once. Copies share one handle.
class PreparationLease {
 public:
  PreparationLease() = default;

  [[nodiscard]] veltrano::Error Renew(const Context& ctx) const;
  // Gives the lease back, also while the caller's request is being cancelled. A failed release leaves
  // the handle open, so that a later Close tries again.
  [[nodiscard]] veltrano::Error Close(const Context& ctx) const;

  bool IsZero() const { return state_ == nullptr; }

 private:
  friend class Service;
  struct state;
  explicit PreparationLease(std::shared_ptr<state> s) : state_(std::move(s)) {}
  std::shared_ptr<state> state_;
};

// What a single preparation yields. From the lease on, the handle comes back also beside an error,
// and the caller closes it.
struct LocalPrepared {
  PreparedDocument Prepared;
  PreparationLease Lease;
  veltrano::Error Err;
};

// One planned order held for local printing.
class OrderPreparation {
 public:
  OrderPreparation() = default;

  std::vector<Plan> Plans() const;
  // The document at a job position, rendered at most once; a failed render stays failed. The request
  // and plan come back also beside an error.
  std::pair<PreparedDocument, veltrano::Error> Render(const Context& ctx, std::int64_t position) const;
  [[nodiscard]] veltrano::Error Renew(const Context& ctx) const;
  // Wipes the document once the workstation has reported it; the position then refuses to render.
  [[nodiscard]] veltrano::Error ReleaseDocument(std::int64_t position) const;
  // Gives the lease back and wipes every cached document; a failed release keeps the cache.
  [[nodiscard]] veltrano::Error Close(const Context& ctx) const;

  // For tests: the byte counts the cache holds now, by position.
  std::map<std::int64_t, std::size_t> CachedBytesForTest() const;

 private:
  friend class BatchPreparation;
  struct state;
  explicit OrderPreparation(std::shared_ptr<state> s) : state_(std::move(s)) {}
  std::shared_ptr<state> state_;
};

// One planned batch run for local printing; read-only once made.
class BatchPreparation {
 public:
  std::vector<OrderJobs> Orders() const { return planned_; }
  // Holds the planned order at index (from 0) under its print lease, once the shop knows it.
  Result<OrderPreparation> HoldOrder(const Context& ctx, std::int64_t index) const;

 private:
  friend class Service;
  friend class OrderPreparation;
  BatchPreparation(Service service, tenant::ID scope, BatchRequest request, std::vector<OrderJobs> planned,
                   bool simulated)
      : service_(std::move(service)),
        scope_(std::move(scope)),
        request_(std::move(request)),
        planned_(std::move(planned)),
        simulated_(simulated) {}

  Service service_;
  tenant::ID scope_;
  BatchRequest request_;
  std::vector<OrderJobs> planned_;
  bool simulated_ = false;
};

// For tests: sees every document buffer right after it was overwritten and before it is freed. An
// empty function stops watching.
void WatchWipesForTest(std::function<void(std::span<const std::uint8_t>)> watcher);

}  // namespace veltrano::printing
