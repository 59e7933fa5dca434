// How the composition root builds the installation's account-service client from the setup record's
// instance block.
#pragma once

#include "server/internal/accountservice/accountservice.h"
#include "server/internal/setup/setup.h"
#include "server/internal/signin/signin.h"

namespace veltrano::app {

// The sign-in service's factory: the block's secret, base URL and instance id, this machine's host
// name and the build's version over base (the remaining settings, defaults when left empty). An
// unusable block is refused with the client's own error.
signin::ClientFactory NewAccountClientFactory(accountservice::Config base = {});

// NewAccountClientFactory with every other setting at its default.
veltrano::Result<std::shared_ptr<signin::AccountClient>> accountClientFactory(const setup::AccountInstance& instance);

}  // namespace veltrano::app
