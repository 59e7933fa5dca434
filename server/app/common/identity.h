// Which pharmacy this installation serves: on a native server the pharmacy bound through the server
// administration (pinned for the run), elsewhere the setup record; and the one pharmacy the background
// cycles run for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/setup/repository.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// A native server that has not been paired with its pharmacy yet.
inline const Error kErrNoApprovedBinding = errors::New("app: native server has no approved pharmacy binding");

struct installationIdentity {
  tenant::ID Tenant;
  std::string Name;
  std::string AccountOrigin;
  std::string ReservedInstanceID;  // empty on a native server
  std::string Language;
  bool Demo = false;

  friend bool operator==(const installationIdentity&, const installationIdentity&) = default;
};

class installationIdentitySource final : public httpapi::SetupState {
 public:
  // A native server reads bound; any other installation the setup record (legacy may be empty).
  installationIdentitySource(bool native, std::shared_ptr<setup::Repository> legacy,
                             std::shared_ptr<servermanagement::ReadRepository> bound,
                             std::shared_ptr<servermanagement::DataGate> dataGate)
      : native_(native), legacy_(std::move(legacy)), bound_(std::move(bound)), dataGate_(std::move(dataGate)) {}

  // The identity when one is found; "setup.incomplete" counts as none.
  Result<std::optional<installationIdentity>> load(const Context& ctx);
  // True while nothing is found.
  Result<bool> Required(const Context& ctx) override;
  // The identity's language; empty when nothing is found or reading fails.
  std::string language(const Context& ctx);
  // True only for a native server that reads its binding and finds none yet.
  bool healthyUnbound(const Context& ctx);

  const std::shared_ptr<servermanagement::DataGate>& dataGate() const { return dataGate_; }
  bool native() const { return native_; }
  const std::shared_ptr<servermanagement::ReadRepository>& boundRepository() const { return bound_; }

 private:
  const bool native_;
  std::shared_ptr<setup::Repository> legacy_;
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  std::shared_ptr<servermanagement::DataGate> dataGate_;
  std::mutex mu_;
  std::optional<installationIdentity> accepted_;
};

// Reads through a source that may be absent ("internal.unavailable").
Result<std::optional<installationIdentity>> loadIdentity(installationIdentitySource* source, const Context& ctx);

// The bound pharmacy of the setup connection: the pharmacy, whether one is bound, or an error.
using boundPharmacy = std::function<Result<std::optional<tenant::ID>>(const Context& ctx)>;

struct installationPharmacies {
  tenant::ID configured;       // VELTRANO_PHARMACY, may be empty
  bool authoritative = false;  // a native server: only the bound pharmacy counts
  boundPharmacy resolve;       // may be empty

  Result<tenant::ID> current(const Context& ctx) const;
  Result<std::vector<tenant::ID>> Pharmacies(const Context& ctx) const;
};

// VELTRANO_PHARMACY naming another pharmacy than the setup binds.
Error pharmacyMismatch(const tenant::ID& configured, const tenant::ID& bound);

// current of an installationPharmacies that may be absent.
Result<tenant::ID> currentPharmacy(const installationPharmacies* pharmacies, const Context& ctx);

}  // namespace veltrano::app
