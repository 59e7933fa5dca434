// A coordinator over the real store and print log with the print service's in-memory collaborators, a
// fake clock and a caller that tests set.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "server/internal/domain/printing/fakes_test.h"
#include "server/internal/networkprinting/internal.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::networkprinting {

// The error of a result that must be a refusal; a success fails the test instead of reading an error
// that is not there.
template <class T>
Error refusal(const veltrano::Result<T>& r) {
  EXPECT_FALSE(r.has_value()) << "succeeded where a refusal was expected";
  return r ? Error() : r.error();
}

class CoordinatorTest : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    actor_ = Actor{tenant_.String(), "dev-1", "ws-1", "u-1", "g-1"};
    receipts_ = repository::printing::New(store_);
    auto c = Coordinator::New(Opts());
    ASSERT_TRUE(c) << c.error().Text();
    coordinator_ = *c;
  }

  Options Opts() {
    Options o;
    o.Store = store_;
    o.Service = rig_.service();
    o.Receipts = ReceiptsOf(receipts_);
    o.Actor = [this](const Context&) -> veltrano::Result<Actor> { return actor_; };
    o.Clock = [c = rig_.clock] { return c->Now(); };
    return o;
  }

  printing::fakes::Rig rig_;
  Actor actor_;
  std::shared_ptr<repository::printing::Repository> receipts_;
  std::shared_ptr<Coordinator> coordinator_;
};

}  // namespace veltrano::networkprinting
