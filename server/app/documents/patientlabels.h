// Patient labels: one label per package of an order, or of one of its positions, with the patient's
// (corrected) name, the product and its contents, the dates, the package marking and the order barcode.
// Labels may be printed again for an order in any status, any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/sources.h"
#include "server/app/labels/labels.h"
#include "server/app/printing/renderer.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/domain/printing/patient/patient.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kDefaultPackageMarking = "Packung {{ package }}/{{ packages }}";

using labelClock = std::function<time::Time()>;
using packageMarkingReader = std::function<Result<std::string>(const Context& ctx, const tenant::ID& pharmacy)>;

struct patientLabelPages {
  std::string Order;
  std::vector<documents::label::PatientLabel> Labels;
  time::Time ProducedAt;  // in the labels' zone
};

// Holds no mutable state; logo, loc, switches, layouts, products and marking may be absent.
class patientLabels final : public patientLabelSource {
 public:
  std::shared_ptr<const printing::patient::Service> labels;
  std::shared_ptr<const letterheadSource> letterhead;
  std::shared_ptr<labelLogoSource> logo;
  labelClock now;
  std::optional<time::Zone> loc;
  documentSwitches switches;
  std::shared_ptr<const labelLayouts> layouts;
  std::shared_ptr<const productTypeSource> products;
  packageMarkingReader marking;

  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                      std::optional<std::int64_t> position, time::Time producedAt,
                                      const shelflife::Period& shelfLife) override;
  Result<patientLabelPages> pages(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                  std::optional<std::int64_t> position, time::Time producedAt,
                                  const shelflife::Period& shelfLife) const;
};

// None without an order source, a letterhead source or a clock.
std::shared_ptr<patientLabels> newPatientLabels(std::shared_ptr<weighing::OrderSource> orders,
                                                std::shared_ptr<const letterheadSource> letterhead,
                                                std::shared_ptr<labelLogoSource> logo, labelClock now,
                                                std::optional<time::Zone> loc, documentSwitches switches,
                                                std::shared_ptr<const labelLayouts> layouts,
                                                std::shared_ptr<const productTypeSource> products,
                                                packageMarkingReader marking);

// "etikett-" and the number, with "-position-" and the position counted from 1 for one position.
std::string patientLabelFileName(std::string_view order, std::optional<std::int64_t> position);

// The check of the label order sources: every order may be labelled, in any status.
Error allowLabelReprint(const Context& ctx, const tenant::ID& pharmacy, const weighing::Order& order);

// A refusal of the label service as a printing error of type 1 with its code and Max; others unchanged.
Error patientFault(const Error& err);

}  // namespace veltrano::app
