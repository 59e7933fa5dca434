// The patient labels of an order: one per package of each position, or one per position without
// packages, optionally for one position only. The application layer lays them out as label pages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/printing/orderread/orderread.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing::patient {

using orderread::kCodeOrderNotFound;
using orderread::kCodeRequired;
using orderread::kCodeTenantUnknown;
inline constexpr std::string_view kCodePositionUnknown = "document.label_position_unknown";
inline constexpr std::string_view kCodeProductMissing = "document.label_product_missing";
inline constexpr std::string_view kCodeAmountMissing = "document.label_amount_missing";

struct Request {
  weighing::OrderNumber Order;
  std::optional<int> Position;  // 0-based; none labels every position
};

struct Label {
  weighing::OrderNumber Order;
  weighing::Customer Customer;
  weighing::Kind Kind = weighing::Kind::kUnknown;  // of the position
  std::string ProductName;                         // trimmed
  std::string THC;                                 // as stated in the order
  std::string CBD;
  double Grams = 0;  // the package's mass, or the target of a position without packages
  int Package = 0;   // 1..Packages; 0 for a position without packages
  int Packages = 0;
};

// The refusal of the labels.
class Error final : public orderread::PositionError {
 public:
  using PositionError::PositionError;
  std::string Message() const override;
  std::string TypeName() const override { return "*patient.Error"; }
  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

class Service {
 public:
  explicit Service(std::shared_ptr<weighing::OrderSource> orders);

  // Every label, or an Error and none; errors of the order source other than an unknown order come back
  // unchanged.
  Result<std::vector<Label>> Labels(const Context& ctx, const tenant::ID& pharmacy, const Request& request) const;

 private:
  std::shared_ptr<weighing::OrderSource> orders_;
};

}  // namespace veltrano::printing::patient
