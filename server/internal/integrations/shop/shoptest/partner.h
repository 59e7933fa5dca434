// A partner client of one pharmacy talking to a stand-in, for the shop package's tests.
#pragma once

#include <memory>
#include <string>

#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/standin.h"

namespace veltrano::shoptest {

// Settings for a client of pharmacy at the stand-in's "/api/v1", whose clocks stand at now.
inline shop::PartnerSettings StandInSettings(const StandIn& standin, const tenant::ID& pharmacy, time::Time now) {
  shop::PartnerSettings s;
  s.Pharmacy = pharmacy;
  s.Base = standin.Origin() + "/api/v1";
  s.Key = "k";
  s.Now = [now] { return now; };
  s.RefreshClock = [now] { return now; };
  s.HTTP = standin.Client();
  return s;
}

// A success answer carrying data as its "data" member.
inline Answer DataAnswer(const std::string& data) { return Answer{200, R"({"data":)" + data + "}", {}}; }

}  // namespace veltrano::shoptest
