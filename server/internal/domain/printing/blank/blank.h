// The lines of an order's blank working form: one line per position with product, target mass, kind
// and package masses. The application layer renders them as the blank protocol document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/printing/orderread/orderread.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing::blank {

using orderread::kCodeOrderNotFound;
using orderread::kCodeRequired;
using orderread::kCodeTenantUnknown;
inline constexpr std::string_view kCodeOutOfRange = "validation.out_of_range";

// A working form has room for this many positions.
inline constexpr int kMaxPositions = 8;

struct Request {
  weighing::OrderNumber Order;
};

struct Line {
  std::string Name;  // trimmed
  double Grams = 0;  // the target
  weighing::Kind Kind = weighing::Kind::kUnknown;
  std::vector<double> Packages;  // grams, in the position's order
};

struct Form {
  weighing::OrderNumber Order;
  weighing::Customer Customer;
  weighing::Kind Kind = weighing::Kind::kUnknown;  // of the first position
  std::vector<blank::Line> Lines;
};

// The refusal of a form.
class Error final : public orderread::PositionError {
 public:
  using PositionError::PositionError;
  std::string Message() const override;
  std::string TypeName() const override { return "*blank.Error"; }
  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

class Service {
 public:
  explicit Service(std::shared_ptr<weighing::OrderSource> orders);

  // The form of the order, or an Error; errors of the order source other than an unknown order come
  // back unchanged.
  Result<blank::Form> Form(const Context& ctx, const tenant::ID& pharmacy, const Request& request) const;

 private:
  std::shared_ptr<weighing::OrderSource> orders_;
};

}  // namespace veltrano::printing::blank
