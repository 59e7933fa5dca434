/*
 * Runs the in-memory repositories through the shared contract checks, so that tests built on them
 * meet the same storage behaviour; each factory call creates a new, empty repository.
 */
#include "server/internal/domain/shipping/shippingtest/memory.h"

#include <gtest/gtest.h>

#include "server/internal/domain/shipping/shippingtest/contract.h"

namespace veltrano::shipping::shippingtest {
namespace {

TEST(MemoryRepositories, KeepTheLabelContract) {
  CheckLabelRepository([] { return std::make_shared<MemoryLabels>(); }, tenant::MustParse("apo-1"));
}

TEST(MemoryRepositories, KeepTheRecoveryContract) {
  CheckRecoveryRepository([] { return std::make_shared<MemoryRecovery>(); }, tenant::MustParse("apo-1"));
}

}  // namespace
}  // namespace veltrano::shipping::shippingtest
