/*
 * Translates the shop mode and the provider word into one common kind, then judges the two kinds
 * as a pair, so the rule itself knows neither modes nor provider words.
 */
#include "server/internal/integrations/sources/sources.h"

namespace veltrano::sources {
namespace {

enum class kind { none, off, fabricated, live };

kind shopKind(shop::Mode m) {
  switch (m) {
    case shop::Mode::kOff: return kind::off;
    case shop::Mode::kSimulated: return kind::fabricated;
    case shop::Mode::kPartnerAPI: return kind::live;
    case shop::Mode::kNone: break;
  }
  return kind::none;
}

// Matching is exact and case-sensitive: "Simulator" or an empty word becomes none, which Check
// refuses.
kind prescriptionKind(const std::string& provider) {
  if (provider == "off") return kind::off;
  if (provider == "simulator") return kind::fabricated;
  if (provider == "zerediva-interim") return kind::live;
  return kind::none;
}

}  // namespace

Error Selection::Check() const {
  const kind s = shopKind(Shop);
  const kind p = prescriptionKind(Prescriptions);
  auto refuse = [&](const Error& why) {
    return errors::Errorf("%w: shop %q, prescriptions %q", why, shop::String(Shop), Prescriptions);
  };
  // Decided first, so none beside live reports the missing source. A side that is off passes
  // beside fabricated or live.
  if (s == kind::none || p == kind::none) return refuse(kErrNoSource);
  if ((s == kind::fabricated && p == kind::live) || (s == kind::live && p == kind::fabricated)) {
    return refuse(kErrFabricatedBesideLive);
  }
  return Error();
}

}  // namespace veltrano::sources
