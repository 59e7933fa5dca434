/*
 * Settles how the pairing reaches the account service: which address it uses, and a client builder
 * that limits every client to one attempt, whether the given factory or the default one makes it.
 */
#include "server/app/server_application.h"

#include "base/text.h"
#include "server/app/account_client.h"

namespace veltrano::app {

std::string pairingAccountAddress(std::string_view configured, config::Environment env) {
  std::string address(text::TrimSpace(configured));
  if (!address.empty()) return address;
  return std::string(config::IsProduction(env) ? kProductionAccountPortal : kTestAccountPortal);
}

accountClientBuilder oneAttemptClients(accountClientBuilder factory) {
  return [factory = std::move(factory)](
             const accountservice::Config& config) -> Result<std::shared_ptr<signin::AccountClient>> {
    // A copy, so the caller's configuration keeps its own Attempts.
    accountservice::Config once = config;
    once.Attempts = 1;
    if (factory) return factory(once);
    auto client = accountservice::New(std::move(once));
    if (!client) return Fail(client.error());
    return signin::ClientOf(std::move(*client));
  };
}

}  // namespace veltrano::app
