// Secrets named by "..._FILE" settings, the release accounts file, the telemedicine login of the one
// pharmacy it belongs to, the warning about a master key its whole group can read, and the host name
// reported to the account service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/config/config.h"
#include "server/internal/integrations/release/release.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The trimmed content of the file at path; an empty path means unset (no secret, no error). key names
// the setting in messages.
Result<std::string> readSecretFile(std::string_view path, std::string_view key);

// The accounts of the file at path, in file order; an empty path gives none.
Result<std::vector<release::SimulatedAccount>> readReleaseAccounts(std::string_view path);

// A decoding error with its byte position: "invalid JSON at byte %d", "field %q at byte %d is not a
// %s"; anything else unchanged.
Error jsonPositionOf(const Error& err);

// The telemedicine login, handed only to the pharmacy that owns it.
class telemedicineCredentials final : public telemedicine::CredentialSource {
 public:
  telemedicineCredentials(tenant::ID owner, telemedicine::Credentials credentials)
      : owner_(std::move(owner)), credentials_(std::move(credentials)) {}
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context& ctx,
                                                            const tenant::ID& tenant) const override;

 private:
  tenant::ID owner_;
  telemedicine::Credentials credentials_;
};

// One warning when the configuration reports the master key file readable by its whole group.
void announceMasterKeyExposure(const log::Logger* logger, const config::Config& config);

// The host name to report, or empty when it cannot be had or is unusable (over 255 bytes, a control
// character).
std::string reportedHostname(const std::function<Result<std::string>()>& hostname);

}  // namespace veltrano::app
