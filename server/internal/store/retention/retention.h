// Retention: which stored documents have outlived their use, and the sweep that deletes them. Each
// collection has a bound: a fixed table for the built-in collections, a decision of each plug-in
// collection, and for the carrier-label collections the label periods of the pharmacy's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::retention {

inline constexpr time::Duration kDay = std::chrono::hours(24);
// Records listed per page while sweeping.
inline constexpr int kPageSize = 500;

// What the sweep reads of each document.
struct Record {
  std::string ID;
  time::Time CreatedAt;
  time::Time UpdatedAt;

  // UpdatedAt when it is after CreatedAt, else CreatedAt.
  time::Time Age() const { return UpdatedAt.After(CreatedAt) ? UpdatedAt : CreatedAt; }
};

struct Bound {
  time::Duration MaxAge{0};  // 0 or less: no age limit
  int MaxEntries = 0;        // 0 or less: no count limit
  // When set, only records whose ID begins with it are judged; the others are left alone, uncounted.
  std::string Owns;
  // When set, a record whose ID contains it after a non-empty head is a part of the record named by
  // that head, and lives as long as its head.
  std::string PartMarker;

  bool Unbounded() const { return MaxAge <= time::Duration(0) && MaxEntries <= 0; }
  // The IDs to delete, newest first.
  std::vector<std::string> Prune(const std::vector<Record>& records, time::Time now) const;
};

// The label periods of the pharmacy's settings; Marker bounds the carrier-label documents.
struct LabelPolicy {
  time::Duration Payload{0};
  time::Duration Marker{0};
};

struct Report {
  std::int64_t Scanned = 0;
  std::int64_t Deleted = 0;
  friend bool operator==(const Report&, const Report&) = default;
};

// The two store operations a sweep needs.
class SweepStore {
 public:
  virtual ~SweepStore() = default;
  [[nodiscard]] virtual Error Delete(const Context& ctx, const tenant::ID& pharmacy, const Collection& c,
                                     std::string_view id) = 0;
  virtual Result<Page> List(const Context& ctx, const tenant::ID& pharmacy, const Collection& c,
                            const ListQuery& q) = 0;
};

// A sweep store over a documents view (the housekeeping view, in the server).
std::shared_ptr<SweepStore> SweepStoreOf(std::shared_ptr<Documents> documents);

// Records the retention decision of a plug-in collection. Program start only.
[[nodiscard]] Error DecidePlugin(const Collection& collection, const Bound& bound);

// The bound recorded for a collection, if any.
std::optional<Bound> BoundOf(const Collection& collection);

class Sweeper {
 public:
  explicit Sweeper(std::shared_ptr<SweepStore> store) : store_(std::move(store)) {}

  // Sweeps every bounded collection of the pharmacy. Failures are collected and joined; the report
  // says what was done either way.
  [[nodiscard]] std::pair<Report, Error> Sweep(const Context& ctx, const tenant::ID& pharmacy, time::Time now,
                                               LabelPolicy policy) const;

 private:
  std::shared_ptr<SweepStore> store_;
};

// A missing store is a wiring fault (panic).
Sweeper NewSweeper(std::shared_ptr<SweepStore> store);
Sweeper NewSweeper(std::shared_ptr<Documents> documents);

}  // namespace veltrano::store::retention
