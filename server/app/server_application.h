// Pieces of the server window's application: how the pairing reaches the account service.
#pragma once

#include <string>
#include <string_view>

#include "server/app/network_devices.h"
#include "server/internal/config/config.h"

namespace veltrano::app {

// The configured address without surrounding white space; when blank, the production portal in a
// production environment, else the test portal.
std::string pairingAccountAddress(std::string_view configured, config::Environment env);

// Clients of the factory (accountservice::New when empty) that make exactly one attempt per call, so
// that a pairing step never waits on retries.
accountClientBuilder oneAttemptClients(accountClientBuilder factory);

}  // namespace veltrano::app
