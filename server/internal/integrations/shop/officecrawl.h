// The office crawl's checkpoint: what it has read of the open orders over several passes, kept as one
// small record and numbered parts of orders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// A stored checkpoint or part that cannot be used: the crawl starts over.
inline const Error kErrOfficeCheckpointUnreadable = errors::New("shop: the office crawl checkpoint is unreadable");
inline const Error kErrOfficeCrawlPartMissing = errors::New("shop: an office crawl part is missing");

// One listing target: a status and a creation-time span (zero bounds are open).
struct OfficeCrawlWindow {
  std::string Status;
  time::Time From;
  time::Time To;

  static void JsonFields(json::Fields<OfficeCrawlWindow>& f);
  friend bool operator==(const OfficeCrawlWindow&, const OfficeCrawlWindow&) = default;
};

// A finished crawl, kept current by change listings.
struct OfficeCrawlBase {
  std::vector<std::int64_t> Parts;
  std::int64_t Overlay = 0;  // 0: none
  std::vector<std::string> Removed;
  time::Time CheckedAt;
  time::Time CompletedAt;
  bool Large = false;
  bool Stale = false;
  std::int64_t Stalls = 0;
  std::int64_t DriftStops = 0;

  static void JsonFields(json::Fields<OfficeCrawlBase>& f);
  friend bool operator==(const OfficeCrawlBase&, const OfficeCrawlBase&) = default;
};

// The crawl under way.
struct OfficeCrawlRun {
  time::Time StartedAt;
  std::vector<OfficeCrawlWindow> Windows;
  std::vector<std::int64_t> Parts;
  std::int64_t Read = 0;
  std::int64_t Expected = 0;
  bool NeedsCatchUp = false;
  std::int64_t DriftStops = 0;
  std::int64_t Stalls = 0;
  bool CutOff = false;

  static void JsonFields(json::Fields<OfficeCrawlRun>& f);
  friend bool operator==(const OfficeCrawlRun&, const OfficeCrawlRun&) = default;
};

struct OfficeCrawl {
  std::optional<OfficeCrawlBase> Base;
  std::optional<OfficeCrawlRun> Next;
  std::int64_t NextPart = 0;
  // Stored parts may exist that this checkpoint no longer references; the next save removes them.
  bool StrayParts = false;

  // The base's parts, its overlay part (when above 0), then the run's parts.
  std::vector<std::int64_t> ReferencedParts() const;
  // The members of stored, in their order, that the checkpoint does not reference.
  std::vector<std::int64_t> StrayAmong(const std::vector<std::int64_t>& stored) const;

  static void JsonFields(json::Fields<OfficeCrawl>& f);
  friend bool operator==(const OfficeCrawl&, const OfficeCrawl&) = default;
};

// What the interface shows of a crawl under way; all zero when none runs.
struct OfficeCrawlProgress {
  bool Running = false;
  std::int64_t Read = 0;
  std::int64_t Expected = 0;
  time::Time StartedAt;

  friend bool operator==(const OfficeCrawlProgress&, const OfficeCrawlProgress&) = default;
};

class officeCrawlProgressReader {
 public:
  virtual ~officeCrawlProgressReader() = default;
  // The last saved state; takes no turn.
  virtual Result<shop::OfficeCrawlProgress> OfficeCrawlProgress(const Context& ctx, const tenant::ID& tenant) const = 0;
};

// The part traffic of one pass, carried to the store with its next checkpoint save.
struct pendingParts {
  std::map<std::int64_t, std::vector<Order>> written;
  std::vector<std::int64_t> dropped;

  // Each number above 0, in order: forgotten if written in this pass, and deleted at the save.
  void drop(const std::vector<std::int64_t>& parts);
};

// Whether err tells of a damaged checkpoint (a missing or unreadable part) rather than a passing failure.
bool unusablePart(const Error& err);

class OfficeCrawlStore {
 public:
  virtual ~OfficeCrawlStore() = default;
  // nullopt when none is stored.
  virtual Result<std::optional<OfficeCrawl>> LoadOfficeCrawl(const Context& ctx, const tenant::ID& tenant) const = 0;
  virtual Result<std::vector<Order>> LoadOfficeCrawlPart(const Context& ctx, const tenant::ID& tenant,
                                                         std::int64_t part) const = 0;
  // Writes the parts, removes the listed ones and stores the checkpoint, all together.
  [[nodiscard]] virtual Error SaveOfficeCrawl(const Context& ctx, const tenant::ID& tenant, const OfficeCrawl& crawl,
                                              const std::map<std::int64_t, std::vector<Order>>& parts,
                                              const std::vector<std::int64_t>& remove) const = 0;
};

}  // namespace veltrano::shop
