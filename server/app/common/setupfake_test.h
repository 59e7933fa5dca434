// A setup repository for tests that answers what it is told and counts what it is asked.
#pragma once

#include <atomic>

#include "server/internal/setup/repository.h"

namespace veltrano::app {

class fakeSetup final : public setup::Repository {
 public:
  Result<bool> required = false;
  Result<bool> demo = false;
  std::atomic<int> demoAsked{0};

  Result<bool> Required(const Context&) override { return required; }
  Result<setup::Config> Load(const Context&) override {
    if (!demo) return Fail(demo.error());
    setup::Config c;
    c.Demo = *demo;
    c.Language = "de";
    return c;
  }
  Error Complete(const Context&, const setup::Config&) override { return errors::New("fakeSetup: read only"); }
  Result<bool> Demo(const Context&) override {
    ++demoAsked;
    return demo;
  }
};

}  // namespace veltrano::app
