// The setup record in the document store: document "setup" of collection "settings" in the platform
// scope, written once by the completion and afterwards changed only in its device block.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/setup/repository.h"
#include "server/internal/setup/setup.h"
#include "server/internal/store/store.h"

namespace veltrano::setup {

// The record's document id in the platform scope.
inline constexpr std::string_view kRecordID = "setup";

// Holds only the store and a clock; may be shared freely.
class RecordRepository final : public Repository {
 public:
  RecordRepository(std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock);

  // A copy that reads the time from clock.
  std::shared_ptr<RecordRepository> WithClock(std::shared_ptr<time::Clock> clock) const;

  Result<bool> Required(const Context& ctx) override;
  // The record with its bound pharmacy as Identity.
  Result<Config> Load(const Context& ctx) override;
  // Creates the pharmacy's first settings document and the record in one transaction.
  [[nodiscard]] Error Complete(const Context& ctx, const Config& config) override;
  Result<bool> Demo(const Context& ctx) override;

  // The stored device block as it stands; "setup.incomplete" before completion.
  Result<setup::Devices> Devices(const Context& ctx);
  // Stores a new device block (normalised, confirmation only for the stored scale setting) at the version
  // read; "resource.conflict" when the record changed meanwhile. Returns what was stored.
  Result<setup::Devices> SaveDevices(const Context& ctx, const setup::Devices& input);

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<time::Clock> clock_;
};

// The repository over store; the system clock when clock is null.
std::shared_ptr<RecordRepository> NewRepository(std::shared_ptr<store::Store> store,
                                                std::shared_ptr<time::Clock> clock = nullptr);

}  // namespace veltrano::setup
