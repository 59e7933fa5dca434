// An order source for the tests of writes that must outlive their client: its writes wait while the
// test holds them, and note what their context said.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/domain/zeredivawrites/marks.h"

namespace veltrano::httpapi {

class gatedSource final : public orders::testing::FakeSource {
 public:
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& t, const orders::OrderNumber& number,
                                         orders::Status target, const orders::WriteOptions& options) override {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      endedBeforeWrite = static_cast<bool>(ctx.Err());
      waits = zeredivawrites::Waits(ctx);
      deadline = ctx.Deadline();
    }
    return FakeSource::SetStatus(ctx, t, number, target, options);
  }
  void awaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // set by the test before the write
  bool entered = false;
  bool endedBeforeWrite = false, waits = true;
  std::optional<Clock::time_point> deadline;
};

}  // namespace veltrano::httpapi
