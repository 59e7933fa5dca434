// The contract every protocol repository keeps for the weighing service, as one suite of tests over a
// repository factory: the in-memory fake runs it here, the journal-backed repository against PostgreSQL.
//
//   static const bool registered = (RegisterProtocolContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing::weighingtest {

// Makes a repository for one test; nullptr skips the test.
using ProtocolFactory = std::function<std::shared_ptr<ProtocolRepository>()>;

// Registers the contract's tests as "<prefix>ProtocolContract.<case>". Call before the tests run. Every
// test uses pharmacies of its own, so one database serves them all.
void RegisterProtocolContract(const std::string& prefix, const ProtocolFactory& factory);
// Registers the capture-receipt contract as "<prefix>CaptureContract.<case>" over repositories that are
// also capture repositories; run it beside the protocol contract.
void RegisterCaptureContract(const std::string& prefix, const ProtocolFactory& factory);

// Empty when a and b hold the same values (a release's referenced account, drawing and certificate by
// presence only); otherwise the first member that differs.
std::string RecordDifference(const Record& a, const Record& b);

}  // namespace veltrano::weighing::weighingtest
