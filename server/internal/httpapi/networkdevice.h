// The API of one paired workstation: the full API built for that device (its station, its enrollment's
// sessions, sign-in confined to its pharmacy, the local print route, the device-session route and, with a
// command broker, the hardware routes), the identity route in front of it, and what an unpaired network
// client is told of that route before the server is bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/networkhardware/broker.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/networkprinting/networkprinting.h"
#include "server/internal/setup/setup.h"
#include "server/internal/signin/signin.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kNetworkIdentityPath = "/api/v1/network-setup/identity";
inline constexpr std::string_view kDeviceSessionPath = "/api/v1/auth/device-session";
inline constexpr std::int64_t kMaxLocalPrintDocumentBytes = 52428800;

// The account-service operations of one paired device. A device whose service also offers PIN sign-in
// implements PINSignInService as well.
class NetworkDeviceAccounts : public SignInService, public AccountDirectory, public AccountProfileService {
 public:
  virtual Result<signin::Result> Probe(const Context& ctx, const setup::AccountInstance& instance,
                                       const accountservice::Credentials& credentials) = 0;
};

// Re-authenticates an approving pharmacist for the releases of orders, batches, weighings and product
// types on a paired device.
class NetworkDeviceApprover : public ReleaseAuthenticator, public ProductTypeApprover {};

// The local print coordinator as the route calls it.
class NetworkPrintService {
 public:
  virtual ~NetworkPrintService() = default;
  virtual Result<networkprinting::Answer> Call(const Context& ctx, const networkprinting::Call& call) = 0;
};

// The coordinator behind the interface.
std::shared_ptr<NetworkPrintService> NetworkPrintServiceOf(std::shared_ptr<networkprinting::Coordinator> coordinator);

// One paired device, given together with the API options.
struct NetworkDeviceOptions {
  // The command broker bound to this device; when present the hardware routes are mounted. The
  // installed server never sets it.
  std::shared_ptr<networkhardware::Bound> Hardware;
  std::shared_ptr<NetworkPrintService> LocalPrinting;
  // 0 means kMaxLocalPrintDocumentBytes; allowed 1 to kMaxLocalPrintDocumentBytes.
  std::int64_t LocalPrintMaxDocumentBytes = 0;
  tenant::ID Tenant;
  std::string ID;    // a station id
  std::string Name;  // a station label
  std::string EnrollmentGeneration;
  std::shared_ptr<stations::WorkstationRepository> Workstations;
  std::shared_ptr<NetworkDeviceAccounts> Accounts;
  std::shared_ptr<NetworkDeviceApprover> Approver;
};

// The device's API: the full API over a copy of options changed for the device, behind the
// device-session marker, the local print route and, with a broker, the hardware routes. Construction
// refusals name the first unusable input.
Result<std::shared_ptr<http::Handler>> NewNetworkDeviceHandler(Options options, NetworkDeviceOptions device);

// The API options of the device: steps of NewNetworkDeviceHandler up to the options copy, with the
// device's zero document budget made the default.
Result<Options> networkDeviceAPIOptions(Options options, NetworkDeviceOptions& device);

// The sign-in of a paired device: a successful sign-in into another pharmacy is discarded as
// "authz.forbidden", as are password changes for another pharmacy and every probe.
class networkDeviceSignIn final : public SignInService {
 public:
  networkDeviceSignIn(std::shared_ptr<NetworkDeviceAccounts> next, tenant::ID scope)
      : next_(std::move(next)), scope_(std::move(scope)) {}
  Result<signin::Result> SignIn(const Context& ctx, const accountservice::Credentials& credentials) override;
  Result<signin::Result> Probe(const Context& ctx, const setup::AccountInstance& instance,
                               const accountservice::Credentials& credentials);
  [[nodiscard]] Error ChangePassword(const Context& ctx, const accountservice::PasswordChange& change) override;

 private:
  std::shared_ptr<NetworkDeviceAccounts> next_;
  tenant::ID scope_;
};

// The PIN sign-in of a paired device: results of another pharmacy are refused.
class networkDevicePINSignIn final : public PINSignInService {
 public:
  networkDevicePINSignIn(std::shared_ptr<PINSignInService> next, tenant::ID scope)
      : next_(std::move(next)), scope_(std::move(scope)) {}
  Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx) override;
  Result<signin::Result> SignInWithPIN(const Context& ctx, std::string_view user_id, std::string_view pin) override;

 private:
  std::shared_ptr<PINSignInService> next_;
  tenant::ID scope_;
};

// Wraps a device's API with the identity route; "httpapi: verified network identity is required" for a
// missing handler, an invalid or platform pharmacy, a device that is no valid network-setup device, an
// enrollment generation that is not 32 lower-case hex digits, or a revoked device.
Result<std::shared_ptr<http::Handler>> WithNetworkDeviceIdentity(std::shared_ptr<http::Handler> handler,
                                                                 const tenant::ID& pharmacy, const Options& options,
                                                                 const networkpairing::Device& device);

// The answer while the server has no approved binding: the identity route over an acceptable transport
// asks for authentication (GET and HEAD) or names its method; everything else is forbidden.
void RefuseUnpairedNetworkIdentity(http::ResponseWriter& w, http::Request& r);

}  // namespace veltrano::httpapi
