#include "server/app/accountclient/account_client_factory.h"

#include <climits>

#include <unistd.h>

#include "server/internal/version/version.h"

namespace veltrano::app {

namespace {

std::string ThisHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return "";
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace

signin::ClientFactory NewAccountClientFactory(accountservice::Config base) {
  return [base = std::move(base)](
             const setup::AccountInstance& instance) -> veltrano::Result<std::shared_ptr<signin::AccountClient>> {
    auto secret = accountservice::ParseSecret(instance.InstanceSecret);
    if (!secret) return Fail(secret.error());
    accountservice::Config cfg = base;
    cfg.BaseURL = instance.BaseURL;
    cfg.InstanceID = instance.InstanceID;
    cfg.Secret = std::move(*secret);
    if (cfg.Hostname.empty()) cfg.Hostname = ThisHostname();
    if (cfg.Version.empty()) cfg.Version = version::Current().Version;
    auto client = accountservice::New(std::move(cfg));
    if (!client) return Fail(client.error());
    return signin::ClientOf(std::move(*client));
  };
}

veltrano::Result<std::shared_ptr<signin::AccountClient>> accountClientFactory(const setup::AccountInstance& instance) {
  static const signin::ClientFactory factory = NewAccountClientFactory();
  return factory(instance);
}

}  // namespace veltrano::app
