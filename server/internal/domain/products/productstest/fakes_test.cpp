/*
 * Runs the repository contract against the in-memory store, registered during static
 * initialisation and with a new store for each test.
 */
#include "server/internal/domain/products/productstest/fakes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/products/productstest/contract.h"

namespace veltrano::products::productstest {
namespace {

const bool kRegistered =
    (RegisterProductTypeContract("Memory", [] { return std::make_shared<FakeProductTypeRepository>(); }), true);

}  // namespace
}  // namespace veltrano::products::productstest
