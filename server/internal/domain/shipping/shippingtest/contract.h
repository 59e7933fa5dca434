// Behaviour every label and recovery repository must show, as GoogleTest checks. Each call takes a
// factory for an empty repository and the pharmacy to use.
#pragma once

#include <functional>
#include <memory>

#include "server/internal/domain/shipping/coordinator.h"

namespace veltrano::shipping::shippingtest {

using LabelRepositoryFactory = std::function<std::shared_ptr<LabelRepository>()>;
using RecoveryRepositoryFactory = std::function<std::shared_ptr<RecoveryRepository>()>;

void CheckLabelRepository(const LabelRepositoryFactory& make, const tenant::ID& tenant);
void CheckRecoveryRepository(const RecoveryRepositoryFactory& make, const tenant::ID& tenant);

}  // namespace veltrano::shipping::shippingtest
