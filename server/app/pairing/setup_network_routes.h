// The workstation's pairing routes of the installation pages: begin, prepare, poll, redeem and renew over
// the pairing controller (check and trust stay with the installation handler's connection check).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/rand.h"
#include "server/app/installation/native_install.h"
#include "server/app/pairing/pairing_controller.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {

// The longest connection text a begin request may carry.
inline constexpr std::size_t kNetworkConnectionLimit = 65536;

// Never shown: every text form is redacted and it logs as "[redacted]".
struct nativeNetworkBeginRequest : log::LogValuer {
  std::string ServerConnection;
  std::string DeviceName;
  networksetup::UserCredentials User;
  // The workstation's account-service instance, for a server that is not a demonstration one.
  std::string InstanceID;
  std::string InstanceSecret;

  std::string String() const { return "nativeNetworkBeginRequest(redacted)"; }
  std::string GoString() const { return String(); }
  log::Value LogValue() const override { return log::Value::String(std::string(networksetup::kRedactedLog)); }
  friend std::ostream& operator<<(std::ostream& os, const nativeNetworkBeginRequest& r) { return os << r.String(); }
  static void JsonFields(json::Fields<nativeNetworkBeginRequest>& f) {
    f.Field("serverConnection", &nativeNetworkBeginRequest::ServerConnection);
    f.Field("deviceName", &nativeNetworkBeginRequest::DeviceName);
    f.Field("user", &nativeNetworkBeginRequest::User);
    f.Field("instanceId", &nativeNetworkBeginRequest::InstanceID, json::kOmitEmpty);
    f.Field("instanceSecret", &nativeNetworkBeginRequest::InstanceSecret, json::kOmitEmpty);
  }
};

struct nativeNetworkUserRequest : log::LogValuer {
  networksetup::UserCredentials User;

  std::string String() const { return "nativeNetworkUserRequest(redacted)"; }
  std::string GoString() const { return String(); }
  log::Value LogValue() const override { return log::Value::String(std::string(networksetup::kRedactedLog)); }
  friend std::ostream& operator<<(std::ostream& os, const nativeNetworkUserRequest& r) { return os << r.String(); }
  static void JsonFields(json::Fields<nativeNetworkUserRequest>& f) {
    f.Field("user", &nativeNetworkUserRequest::User);
  }
};

// The five public steps of the pairing.
class nativePairingSteps {
 public:
  virtual ~nativePairingSteps() = default;
  virtual Result<nativePairingResult> Begin(const Context& ctx, bootstrap::PairingInput input,
                                            const networksetup::UserCredentials& user) = 0;
  virtual Result<nativePairingResult> Prepare(const Context& ctx, const networksetup::UserCredentials& user) = 0;
  virtual Result<nativePairingResult> Poll(const Context& ctx) = 0;
  virtual Result<nativePairingResult> Redeem(const Context& ctx, const networksetup::UserCredentials& user) = 0;
  virtual Result<nativePairingResult> Renew(const Context& ctx, const networksetup::UserCredentials& user) = 0;
};

// The workstation's pairing controller as the routes' steps.
class nativePairingControllerSteps final : public nativePairingSteps {
 public:
  explicit nativePairingControllerSteps(nativePairingController controller) : controller_(std::move(controller)) {}
  Result<nativePairingResult> Begin(const Context& ctx, bootstrap::PairingInput input,
                                    const networksetup::UserCredentials& user) override {
    return controller_.Begin(ctx, std::move(input), user);
  }
  Result<nativePairingResult> Prepare(const Context& ctx, const networksetup::UserCredentials& user) override {
    return controller_.Prepare(ctx, user);
  }
  Result<nativePairingResult> Poll(const Context& ctx) override { return controller_.Poll(ctx); }
  Result<nativePairingResult> Redeem(const Context& ctx, const networksetup::UserCredentials& user) override {
    return controller_.Redeem(ctx, user);
  }
  Result<nativePairingResult> Renew(const Context& ctx, const networksetup::UserCredentials& user) override {
    return controller_.Renew(ctx, user);
  }
  const nativePairingController& controller() const { return controller_; }

 private:
  nativePairingController controller_;
};

// The routes begin, prepare, poll, redeem and renew over the steps; any other path is
// "request.invalid_parameter".
class nativePairingRoutes final : public nativeNetworkController {
 public:
  explicit nativePairingRoutes(std::shared_ptr<nativePairingSteps> steps) : steps_(std::move(steps)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  const std::shared_ptr<nativePairingSteps>& steps() const { return steps_; }

 private:
  std::shared_ptr<nativePairingSteps> steps_;
};

// defaultNativeNetworkController with the random source to check and use.
Result<std::shared_ptr<nativeNetworkController>> nativeNetworkControllerWith(std::string_view kind,
                                                                             const InstalledSettingsLoader& load,
                                                                             const OpenVault& open,
                                                                             std::shared_ptr<rand::Source> random);

// The step's failure as the page reads it: "Retry-After" for a rate limit of 1 to 86,400 whole seconds.
void writeNativePairingError(http::ResponseWriter& w, const Error& err);

}  // namespace veltrano::app
