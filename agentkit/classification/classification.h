// Decides for one error-level log record whether its failure stays local (only logged) or becomes a crash
// report: environment failures, customer-action codes, a data refresh cut short by cancellation and
// joined errors whose every branch is expected stay local. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::sentry {

inline constexpr std::string_view kCustomerAction = "customer-action";
inline constexpr std::string_view kProductFault = "product-fault";

// An error kind that can be converted to a code carrier it holds (rather than being one itself). The
// carrier must live as long as the node; nullptr when the conversion does not apply.
class FailureCoderConverter {
 public:
  virtual ~FailureCoderConverter() = default;
  virtual const FailureCoder* AsFailureCoder() const = 0;
};

// "customer-action" for the codes of failures that staff or the customer must resolve (printer out of
// paper, partner key refused, ...); "product-fault" for every other code, the empty one included.
std::string_view ClassifyFailure(std::string_view code);

// True when the failure of a record with this code and error stays local. Never throws: a fault raised
// by the error's own methods means the failure is reported.
bool StaysLocal(std::string_view code, const Error& err);

// True when code is "data.refresh_incomplete" and err consists only of cancellations and deadline
// expiries.
bool IncompleteByDesign(std::string_view code, const Error& err);

}  // namespace veltrano::sentry
