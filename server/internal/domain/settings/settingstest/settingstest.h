// Test support for the settings service: an in-memory store that keeps one version per pharmacy, and the
// contract every settings store keeps, as one suite of tests over a store factory (the settings
// repository runs it again against PostgreSQL).
//
//   static const bool registered = (RegisterStoreContract("Memory", [] { return ...; }), true);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/internal/domain/settings/service.h"

namespace veltrano::settings::settingstest {

class MemoryStore final : public Store {
 public:
  Result<Stored> Load(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] Error Save(const Context& ctx, const tenant::ID& pharmacy, std::string_view document,
                           std::int64_t version) override;

  // Puts a document in place at a version, as if stored earlier.
  void Put(const tenant::ID& pharmacy, std::string document, std::int64_t version);
  // The stored document; empty text at version 0 when there is none.
  Stored Get(const tenant::ID& pharmacy) const;
  // Runs before every Save; an error it returns fails the save with nothing stored.
  void SetSaveHook(std::function<Error(const tenant::ID&)> hook);
  int Saves() const;
  int Loads() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Stored> docs_;
  std::function<Error(const tenant::ID&)> hook_;
  int saves_ = 0;
  int loads_ = 0;
};

// Makes a store for one test; nullptr skips the test.
using StoreFactory = std::function<std::shared_ptr<Store>()>;

// Registers the contract's tests as "<prefix>StoreContract.<case>"; every test uses pharmacies of its own.
void RegisterStoreContract(const std::string& prefix, const StoreFactory& factory);

}  // namespace veltrano::settings::settingstest
