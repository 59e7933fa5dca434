// The setup record of the installation, as the API handler reads it: whether setup is still required
// and whether the installation runs the demonstration pharmacy.
#pragma once

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::setup {

class Repository {
 public:
  virtual ~Repository() = default;
  // True while no setup record exists under the platform scope; a store failure gives
  // "internal.error", a missing store "internal.unavailable".
  virtual Result<bool> Required(const Context& ctx) = 0;
  // The record's demonstration flag; "setup.incomplete" when no record exists.
  virtual Result<bool> Demo(const Context& ctx) = 0;
};

}  // namespace veltrano::setup
