// The seed data of a demonstration installation: consumables, released document sets, batches and
// weighing protocols written once for the demonstration pharmacy through the domain's own stores, so that
// every screen has something to show.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/consumables/consumables.h"
#include "server/internal/domain/production/production.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::demoseed {

// Returned by Apply as it is, without wrapping, when Inputs::Demonstration is false. Being inline,
// it is one object for the whole program.
inline const Error kErrNotDemonstration = errors::New("demoseed: this installation is not a demonstration");

// The names of the parts in Report::Skipped.
inline constexpr std::string_view kPartConsumables = "consumables";
// Covers document sets, which the code names product types.
inline constexpr std::string_view kPartProductTypes = "productTypes";
inline constexpr std::string_view kPartBatches = "batches";
// Differs from kPartBatches in meaning: that one says the store already held batches, this one
// that a single product's batch was left out. It can occur more than once in a report.
inline constexpr std::string_view kPartBatchesUncited = "batches (no released document set to cite)";
inline constexpr std::string_view kPartProtocols = "protocols";

// The narrow view of the consumables store that seeding needs: one call to see whether it is empty
// and one to add. Keeping it abstract lets a service, a repository or a test double stand behind
// it.
class Consumables {
 public:
  virtual ~Consumables() = default;
  virtual Result<std::vector<consumables::Consumable>> All(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Result<consumables::Consumable> Create(const Context& ctx, const tenant::ID& tenant,
                                                 const consumables::Input& input) = 0;
};

// Create and Release are separate calls, and the key from the first result feeds the second. Both
// take the time as an argument, which lets the seeding date them in the past.
class ProductTypes {
 public:
  virtual ~ProductTypes() = default;
  virtual Result<products::ProductType> Create(const Context& ctx, const tenant::ID& tenant,
                                               const products::CreateInput& input, time::Time now) = 0;
  virtual Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& tenant) = 0;
  // The key is the one carried by the product type that Create returned.
  virtual Result<products::ProductType> Release(const Context& ctx, const tenant::ID& tenant, const products::Key& key,
                                                const products::ReleaseRequest& request, time::Time now) = 0;
};

// Seeding uses it in the order List, then for each product NextBatchSequence,
// PackagesOfProductOnDay and Create, since the results of the two queries go into the batch that
// is stored.
class Batches {
 public:
  virtual ~Batches() = default;
  // An empty Error means success. day is the production day in the pharmacy's zone, and check
  // takes the number of packages already made and returns an error to refuse. The result must be
  // looked at, because a dropped refusal would look like a stored batch.
  [[nodiscard]] virtual Error Create(const Context& ctx, const tenant::ID& tenant, const batchproduction::Batch& batch,
                                     const production::Day& day, const batchproduction::CreateCheck& check) = 0;
  virtual Result<std::vector<batchproduction::Batch>> List(const Context& ctx, const tenant::ID& tenant) = 0;
  // Asked per charge, and the answer goes into the facts from which the batch is built.
  virtual Result<int> NextBatchSequence(const Context& ctx, const tenant::ID& tenant,
                                        const batchproduction::Charge& charge) = 0;
  // Feeds the quota, so day has to be worked out in the same zone as the day given to Create.
  virtual Result<int> PackagesOfProductOnDay(const Context& ctx, const tenant::ID& tenant, const production::Day& day,
                                             const batchproduction::Product& product) = 0;
};

// Holds the weighing journal. Seeding lists with a limit of 1, just to learn whether it is empty,
// and then appends with replace set to false.
class Protocols {
 public:
  virtual ~Protocols() = default;
  virtual Result<weighing::Record> Append(const Context& ctx, const tenant::ID& tenant, const weighing::Record& record,
                                          bool replace) = 0;
  virtual Result<std::vector<weighing::Record>> List(const Context& ctx, const tenant::ID& tenant, int limit) = 0;
};

// Reports failure inside the answer, in Err, and not through a Result. Callers must look at Err
// first, then at Required and Ref together, because a missing Ref is acceptable when none is
// required.
class Gate {
 public:
  virtual ~Gate() = default;
  // The released product type of the product, if any, and whether the pharmacy requires one.
  virtual products::GateAnswer ProductType(const Context& ctx, const tenant::ID& tenant, std::string_view productKey,
                                           std::string_view productName) = 0;
};

// The interfaces over any object that has the operations under the same names (a domain service, a
// repository or an area's service), held by shared ownership.
template <class T>
class ConsumablesOf final : public Consumables {
 public:
  // Must not be null: the calls below go through the pointer without a check. Shared ownership
  // keeps the wrapped object alive as long as the adapter.
  explicit ConsumablesOf(std::shared_ptr<T> impl) : impl_(std::move(impl)) {}
  Result<std::vector<consumables::Consumable>> All(const Context& ctx, const tenant::ID& tenant) override {
    // Bound at compile time, so T needs no common base class; a T without a matching All fails to
    // compile where the adapter is instantiated.
    return impl_->All(ctx, tenant);
  }
  Result<consumables::Consumable> Create(const Context& ctx, const tenant::ID& tenant,
                                         const consumables::Input& input) override {
    return impl_->Create(ctx, tenant, input);
  }

 private:
  std::shared_ptr<T> impl_;
};

// Release and Create forward now unchanged, so the dates chosen by the caller reach the wrapped
// object.
template <class T>
class ProductTypesOf final : public ProductTypes {
 public:
  explicit ProductTypesOf(std::shared_ptr<T> impl) : impl_(std::move(impl)) {}
  Result<products::ProductType> Create(const Context& ctx, const tenant::ID& tenant, const products::CreateInput& input,
                                       time::Time now) override {
    return impl_->Create(ctx, tenant, input, now);
  }
  Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& tenant) override {
    return impl_->List(ctx, tenant);
  }
  Result<products::ProductType> Release(const Context& ctx, const tenant::ID& tenant, const products::Key& key,
                                        const products::ReleaseRequest& request, time::Time now) override {
    return impl_->Release(ctx, tenant, key, request, now);
  }

 private:
  std::shared_ptr<T> impl_;
};

// Forwards the check itself without calling it; when it runs is up to the wrapped object.
template <class T>
class BatchesOf final : public Batches {
 public:
  explicit BatchesOf(std::shared_ptr<T> impl) : impl_(std::move(impl)) {}
  Error Create(const Context& ctx, const tenant::ID& tenant, const batchproduction::Batch& batch,
               const production::Day& day, const batchproduction::CreateCheck& check) override {
    return impl_->Create(ctx, tenant, batch, day, check);
  }
  Result<std::vector<batchproduction::Batch>> List(const Context& ctx, const tenant::ID& tenant) override {
    return impl_->List(ctx, tenant);
  }
  Result<int> NextBatchSequence(const Context& ctx, const tenant::ID& tenant,
                                const batchproduction::Charge& charge) override {
    return impl_->NextBatchSequence(ctx, tenant, charge);
  }
  Result<int> PackagesOfProductOnDay(const Context& ctx, const tenant::ID& tenant, const production::Day& day,
                                     const batchproduction::Product& product) override {
    return impl_->PackagesOfProductOnDay(ctx, tenant, day, product);
  }

 private:
  std::shared_ptr<T> impl_;
};

// Passes replace and limit straight through and adds no default of its own.
template <class T>
class ProtocolsOf final : public Protocols {
 public:
  explicit ProtocolsOf(std::shared_ptr<T> impl) : impl_(std::move(impl)) {}
  Result<weighing::Record> Append(const Context& ctx, const tenant::ID& tenant, const weighing::Record& record,
                                  bool replace) override {
    return impl_->Append(ctx, tenant, record, replace);
  }
  Result<std::vector<weighing::Record>> List(const Context& ctx, const tenant::ID& tenant, int limit) override {
    return impl_->List(ctx, tenant, limit);
  }

 private:
  std::shared_ptr<T> impl_;
};

// Hands the whole answer back, including its Err, so an error is not turned into a missing product
// type on the way.
template <class T>
class GateOf final : public Gate {
 public:
  explicit GateOf(std::shared_ptr<T> impl) : impl_(std::move(impl)) {}
  products::GateAnswer ProductType(const Context& ctx, const tenant::ID& tenant, std::string_view productKey,
                                   std::string_view productName) override {
    return impl_->ProductType(ctx, tenant, productKey, productName);
  }

 private:
  std::shared_ptr<T> impl_;
};

// What the seeding works with, in this order.
struct Inputs {
  // True only when the installation is a demonstration.
  bool Demonstration = false;
  // Validated by Apply before any store is used, then passed to each store call.
  tenant::ID Tenant;
  // Required, and read once per run. A fixed clock therefore gives the same dates each time.
  std::shared_ptr<time::Clock> Clock;
  // Optional so that a forgotten zone is noticed: Apply refuses to run without one and does not
  // fall back to a default. It decides which calendar day a batch belongs to.
  std::optional<time::Zone> Location;
  // The qualified type is needed because the member has the same name as the class. The stores and
  // the gate are each required, and a null one is refused before the first write.
  std::shared_ptr<demoseed::Consumables> Consumables;
  std::shared_ptr<demoseed::ProductTypes> ProductTypes;
  std::shared_ptr<demoseed::Batches> Batches;
  std::shared_ptr<demoseed::Protocols> Protocols;
  std::shared_ptr<demoseed::Gate> Gate;
  // Not owned, and may be null, in which case the run is simply not logged. It must outlive the
  // call to Apply.
  const log::Logger* Logger = nullptr;
};

// What a run created, and the parts it left alone.
struct Report {
  // Counts this run's writes, not what the store holds, so it stays 0 for a part that was skipped.
  int Consumables = 0;
  // Includes a set that was created but whose release then failed.
  int ProductTypes = 0;  // document sets
  int Batches = 0;
  int Protocols = 0;
  // Part names in the order met. A second run over fully seeded stores lists the four plain names
  // and leaves the counts at zero.
  std::vector<std::string> Skipped;

  // Compares each field, with Skipped compared in order, so a test can check a whole report at
  // once.
  friend bool operator==(const Report&, const Report&) = default;
};

// Writes each part that its store holds nothing of for the tenant yet; the first failure ends the run
// and comes back beside the report reached so far (what was written stays).
std::pair<Report, Error> Apply(const Context& ctx, const Inputs& in);

}  // namespace veltrano::demoseed
