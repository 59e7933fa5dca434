// The contracts every batch store keeps for the batch rules and the fulfilment ledger, as suites of tests
// over a repository factory: the in-memory fake runs it here, the database store against PostgreSQL.
//
//   static const bool registered = (RegisterBatchContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/fulfilment.h"

namespace veltrano::batchproduction::batchproductiontest {

// Makes a repository for one test; nullptr skips the test.
using BatchFactory = std::function<std::shared_ptr<BatchRepository>()>;

// Registers the contract's tests as "<prefix>BatchContract.<case>". Call before the tests run. Every test
// uses pharmacies of its own, so one database serves them all.
void RegisterBatchContract(const std::string& prefix, const BatchFactory& factory);

// A fulfilment store under test, with the way to put a batch into the store it books from.
struct FulfilmentStore {
  std::shared_ptr<FulfilmentRepository> Repository;
  std::function<veltrano::Error(const tenant::ID&, const Batch&)> Put;
};

// Makes a store for one test; an empty Repository skips the test.
using FulfilmentFactory = std::function<FulfilmentStore()>;

// Registers the ledger store's contract as "<prefix>FulfilmentContract.<case>".
void RegisterFulfilmentContract(const std::string& prefix, const FulfilmentFactory& factory);

}  // namespace veltrano::batchproduction::batchproductiontest
