/*
 * Uses a fake clock, a counting binding and a counting refresh callback, so that the number of
 * presence refreshes and binding loads can be checked exactly after each read.
 */
#include "server/app/cycles/server_changes.h"

#include <gtest/gtest.h>

#include "server/internal/servermanagement/records.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

class fakeBinding final : public servermanagement::ReadRepository {
 public:
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    return Fail(errors::New("not used"));
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context&) override {
    ++loads;
    servermanagement::BoundInstallation b;
    // One flag switches both the tenant and the returned bool, turning staging into a bound
    // pharmacy.
    b.Tenant = bound ? tenant::MustParse("apotheke-west") : *tenant::ParseStored(servermanagement::kStagingTenant);
    return std::make_pair(b, bound);
  }
  bool bound = false;
  int loads = 0;
};

TEST(ServerDataChanges, RefreshesPresenceEveryTenSecondsAndResolvesStagingUntilBound) {
  auto clock = std::make_shared<time::FakeClock>();
  auto binding = std::make_shared<fakeBinding>();
  auto tracker = std::make_shared<datachanges::Tracker>(clock);
  int refreshed = 0;
  serverDataChanges changes(
      binding, tracker,
      [&](const Context&) -> Error {
        ++refreshed;
        return {};
      },
      clock);

  ASSERT_TRUE(changes.Read(Context(), ""));
  clock->Advance(5s);
  ASSERT_TRUE(changes.Read(Context(), ""));
  EXPECT_EQ(refreshed, 1);
  // 5 s and 5 s make exactly 10 s since the first refresh; the limit itself already counts as due.
  clock->Advance(5s);
  ASSERT_TRUE(changes.Read(Context(), ""));
  EXPECT_EQ(refreshed, 2);
  EXPECT_EQ(binding->loads, 3);  // staging is resolved again at every read

  binding->bound = true;
  tracker->Publish(tenant::MustParse("apotheke-west"), {std::string_view("orders")});
  // The scope held here is still staging, so this read loads a fourth time and keeps the pharmacy;
  // the following read loads nothing.
  auto read = changes.Read(Context(), "");
  ASSERT_TRUE(read);
  ASSERT_TRUE(changes.Read(Context(), ""));
  EXPECT_EQ(binding->loads, 4);  // bound: kept from then on

  // A failed presence refresh reads nothing and is tried again next time.
  clock->Advance(10s);
  const Error down = errors::New("presence down");
  // A new object has never refreshed, so its first read does so whatever the clock says.
  serverDataChanges failing(
      binding, tracker, [&](const Context&) { return down; }, clock);
  auto got = failing.Read(Context(), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), down));
}

}  // namespace
}  // namespace veltrano::app
