// Blank working forms of the filling protocol, printed before an order is weighed, and the specimen
// documents under the pharmacy's own letterhead, wording and shelf lives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/filed.h"
#include "server/app/documents/sources.h"
#include "server/internal/documents/protocol/protocol.h"
#include "server/internal/documents/specimen/specimen.h"
#include "server/internal/domain/printing/blank/blank.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::app {

using nowFunc = std::function<time::Time()>;
using shelfLifeReader = std::function<Result<shelflife::Period>(const Context&, const tenant::ID&)>;

// What the print-service wiring hands to the document sources built here; every entry may be unset.
struct sourceParts {
  std::shared_ptr<letterheadSource> letterhead;
  std::shared_ptr<templateSource> templates;
  std::shared_ptr<productTypeSource> products;
  installationKind demo;
  nowFunc now;
  std::optional<time::Zone> loc;
  shelfLifeReader labelShelfLife;
  shelfLifeReader defekturShelfLife;
};

// The clock's time in zone with whole seconds and offset; "" without a clock.
std::string printedAt(const nowFunc& now, const time::Zone& zone);

// The flower protocol record of a blank working form.
documents::protocol::Record blankRecordOf(const printing::blank::Form& form, std::string_view printed);

documents::protocol::Options blankOptionsOf(const repository::settings::Letterhead& letterhead,
                                            const protocoltemplates::Templates& templates, bool demo,
                                            const std::optional<time::Zone>& loc);

// A refusal of the blank service as the printing error of a protocol; other errors unchanged.
Error blankFault(const Error& err);

class blankProtocols {
 public:
  std::shared_ptr<printing::blank::Service> forms;
  std::shared_ptr<letterheadSource> letterhead;
  installationKind demo;
  std::shared_ptr<templateSource> templates;
  std::shared_ptr<productTypeSource> products;
  nowFunc now;
  std::optional<time::Zone> loc;
  protocolGenerators generators;

  Result<filedDocument> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;
};

// None without an order source or a letterhead source.
std::shared_ptr<blankProtocols> blankFormsOf(std::shared_ptr<weighing::OrderSource> orders, const sourceParts& parts);

using specimenRenderer =
    std::function<Result<std::string>(documents::specimen::Kind, const documents::specimen::Options&)>;

class specimenDocuments final : public printing::Specimens {
 public:
  std::shared_ptr<letterheadSource> letterhead;
  std::shared_ptr<templateSource> templates;
  nowFunc now;
  std::optional<time::Zone> loc;
  shelfLifeReader labelShelfLife;
  shelfLifeReader defekturShelfLife;
  specimenRenderer render = documents::specimen::Render;

  Result<printing::Document> Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& name) override;

  protocoltemplates::Templates wording(const Context& ctx, const tenant::ID& pharmacy) const;
  // The period read, else fallback (a failing read is logged).
  shelflife::Period period(const Context& ctx, const tenant::ID& pharmacy, const shelfLifeReader& read,
                           const shelflife::Period& fallback) const;
};

// None without a letterhead source or a clock.
std::shared_ptr<specimenDocuments> specimensOf(const sourceParts& parts);

}  // namespace veltrano::app
