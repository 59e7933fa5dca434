// The order behind a blank form or a patient label, read and checked alike for both documents: the
// pharmacy, the number, then the order source, with an unknown order answered by the document's own
// error.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing::orderread {

inline constexpr std::string_view kCodeRequired = "validation.required";
inline constexpr std::string_view kCodeOrderNotFound = "order.not_found";
inline constexpr std::string_view kCodeTenantUnknown = "tenant.unknown";

// The fields of both documents' errors: callers act on Code, Line (the 1-based position in the whole
// order, 0 for the order itself) and Max (the limit concerned, 0 for none); the texts are for logs.
class PositionError : public ErrorNode {
 public:
  std::string Code;
  int Line = 0;
  int Max = 0;

  explicit PositionError(std::string_view code, int line = 0, int max = 0) : Code(code), Line(line), Max(max) {}
};

// E is the document package's error, made from a code. Errors of the source other than an unknown
// order come back unchanged.
template <class E>
Result<weighing::Order> Read(weighing::OrderSource& source, const Context& ctx, const tenant::ID& pharmacy,
                             const weighing::OrderNumber& number) {
  if (pharmacy.IsZero() || pharmacy.Validate()) return Fail(E(kCodeTenantUnknown));
  if (number.IsZero()) return Fail(E(kCodeRequired));
  auto order = source.Order(ctx, pharmacy, number);
  if (!order && errors::Is(order.error(), weighing::kErrOrderUnknown)) return Fail(E(kCodeOrderNotFound));
  return order;
}

}  // namespace veltrano::printing::orderread
