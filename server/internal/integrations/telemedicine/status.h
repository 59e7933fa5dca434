// Prescription status writes: the error that marks a write the dashboard certainly did not apply.
// Package-internal.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::telemedicine {

inline const Error kErrStatusAwaitsReconciliation =
    errors::New("telemedicine: prescription status awaits reconciliation");

// The write was never made or the dashboard refused it; its text is the cause's.
class notSentError final : public ErrorNode, public shop::ShipmentNotSentMark {
 public:
  explicit notSentError(Error cause) : cause(std::move(cause)) {}
  std::string Message() const override { return cause.Text(); }
  std::string TypeName() const override { return "*telemedicine.notSentError"; }
  std::vector<Error> Causes() const override { return {cause}; }
  bool ShipmentNotSent() const override { return true; }

  Error cause;
};

Error notSent(Error cause);

// The values both write routes send.
struct statusWriteValues {
  std::string status, id;
  bool toCustomer = false, bccPharmacy = false;
  std::string subject, text;
};
// True for the answers after which the dashboard certainly did not apply a write.
bool writeRefused(const Error& err);

}  // namespace veltrano::telemedicine
