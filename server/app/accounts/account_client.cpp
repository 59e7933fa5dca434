#include "server/app/accounts/account_client.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "base/text.h"
#include "server/app/common/secrets.h"
#include "server/internal/version/version.h"

namespace veltrano::app {

Result<std::string> systemHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return Fail(errors::Errorf("app: host name: %s", std::strerror(errno)));
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

std::string diagnosticVersion(const config::Lookup& env) {
  auto v = config::Ask(env, "VELTRANO_ACCOUNT_DIAGNOSTICS");
  if (!v || text::TrimSpace(*v).empty()) return "";
  return version::Current().Version;
}

signin::ClientFactory newAccountClientFactory(accountservice::Config base,
                                              const std::function<Result<std::string>()>& hostname,
                                              config::Lookup env) {
  base.Hostname = reportedHostname(hostname);
  return [base = std::move(base), env = std::move(env)](
             const setup::AccountInstance& instance) -> veltrano::Result<std::shared_ptr<signin::AccountClient>> {
    auto secret = accountservice::ParseSecret(instance.InstanceSecret);
    if (!secret) return Fail(secret.error());
    accountservice::Config cfg = base;
    cfg.BaseURL = instance.BaseURL;
    cfg.InstanceID = instance.InstanceID;
    cfg.Secret = std::move(*secret);
    cfg.Version = diagnosticVersion(env);
    auto client = accountservice::New(std::move(cfg));
    if (!client) return Fail(client.error());
    return signin::ClientOf(std::move(*client));
  };
}

signin::ClientFactory accountClientFactory() {
  return newAccountClientFactory({}, systemHostname, config::EnvironmentLookup());
}

}  // namespace veltrano::app
