/*
 * Registers the store contract for the in-memory store during static initialisation, before gtest
 * runs any test.
 */
#include "server/internal/domain/settings/settingstest/settingstest.h"

#include <gtest/gtest.h>

namespace veltrano::settings::settingstest {
namespace {

const bool kRegistered = (RegisterStoreContract("Memory", [] { return std::make_shared<MemoryStore>(); }), true);

}  // namespace
}  // namespace veltrano::settings::settingstest
