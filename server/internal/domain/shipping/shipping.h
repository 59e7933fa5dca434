// The shipping domain's error and carriers, as the fault mappers of the HTTP layer need them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace veltrano::shipping {

enum class Carrier : std::uint8_t {
  kNone = 0,
  kDHL = 1,
  kDHLExpress = 2,
  kOther = 3,
  kUnknown = 4,
};

// "dhl", "dhl_express", "sonstige"; "unbekannt" for every other value.
std::string String(Carrier c);

// A failure of the shipping domain; Code is a registered fault code beginning "shipping.".
class Error final : public ErrorNode {
 public:
  std::string Code;
  std::string Order;
  std::string Tracking;
  shipping::Carrier Carrier = shipping::Carrier::kNone;
  std::vector<std::string> Missing;
  veltrano::Error Cause;

  Error() = default;
  explicit Error(std::string code) : Code(std::move(code)) {}

  // An error holding a copy of this record.
  veltrano::Error ToError() const { return MakeError<Error>(*this); }

  // "shipping: <code>", the order when known, then ": <cause>" when there is one.
  std::string Message() const override;
  std::string TypeName() const override { return "*shipping.Error"; }
  std::vector<veltrano::Error> Causes() const override;
};

}  // namespace veltrano::shipping
