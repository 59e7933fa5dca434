/*
 * Adapts the shared lease registry to this package's Lease interface, so the services depend only
 * on that interface and get their instance from LeaseOf.
 */
#include "base/panic.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/lease/lease.h"

namespace veltrano::prescriptions {
namespace {

class registryLease final : public Lease {
 public:
  explicit registryLease(std::shared_ptr<const lease::Leases> leases) : leases_(std::move(leases)) {}

  std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                      const Work& work) override {
    return leases_->RunExclusive(ctx, tenant, name, work);
  }

 private:
  std::shared_ptr<const lease::Leases> leases_;
};

}  // namespace

std::shared_ptr<Lease> LeaseOf(std::shared_ptr<const lease::Leases> leases) {
  // Refused at construction, because RunExclusive dereferences leases_ without a check.
  if (!leases) throw Panic("prescriptions: the lease runner is missing");
  return std::make_shared<registryLease>(std::move(leases));
}

}  // namespace veltrano::prescriptions
