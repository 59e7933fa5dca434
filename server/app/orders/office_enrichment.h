// The partner API's office list with the facts it lacks taken from the dashboard's office rows: a missing
// value or payment attribute filled from the dashboard row of the same order, and the dashboard rows
// handed on as display rows; the facts of the last stored snapshot stand in when the dashboard fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/orders/interim_session.h"
#include "server/app/orders/office_cache.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The pharmacy's dashboard office source.
class officeDisplaySnapshot {
 public:
  virtual ~officeDisplaySnapshot() = default;
  // Drops the source's short memory of its office rows.
  [[nodiscard]] virtual Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // The dashboard's office rows within the office history window.
  virtual Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                    time::Time at) = 0;
};

// A dashboard source that also reads its rows for display, without the window for open orders.
class officeDisplayRows {
 public:
  virtual ~officeDisplayRows() = default;
  virtual Result<std::vector<orders::OfficeRow>> OfficeDisplaySnapshotRows(const Context& ctx,
                                                                           const tenant::ID& pharmacy,
                                                                           time::Time at) = 0;
};

// The primary row with an unknown value and a blank payment attribute taken from the supplement, unless
// both carry shop ids that differ.
orders::OfficeRow supplementOfficeDisplay(const orders::OfficeRow& primary, const orders::OfficeRow& supplement);
// Each primary row in place, supplemented where its number is unique among both lists.
std::vector<orders::OfficeRow> joinOfficeSupplement(const std::vector<orders::OfficeRow>& primary,
                                                    const std::vector<orders::OfficeRow>& supplement);
// The unfiltered rows of an office reader: its snapshot rows when it offers them, else its office orders.
Result<std::vector<orders::OfficeRow>> officeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                          httpapi::OfficeOrderReader& reader, time::Time now);

// The stored snapshot's rows and display rows under the current connection.
using officePreviousDisplay =
    std::function<Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::OfficeRow>>>(const Context&,
                                                                                                    const tenant::ID&)>;

struct officeEnrichmentOptions {
  std::shared_ptr<httpapi::OfficeOrderReader> primary;
  std::shared_ptr<officeDisplaySnapshot> supplement;
  officeShopConfig config;  // may be empty: the mode is not checked
  bool includeRooms = false;
  std::optional<log::Logger> logger;
};

class enrichedOffice final : public httpapi::OfficeOrderReader,
                             public officeSnapshotReader,
                             public officeSnapshotWithDisplay {
 public:
  explicit enrichedOffice(officeEnrichmentOptions options);

  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OfficeFilter& filter, time::Time now) override;
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time now) override;
  Result<officeDisplayRead> OfficeSnapshotWithDisplay(const Context& ctx, const tenant::ID& pharmacy,
                                                      time::Time now) override;

  // The fallback of a failed supplement; set during wiring, before use.
  void setPrevious(officePreviousDisplay previous) { previous_ = std::move(previous); }

 private:
  Result<std::vector<orders::OfficeRow>> readSupplement(const Context& ctx, const tenant::ID& pharmacy, time::Time now);

  officeEnrichmentOptions opts_;
  log::Logger log_;
  officePreviousDisplay previous_;
};

// The dashboard transport of the setup connection as the enrichment's supplement.
std::shared_ptr<officeDisplaySnapshot> officeSupplementOf(std::shared_ptr<setupInterim> transport);
// The environment's dashboard transport of its one pharmacy as the enrichment's supplement.
std::shared_ptr<officeDisplaySnapshot> officeSupplementOf(std::shared_ptr<interim::Interim> transport);
// The supplement over whichever transport serves the seam; none for a seam without a dashboard transport.
std::shared_ptr<officeDisplaySnapshot> officeSupplementOf(const std::shared_ptr<dashboardInterim>& seam);

}  // namespace veltrano::app
