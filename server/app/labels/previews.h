// The label designer's previews: the recent orders and batches a design can be shown with, the values a
// label of a kind shows for one of them, and the drawing of a layout filled with those values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/patientlabels.h"
#include "server/app/documents/sources.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/labellayout/labellayout.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"

namespace veltrano::app {

inline constexpr std::size_t kPreviewRecords = 30;
inline constexpr std::string_view kPreviewOrdersUnlisted =
    "app: the label designer could not list orders; it shows its samples";

// The batches as the previews read them.
class previewBatches {
 public:
  virtual ~previewBatches() = default;
  virtual Result<std::vector<batchproduction::Batch>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // Nothing when the batch is not stored.
  virtual Result<std::optional<batchproduction::Batch>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                                            const batchproduction::Nr& nr) = 0;
};

using storedLogoReader =
    std::function<Result<std::optional<repository::settings::Logo>>(const Context& ctx, const tenant::ID& pharmacy)>;

// Keeps no state of its own; every member but now may be absent.
class labelPreviews final : public plugin::LabelPreviewService {
 public:
  std::shared_ptr<httpapi::OfficeOrderReader> office;
  std::shared_ptr<const patientLabels> labels;
  std::shared_ptr<previewBatches> batches;
  std::shared_ptr<const letterheadSource> letterhead;
  storedLogoReader logos;
  std::shared_ptr<labelLogoSource> logo;
  std::optional<time::Zone> loc;
  std::function<Result<shelflife::Period>(const Context& ctx, const tenant::ID& pharmacy)> shelfLife;
  std::function<time::Time()> now;

  Result<std::vector<plugin::LabelRecord>> Records(const Context& ctx, const tenant::ID& pharmacy,
                                                   const labellayout::Kind& kind) override;
  Result<plugin::LabelContent> Content(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Kind& kind,
                                       std::string_view record) override;
  Result<std::string> Draw(const Context& ctx, const tenant::ID& pharmacy, std::string_view record,
                           const labellayout::Layout& layout) override;

  // What a label of the kind shows for the record; an empty record gives the kind's samples.
  Result<documents::label::Values> values(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Kind& kind,
                                          std::string_view record) const;
};

// The office rows whose details were read, newest first (equal times keep their order), at most n.
std::vector<orders::OfficeRow> latestOrders(std::vector<orders::OfficeRow> rows, std::size_t n);

// "number · name", or the number alone when the trimmed name is empty.
std::string captionOf(std::string_view number, std::string_view name);

// No error or a print fault (a refused or unknown order) is "resource.not_found"; outages pass.
Error notFoundUnlessOutage(const Error& err);

// "data:<type>;base64,<body>".
std::string dataURLOf(const repository::settings::Logo& logo);

// What the previews take of the opened integrations: the shop's local weighing orders that admit label
// reprints (absent without local order details) and the package-split wrapper of the partner orders.
struct previewIntegrations {
  std::shared_ptr<weighing::OrderSource> localOrders;
  std::function<std::shared_ptr<weighing::OrderSource>(std::shared_ptr<weighing::OrderSource> inner)> packageSplits;
};

// A missing store stops with "settings: nil store"; none without a clock.
std::shared_ptr<labelPreviews> labelPreviewsOf(std::shared_ptr<store::Store> store,
                                               const previewIntegrations* integrations,
                                               std::shared_ptr<httpapi::OfficeOrderReader> office,
                                               std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone);

}  // namespace veltrano::app
