// Per-account progress through the introductory tutorial: the highest version completed, one document
// per account and pharmacy. The completed version never goes backwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::tutorial {

inline const Error kErrStoreRequired = errors::New("tutorial: a store is required");

// Versions a completion may name.
inline constexpr std::int64_t kMinVersion = 1;
inline constexpr std::int64_t kMaxVersion = 1000;

// {"completedVersion": n}; 0 means no tutorial completed.
struct State {
  std::int64_t CompletedVersion = 0;

  static void JsonFields(json::Fields<State>& f) { f.Field("completedVersion", &State::CompletedVersion); }
  friend bool operator==(const State&, const State&) = default;
};

class Progress;

// Fails with kErrStoreRequired without a store.
Result<std::shared_ptr<Progress>> New(std::shared_ptr<store::Store> st);

class Progress {
 public:
  Result<State> Read(const Context& ctx, const tenant::ID& tenant, std::string_view account) const;
  // Raises the completed version to version (1 to 1000) in one transaction; a lower or equal version
  // writes nothing and answers the stored one.
  Result<State> Complete(const Context& ctx, const tenant::ID& tenant, std::string_view account,
                         std::int64_t version) const;

 private:
  friend Result<std::shared_ptr<Progress>> New(std::shared_ptr<store::Store> st);
  explicit Progress(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  std::shared_ptr<store::Store> st_;
};

}  // namespace veltrano::tutorial
