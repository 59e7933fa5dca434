/*
 * Checks that the relay follows the window's hooks. Opening a stream fails before start-up and
 * after shut-down and works in between, and the earlier hooks still run once each. The closer
 * comes last, on a relay that has stopped already.
 */
#include "desktop/internal/nativechanges/nativechanges.h"

#include <gtest/gtest.h>

namespace veltrano::nativechanges {
namespace {

TEST(Bind, StartsAndStopsTheRelayWithTheWindow) {
  std::vector<std::string> order;
  WindowOptions opt;
  opt.Handler = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(409); });
  opt.OnStartup = [&](const Context&) { order.push_back("startup"); };
  opt.OnShutdown = [&](const Context&) { order.push_back("shutdown"); };
  // The relay may emit from a thread of its own, so the message list is guarded.
  std::mutex mu;
  std::vector<std::string> messages;
  auto closer = Bind(opt, [&](const Context&, std::string_view, const std::string& payload) {
    std::lock_guard lock(mu);
    messages.push_back(payload);
  });
  ASSERT_EQ(opt.Bind.size(), 1u);
  auto relay = std::static_pointer_cast<app::NativeDataChanges>(opt.Bind[0]);
  EXPECT_EQ(relay->Open("/api/v1/data-changes", "").error().Text(), "internal.unavailable");
  opt.OnStartup(Context());
  ASSERT_TRUE(relay->Open("/api/v1/data-changes", "").has_value());
  opt.OnShutdown(Context());  // stops the relay first: its stream has ended
  // The handler's 409 produces no data message; the single message is the end of stream 1.
  EXPECT_EQ(messages, std::vector<std::string>{R"({"stream":1,"ended":true})"});
  EXPECT_EQ(order, (std::vector<std::string>{"startup", "shutdown"}));
  EXPECT_EQ(relay->Open("/api/v1/data-changes", "").error().Text(), "internal.unavailable");
  closer();  // stopping twice is harmless
}

}  // namespace
}  // namespace veltrano::nativechanges
