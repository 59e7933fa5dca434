// Filed filling protocols: the flower protocol and the extract compounding protocol of a weighed order,
// the kinds and ways of use of its positions, and the batch numbers its filed protocol names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/sources.h"
#include "server/app/documents/wayofuse.h"
#include "server/internal/documents/extract/extract.h"
#include "server/internal/documents/protocol/protocol.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::app {

struct positionRoute {
  std::string Route;  // "peroral" or "inhalativ"
  bool Herbal = false;
};

positionRoute positionUse(const Context& ctx, std::string_view name, weighing::Kind kind,
                          const std::optional<extractRoutes>& routes);

// True at the first position that counts as an extract; a missing kind counts as unknown.
bool holdsAnExtract(const Context& ctx, const std::vector<std::string>& names, const std::vector<weighing::Kind>& kinds,
                    const std::optional<extractRoutes>& routes);

// One product name and fill amount for the run, from its positions.
void describePositions(documents::extract::Run& run);

// The use-by time of a filed extract protocol; zero when neither a production time nor a filing time
// is known.
time::Time extractUseBy(time::Time producedAt, const shelflife::Period& shelfLife, const time::Zone& zone,
                        const weighing::Record& record);

documents::extract::Run filedExtractRunOf(const Context& ctx, const std::vector<weighing::Kind>& kinds,
                                          const std::optional<extractRoutes>& routes, time::Time useBy,
                                          const weighing::Record& record, const time::Zone& zone);

documents::extract::Run blankExtractRunOf(const Context& ctx, const std::optional<extractRoutes>& routes,
                                          const printing::blank::Form& form);

// The generator options of an order's extract protocol; a blank form names no pharmacist.
documents::extract::Options extractOrderOptionsOf(const repository::settings::Letterhead& letterhead,
                                                  const repository::settings::ProtocolDetails* details,
                                                  const protocoltemplates::Templates& templates, bool demo,
                                                  const time::Zone& zone);

// The flower protocol record of a (name-corrected) weighing record.
documents::protocol::Record filedRecordOf(const weighing::Record& record, const time::Zone& zone);

documents::protocol::Options filedOptionsOf(const repository::settings::Letterhead& letterhead,
                                            const repository::settings::ProtocolDetails& details,
                                            const protocoltemplates::Templates& templates, bool demo,
                                            const time::Zone& zone, const shelflife::Period& shelfLife);

// The protocol's latest record for an order.
class filedProtocolSource {
 public:
  virtual ~filedProtocolSource() = default;
  virtual Result<weighing::Record> Latest(const Context& ctx, const tenant::ID& pharmacy,
                                          const weighing::OrderNumber& number) = 0;
};

// The weighing protocol repository as the filed protocols read it.
class journalProtocols final : public filedProtocolSource {
 public:
  explicit journalProtocols(std::shared_ptr<weighing::ProtocolRepository> repository)
      : repository_(std::move(repository)) {}
  Result<weighing::Record> Latest(const Context& ctx, const tenant::ID& pharmacy,
                                  const weighing::OrderNumber& number) override {
    return repository_->Latest(ctx, pharmacy, number);
  }

 private:
  std::shared_ptr<weighing::ProtocolRepository> repository_;
};

// The names to print for an order: (first, last) after the pharmacy's correction.
using customerCorrection = std::function<Result<std::pair<std::string, std::string>>(
    const Context& ctx, const patientNameSource* names, const tenant::ID& pharmacy, std::string_view order,
    std::string_view first, std::string_view last)>;

// The two generators, replaceable so that a test sees what they are handed.
struct protocolGenerators {
  std::function<std::string(const documents::protocol::Record&, const documents::protocol::Options&)> Flower =
      documents::protocol::Generate;
  std::function<std::string(const documents::extract::Run&, const documents::extract::Options&)> Extract =
      documents::extract::ProductionProtocol;
};

struct filedDocument {
  std::string Name;
  std::string Format;
  std::string PDF;
};

class filedProtocols {
 public:
  std::shared_ptr<filedProtocolSource> records;
  std::shared_ptr<letterheadSource> letterhead;
  std::shared_ptr<protocolDetailsSource> details;
  std::shared_ptr<templateSource> templates;
  std::shared_ptr<productTypeSource> products;
  std::shared_ptr<weighing::OrderSource> orders;
  installationKind demo;
  std::shared_ptr<patientNameSource> names;
  // Applies names; unset leaves the record's names.
  customerCorrection correct;
  std::optional<time::Zone> loc;
  protocolGenerators generators;

  Result<filedDocument> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                 time::Time producedAt, const shelflife::Period& shelfLife) const;

  // Empty texts with Boveda shown when there are no details or they cannot be read (logged).
  repository::settings::ProtocolDetails protocolDetails(const Context& ctx, const tenant::ID& pharmacy) const;
  std::vector<weighing::Kind> positionKinds(const Context& ctx, const tenant::ID& pharmacy,
                                            const weighing::Record& record) const;
  weighing::Record withOrderPositions(const Context& ctx, const tenant::ID& pharmacy, weighing::Record record,
                                      const std::optional<extractRoutes>& routes) const;
};

// The batch numbers that orders' filed protocols name.
class filedFillings final : public batchproduction::FillingRecords {
 public:
  explicit filedFillings(std::shared_ptr<filedProtocolSource> protocols) : protocols_(std::move(protocols)) {}
  Result<std::map<std::string, std::vector<std::string>>> FilledBatches(
      const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& orderNumbers) override;

 private:
  std::shared_ptr<filedProtocolSource> protocols_;
};

}  // namespace veltrano::app
