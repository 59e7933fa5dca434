// The contract every job store keeps for the partner write queue, as one suite of tests over a store
// factory: the in-memory store runs it here, the store's own repository runs it against PostgreSQL.
//
//   static const bool registered = (RegisterStoreContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "server/internal/domain/zeredivawrites/service.h"

namespace veltrano::zeredivawrites::zeredivawritestest {

// Makes a store for one test; nullptr skips the test (a factory that must not skip fails the test itself).
using StoreFactory = std::function<std::shared_ptr<Store>()>;

// Registers the contract's tests as "<prefix>StoreContract.<case>". Call before the tests run (from a
// static initialiser or main). Every test uses pharmacies of its own, so one database serves them all.
void RegisterStoreContract(const std::string& prefix, const StoreFactory& factory);

}  // namespace veltrano::zeredivawrites::zeredivawritestest

namespace veltrano::zeredivawrites {
// Jobs in test failures: the stored JSON form, the revision and the update time.
void PrintTo(const Job& job, std::ostream* os);
}  // namespace veltrano::zeredivawrites
