// The contract every product-type store keeps for the service, as one suite of tests over a repository
// factory: the in-memory fake runs it here, the database store against PostgreSQL.
//
//   static const bool registered = (RegisterProductTypeContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/domain/products/service.h"

namespace veltrano::products::productstest {

// Makes a repository for one test; nullptr skips the test.
using ProductTypeFactory = std::function<std::shared_ptr<ProductTypeRepository>()>;

// Registers the contract's tests as "<prefix>ProductTypeContract.<case>". Call before the tests run.
// Every test uses pharmacies of its own, so one database serves them all.
void RegisterProductTypeContract(const std::string& prefix, const ProductTypeFactory& factory);

// A product type with every member set, released when a signature is given.
ProductType SampleType(std::string_view key, std::int64_t sequence, bool released);

}  // namespace veltrano::products::productstest
