// The print of one document of a local print flow: its identity, its step calls and their answers.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "server/app/hardware/local_print_journal.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::app {

// The print identity of document index of the flow.
localPrintIdentity printFlowIdentity(const localPrintFlow& flow, std::size_t index, std::string_view documentDigest);

// A step call of the flow: action, flow id and index, every other field empty.
networkprinting::Call printFlowCall(std::string_view action, const localPrintFlow& flow, std::size_t index = 0);
// The local outcome as the wire carries it.
networkprinting::Result localPrintWireResult(const localPrintResult& r);
// The answer to "cancel" echoes the whole flow: id, actor, request digest, index 0, total and plans.
bool printFlowCancelled(const localPrintFlow& flow, const networkprinting::Answer& a);

}  // namespace veltrano::app
