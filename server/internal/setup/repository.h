// The setup repository as its readers see it: whether setup is still required, the stored record, its
// completion and the demonstration flag.
#pragma once

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/setup/setup.h"

namespace veltrano::setup {

class Repository {
 public:
  virtual ~Repository() = default;
  // True while no setup record exists under the platform scope; a store failure gives
  // "internal.error", a missing store "internal.unavailable".
  virtual Result<bool> Required(const Context& ctx) = 0;
  // The stored record; "setup.incomplete" when there is none, "internal.error" when it is unreadable.
  virtual Result<Config> Load(const Context& ctx) = 0;
  // Validates and stores the record; "setup.already_completed" when one exists already.
  [[nodiscard]] virtual Error Complete(const Context& ctx, const Config& config) = 0;
  // The record's demonstration flag; false with "setup.incomplete" when no record exists.
  virtual Result<bool> Demo(const Context& ctx) = 0;
};

}  // namespace veltrano::setup
