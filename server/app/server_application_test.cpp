/*
 * Checks how the pairing address is chosen from configuration and environment, and that clients
 * built for pairing get a single attempt.
 */
#include "server/app/server_application.h"

#include <gtest/gtest.h>

#include "server/app/account_client.h"

namespace veltrano::app {
namespace {

TEST(ServerApplication, ThePairingAddressIsTheTrimmedConfigurationOrTheEnvironmentsPortal) {
  struct row {
    std::string_view configured;
    config::Environment env;
    std::string_view want;
  };
  // Text of only blanks or tabs must count as unset, so those rows expect the portal of their
  // environment and not an empty address.
  const row rows[] = {
      {"  https://accounts.example/base \n", config::Environment::kProduction, "https://accounts.example/base"},
      {"", config::Environment::kProduction, kProductionAccountPortal},
      {" \t ", config::Environment::kProduction, kProductionAccountPortal},
      {"", config::Environment::kDevelopment, kTestAccountPortal},
      {"   ", config::Environment::kDevelopment, kTestAccountPortal},
  };
  for (const auto& r : rows) EXPECT_EQ(pairingAccountAddress(r.configured, r.env), r.want) << r.configured;
}

TEST(ServerApplication, APairingClientMakesOneAttemptWhateverItsConfiguration) {
  // Starts at -1, so a builder that is never called cannot pass for one attempt.
  int seen = -1;
  auto build =
      oneAttemptClients([&](const accountservice::Config& c) -> Result<std::shared_ptr<signin::AccountClient>> {
        seen = c.Attempts;
        return Fail(errors::New("no client in this test"));
      });
  accountservice::Config retrying;
  retrying.Attempts = 5;
  EXPECT_FALSE(build(retrying));
  EXPECT_EQ(seen, 1);
  // The cap applies to what the inner builder receives; the caller's own configuration keeps its
  // 5.
  EXPECT_EQ(retrying.Attempts, 5);
}

}  // namespace
}  // namespace veltrano::app
