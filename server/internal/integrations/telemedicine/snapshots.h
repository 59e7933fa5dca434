// Where the telemedicine connector keeps its dashboard crawls between runs, per source.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::telemedicine {

// A loaded copy: its rows and fetch time, or Stored false when there is none.
template <class Row>
struct RowSnapshot {
  std::vector<Row> Rows;
  time::Time FetchedAt;
  bool Stored = false;
};

class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;

  virtual Result<RowSnapshot<prescriptions::Prescription>> LoadPrescriptions(const Context& ctx,
                                                                             const tenant::ID& tenant,
                                                                             const sourceid::Digest& source) const = 0;
  [[nodiscard]] virtual Error ReplacePrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                   const sourceid::Digest& source,
                                                   const std::vector<prescriptions::Prescription>& rows,
                                                   time::Time fetched) const = 0;
  [[nodiscard]] virtual Error DeletePrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                  const sourceid::Digest& source) const = 0;

  virtual Result<RowSnapshot<prescriptions::CatalogProduct>> LoadCatalogue(const Context& ctx, const tenant::ID& tenant,
                                                                           const sourceid::Digest& source) const = 0;
  [[nodiscard]] virtual Error ReplaceCatalogue(const Context& ctx, const tenant::ID& tenant,
                                               const sourceid::Digest& source,
                                               const std::vector<prescriptions::CatalogProduct>& rows,
                                               time::Time fetched) const = 0;
  [[nodiscard]] virtual Error DeleteCatalogue(const Context& ctx, const tenant::ID& tenant,
                                              const sourceid::Digest& source) const = 0;
};

}  // namespace veltrano::telemedicine
