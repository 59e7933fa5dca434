// The contract every station repository keeps, as one suite of tests over a repository factory: the
// in-memory fake runs it here, the stored station table against PostgreSQL.
//
//   static const bool registered = (RegisterRepositoryContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations::stationstest {

// Makes a repository for one test; nullptr skips the test. When it also implements
// WorkstationRepository, the workstation binding is tested too.
using RepositoryFactory = std::function<std::shared_ptr<Repository>()>;

// Registers the contract's tests as "<prefix>StationRepositoryContract.<case>". Call before the tests
// run. Every test uses pharmacies of its own, so one database serves them all.
void RegisterRepositoryContract(const std::string& prefix, const RepositoryFactory& factory);

}  // namespace veltrano::stations::stationstest
