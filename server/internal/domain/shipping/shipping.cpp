#include "server/internal/domain/shipping/shipping.h"

namespace veltrano::shipping {

std::string String(Carrier c) {
  switch (c) {
    case Carrier::kDHL: return "dhl";
    case Carrier::kDHLExpress: return "dhl_express";
    case Carrier::kOther: return "sonstige";
    default: return "unbekannt";
  }
}

std::string Error::Message() const {
  std::string out = "shipping: " + Code;
  if (!Order.empty()) out += Sprintf(" (order %q)", Order);
  if (Cause) out += ": " + Cause.Text();
  return out;
}

std::vector<veltrano::Error> Error::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

}  // namespace veltrano::shipping
