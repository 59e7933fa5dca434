// Carrier labels per order, the claims and retained labels that protect a purchase, and the operator
// tally, in encrypted collections of the document store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/shippinglabels/shippinglabels.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::shipping {

namespace domain = veltrano::shipping;

class Labels final : public domain::LabelRepository,
                     public domain::RetentionLabelRepository,
                     public shippinglabels::ShippingLabelRecords {
 public:
  explicit Labels(std::shared_ptr<store::Store> store);

  // Revision 0: this read does not report the store version.
  Result<std::optional<domain::Label>> Label(const Context& ctx, const tenant::ID& tenant,
                                             const std::string& order) override;
  Error Store(const Context& ctx, const tenant::ID& tenant, const domain::Label& label) override;
  Error Delete(const Context& ctx, const tenant::ID& tenant, const std::string& order) override;
  // Ordered by order key, each with its store version as Revision.
  Result<std::vector<domain::Label>> List(const Context& ctx, const tenant::ID& tenant) override;
  Error StoreIfUnchanged(const Context& ctx, const tenant::ID& tenant, const domain::Label& label,
                         std::int64_t revision) override;
  Error DeleteIfUnchanged(const Context& ctx, const tenant::ID& tenant, const std::string& order,
                          std::int64_t revision) override;

 private:
  std::shared_ptr<store::Store> store_;
};

// A missing store panics with "shipping repository: nil store".
std::shared_ptr<Labels> NewLabels(std::shared_ptr<store::Store> store);

class Recovery final : public domain::RecoveryRepository {
 public:
  explicit Recovery(std::shared_ptr<store::Store> store);

  // True when this caller now holds the claim; false, without error, when somebody else does.
  Result<bool> Claim(const Context& ctx, const tenant::ID& tenant, const std::string& order, time::Time at) override;
  Error Retain(const Context& ctx, const tenant::ID& tenant, const domain::Label& label) override;
  // Claims and retained labels, ordered by order key, Revision 0.
  Result<std::vector<domain::Label>> Pending(const Context& ctx, const tenant::ID& tenant) override;
  Error Release(const Context& ctx, const tenant::ID& tenant, const std::string& order) override;

 private:
  std::shared_ptr<store::Store> store_;
};

class OperatorRecords final : public domain::OperatorLogRepository {
 public:
  explicit OperatorRecords(std::shared_ptr<store::Store> store);

  Result<std::vector<domain::OperatorRow>> Operators(const Context& ctx, const tenant::ID& tenant) override;
  // The last writer wins; the operator log counts through Update.
  Error Save(const Context& ctx, const tenant::ID& tenant, const std::vector<domain::OperatorRow>& rows) override;
  Result<std::vector<domain::OperatorRow>> Update(const Context& ctx, const tenant::ID& tenant,
                                                  const domain::OperatorChange& change) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace veltrano::repository::shipping
