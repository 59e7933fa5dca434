// Three collaborators of the print service: the print log over the print-log repository, the stations'
// print profiles, and the check that an order number belongs to a known partner order.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/repository/printing/log.h"

namespace veltrano::app {

class printLog final : public printing::Log, public printing::OriginalLabelBasisReader {
 public:
  explicit printLog(std::shared_ptr<repository::printing::Repository> repo) : repo_(std::move(repo)) {}

  Result<printing::Record> Get(const Context& ctx, const tenant::ID& pharmacy, const std::string& id) override;
  Result<printing::LogPage> List(const Context& ctx, const tenant::ID& pharmacy,
                                 const printing::LogQuery& query) override;
  [[nodiscard]] Error Record(const Context& ctx, const tenant::ID& pharmacy, const printing::LogEntry& entry,
                             time::Time at) override;
  Result<printing::LabelBasis> OriginalLabelBasis(const Context& ctx, const tenant::ID& pharmacy,
                                                  const std::string& order) override;

 private:
  std::shared_ptr<repository::printing::Repository> repo_;
};

// A stored entry as the domain reads it; an unknown document type name reads as type 0.
printing::Record recordOf(const repository::printing::Entry& e);

class printProfiles final : public printing::Profiles {
 public:
  explicit printProfiles(std::shared_ptr<stations::PrintProfiles> profiles) : profiles_(std::move(profiles)) {}
  Result<stations::PrintProfile> PrintProfile(const Context& ctx, const tenant::ID& pharmacy,
                                              const stations::StationID& station) override;

 private:
  std::shared_ptr<stations::PrintProfiles> profiles_;
};

class batchOrders final : public printing::Orders {
 public:
  explicit batchOrders(std::shared_ptr<orders::Reader> src) : src_(std::move(src)) {}
  Result<printing::BatchOrder> BatchOrder(const Context& ctx, const tenant::ID& pharmacy,
                                          const std::string& order) override;

 private:
  std::shared_ptr<orders::Reader> src_;
};

}  // namespace veltrano::app
