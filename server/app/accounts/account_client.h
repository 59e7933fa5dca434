// How the composition root builds the installation's account-service client from the setup record's
// instance block.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/config/lookup.h"
#include "server/internal/signin/signin.h"

namespace veltrano::app {

// The account portals the server pairs through when no address is configured.
inline constexpr std::string_view kProductionAccountPortal = "https://accounts.veltrano.de";
inline constexpr std::string_view kTestAccountPortal = "https://accounts-test.veltrano.de";

// The sign-in service's factory with this machine's host name and the process environment.
signin::ClientFactory accountClientFactory();

// The factory over base (the remaining client settings, defaults when left empty): each call decodes
// the block's secret (its error returned) and makes a client with the block's base URL and instance id,
// the host name hostname gives (asked once, now; none when unusable) and diagnosticVersion(env).
signin::ClientFactory newAccountClientFactory(accountservice::Config base,
                                              const std::function<Result<std::string>()>& hostname, config::Lookup env);

// The program's version while VELTRANO_ACCOUNT_DIAGNOSTICS holds a non-blank value, else empty: the
// account service learns the version only when the installation agreed to share diagnostics.
std::string diagnosticVersion(const config::Lookup& env);

// The operating system's host name.
Result<std::string> systemHostname();

}  // namespace veltrano::app
