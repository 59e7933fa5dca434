// Where the telemedicine connector reads each pharmacy's login to the partner dashboard.
#pragma once

#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::telemedicine {

inline const Error kErrPharmacyRequired = errors::New("telemedicine: the pharmacy is required");
inline const Error kErrNotConfigured = errors::New("telemedicine: this pharmacy has no upstream configured");

struct Credentials {
  std::string Host;
  std::string Email;
  std::string Password;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // kErrNotConfigured when the source holds no login for the pharmacy.
  virtual Result<Credentials> TelemedicineCredentials(const Context& ctx, const tenant::ID& tenant) const = 0;
};

}  // namespace veltrano::telemedicine
