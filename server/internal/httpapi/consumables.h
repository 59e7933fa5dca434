// The consumables area of the API: the pharmacy's packaging consumables with their cost per customer.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "server/internal/domain/consumables/consumables.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// The API error for an error of the consumables service: API errors pass unchanged, the service's own
// refusals take their code, anything else is "internal.error" with the error as cause.
Error consumablesFault(const Error& err);

// The domain's consumables service as the area's service.
class consumablesDomain final : public ConsumablesService {
 public:
  explicit consumablesDomain(std::shared_ptr<const consumables::Service> service) : service_(std::move(service)) {}

  Result<std::vector<consumables::Consumable>> All(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<consumables::Summary> Summary(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<consumables::Consumable> Create(const Context& ctx, const tenant::ID& pharmacy,
                                         const consumables::Input& input) override;
  Result<consumables::Consumable> Update(const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                                         const consumables::Patch& patch) override;
  veltrano::Error Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) override;

 private:
  std::shared_ptr<const consumables::Service> service_;
};

}  // namespace veltrano::httpapi
