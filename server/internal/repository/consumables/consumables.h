// The pharmacy's consumables in the store: one plain document per consumable under its id, and the
// counter "sequence:vm" from which new ids are numbered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/consumables/consumables.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::consumables {

namespace dom = veltrano::consumables;

// The id of the counter document; no consumable may use it.
inline constexpr std::string_view kSequenceID = "sequence:vm";

// Failures are application errors: "tenant.unknown", "validation.required" for an unusable id on save,
// and "internal.error" around store and decoding failures.
class Repository final : public dom::Store {
 public:
  // A missing store is a wiring fault and panics.
  explicit Repository(std::shared_ptr<store::Store> store);

  // In the store's order: by creation, then by id.
  Result<std::vector<dom::Consumable>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  // The id as given; a blank id or the counter's is not found without a store read.
  Result<std::optional<dom::Consumable>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                             std::string_view id) override;
  // Last writer wins.
  veltrano::Error Save(const Context& ctx, const tenant::ID& pharmacy, const dom::Consumable& c) override;
  Result<bool> Delete(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) override;
  // Above both the counter and every "vm-" number stored, so a lost or lagging counter never hands out
  // a number in use.
  Result<std::int64_t> NextSequence(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

// The stored form, for tests and tools that read the collection.
Result<std::string> EncodeConsumable(const dom::Consumable& c);
Result<dom::Consumable> DecodeConsumable(std::string_view payload);

}  // namespace veltrano::repository::consumables
