// The package splits of each order as the staff edited them: the newest 50, oldest first.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/weighing/split.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::packagesplits {

// What decide makes of the current split: the next one, and whether it is a change at all.
struct Decision {
  ::veltrano::weighing::PackageSplit Next;
  bool Changed = false;
};

// May run more than once when the store repeats the transaction: it must compute only from its
// argument and its own inputs.
using Decide = std::function<Result<Decision>(const ::veltrano::weighing::PackageSplit& current)>;

class Repository {
 public:
  // A missing store is a wiring fault and panics with "packagesplits: nil store".
  explicit Repository(std::shared_ptr<store::Store> store);

  // The newest split; the empty split when the order has none.
  Result<::veltrano::weighing::PackageSplit> Current(const Context& ctx, const tenant::ID& tenant,
                                                     const ::veltrano::weighing::OrderNumber& order) const;
  // The kept splits, oldest first.
  Result<std::vector<::veltrano::weighing::PackageSplit>> History(const Context& ctx, const tenant::ID& tenant,
                                                                  const ::veltrano::weighing::OrderNumber& order) const;
  // Reads the current split, lets decide judge it and appends its change in the same transaction.
  // Answers the split in force afterwards; nothing is written when decide reports no change.
  Result<::veltrano::weighing::PackageSplit> Update(const Context& ctx, const tenant::ID& tenant,
                                                    const ::veltrano::weighing::OrderNumber& order,
                                                    const Decide& decide) const;
  // Appends split as a change.
  Result<::veltrano::weighing::PackageSplit> Record(const Context& ctx, const tenant::ID& tenant,
                                                    const ::veltrano::weighing::OrderNumber& order,
                                                    const ::veltrano::weighing::PackageSplit& split) const;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace veltrano::repository::packagesplits
