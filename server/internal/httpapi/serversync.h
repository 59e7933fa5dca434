// The sync status the server window polls: whether the server is bound, the partner data's freshness
// and that of further sources.
#pragma once

#include <optional>
#include <vector>

#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/httpapi/analytics.h"

namespace veltrano::httpapi {

struct ServerSyncStatus {
  // Freshness of further data sources beside the partner snapshot.
  std::vector<analyticsFreshnessPartView> AdditionalSources;
  // The server is bound to a pharmacy.
  bool Bound = false;
  // The partner data's freshness; none without partner data.
  std::optional<analyticsFreshnessView> Snapshot;

  // A copy whose further sources are the parts computed for the named inputs at now, in input order.
  ServerSyncStatus WithAdditionalSources(const std::vector<analytics::NamedFreshnessInput>& sources,
                                         time::Time now) const;

  static void JsonFields(json::Fields<ServerSyncStatus>& f);
};

}  // namespace veltrano::httpapi
