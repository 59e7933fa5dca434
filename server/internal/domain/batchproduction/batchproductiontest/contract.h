// The contract every batch store keeps for the batch rules, as one suite of tests over a repository
// factory: the in-memory fake runs it here, the database store against PostgreSQL.
//
//   static const bool registered = (RegisterBatchContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/domain/batchproduction/batch.h"

namespace veltrano::batchproduction::batchproductiontest {

// Makes a repository for one test; nullptr skips the test.
using BatchFactory = std::function<std::shared_ptr<BatchRepository>()>;

// Registers the contract's tests as "<prefix>BatchContract.<case>". Call before the tests run. Every test
// uses pharmacies of its own, so one database serves them all.
void RegisterBatchContract(const std::string& prefix, const BatchFactory& factory);

}  // namespace veltrano::batchproduction::batchproductiontest
