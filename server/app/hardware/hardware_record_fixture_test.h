// The largest print flow the sealed local-hardware record must hold, for its tests and its benchmark.
#pragma once

#include <string>

#include "base/json/record.h"
#include "server/app/hardware/local_print_journal.h"

namespace veltrano::app::testing {

// The largest flow the record must hold: 5100 plans and results with every text at its bound.
inline localPrintFlow longestFlow() {
  const std::string id = "00112233445566778899aabbccddeeff";
  networkprinting::Call begin;
  begin.Action = std::string(networkprinting::kActionBegin);
  begin.ID = id;
  begin.Kind = std::string(networkprinting::kKindSingle);
  localPrintFlow flow;
  flow.ID = id;
  flow.Actor = networkprinting::Actor{"apotheke-nord", "dev-1", "ws-1", "u-1", ""};
  flow.Begin = *json::Marshal(begin);
  flow.Digest = *networkprinting::DigestBegin(begin);
  begin.ID.clear();
  flow.Fingerprint = *networkprinting::DigestBegin(begin);
  const localPrintFlowResult worst = longestPrintFlowResult();
  flow.Plans.assign(kMaxLocalPrintPlans, worst.Plan);
  flow.Results.assign(kMaxLocalPrintPlans, worst);
  return flow;
}

}  // namespace veltrano::app::testing
