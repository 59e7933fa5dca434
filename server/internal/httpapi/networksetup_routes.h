// The network-setup routes an unpaired workstation reaches over the TLS listener: the candidate window,
// preparation, polling and redemption, each with a strict body, under one pairing budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/servermanagement/pairing.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kNetworkSetupTime = "/api/v1/network-setup/time";
inline constexpr std::string_view kNetworkSetupPrepare = "/api/v1/network-setup/prepare";
inline constexpr std::string_view kNetworkSetupPoll = "/api/v1/network-setup/poll";
inline constexpr std::string_view kNetworkSetupRedeem = "/api/v1/network-setup/redeem";
inline constexpr std::chrono::seconds kNetworkPairingBudget{15};

// The four operations of the pairing service behind the routes.
class NetworkPairingService {
 public:
  virtual ~NetworkPairingService() = default;
  virtual Result<networksetup::CandidateWindow> CandidateWindow(const Context& ctx) = 0;
  virtual Result<servermanagement::CandidateStatus> Poll(const Context& ctx, std::string_view id,
                                                         std::string_view pollSecret) = 0;
  virtual Result<servermanagement::CandidateView> Prepare(const Context& ctx,
                                                          const servermanagement::CandidateRequest& request) = 0;
  virtual Result<networkpairing::Device> Redeem(const Context& ctx,
                                                const servermanagement::CandidateRequest& request) = 0;
};

// The server-management pairing as the routes' service.
std::shared_ptr<NetworkPairingService> NetworkPairingOf(std::shared_ptr<servermanagement::Pairing> pairing);

// How often the routes may be used: per route class, per client address, per installation, and how many
// run at once. All state lives in memory for the handler's lifetime.
class pairingBudget : public std::enable_shared_from_this<pairingBudget> {
 public:
  static constexpr std::size_t kPollClass = 120;
  static constexpr std::size_t kPortalClass = 24;
  static constexpr std::size_t kMaxPeers = 1024;
  static constexpr std::size_t kPerPeer = 30;
  static constexpr int kMaxActive = 8;
  static constexpr std::size_t kMaxInstallations = 256;
  static constexpr std::size_t kPerInstallation = 5;

  explicit pairingBudget(std::function<time::Time()> now) : now_(std::move(now)) {}

  // A release operation (runs once, later calls do nothing), or "auth.rate_limited".
  Result<std::function<void()>> reserve(bool pollClass, std::string_view remoteAddr);
  // One prepare or redeem of the installation, or "auth.rate_limited".
  [[nodiscard]] Error credential(std::string_view instanceID);

  int active() const;
  std::size_t recorded() const;  // instants held in the class and peer lists

 private:
  using instants = std::deque<time::Time>;
  void release();

  mutable std::mutex mu_;
  std::function<time::Time()> now_;
  instants portal_;
  instants polls_;
  std::map<std::string, instants> peers_;
  std::map<std::string, instants> credentials_;
  int active_ = 0;
};

// Drops the instants not after cutoff from the front of a list.
void pairingTrim(std::deque<time::Time>& list, time::Time cutoff);
// pairingTrim on every entry; entries left empty are deleted.
void pairingTrimMap(std::map<std::string, std::deque<time::Time>>& map, time::Time cutoff);
// The canonical IP text of the host of a remote address, or "unknown".
std::string pairingPeer(std::string_view remoteAddr);
// "auth.rate_limited" with the wait in whole seconds, at least 1.
Error pairingLimited(time::Duration wait);

// The transport the network-setup routes and the device identity accept: TLS 1.3 or newer, no "Origin"
// header, no non-empty "Upgrade", no query (not even a bare "?") and no escaped path form.
bool networkSetupTransportAllowed(const http::Request& r);

// Exactly 43 characters of canonical unpadded base64url for 32 bytes.
bool validPairingSecret(std::string_view text);
// Exactly 32 lower-case hexadecimal digits.
bool validPairingHex(std::string_view text);
// The pairing request of a prepare or redeem body, or "authz.forbidden".
Result<servermanagement::CandidateRequest> pairingRequest(const networksetup::EnrollmentRequest& body);
// A coded error keeps code and parameters; anything else is "internal.unavailable". Only the cancellation,
// deadline and environment classes of the cause stay.
Error safeNetworkPairingError(const Error& err);
// The ten candidate members, without the challenge.
networksetup::Candidate publicPairingCandidate(const servermanagement::CandidateStatus& status);

struct networkPairingHTTP {
  std::shared_ptr<NetworkPairingService> service;
  std::shared_ptr<pairingBudget> budget;
  std::chrono::nanoseconds requestBudget = kNetworkPairingBudget;

  void admit(http::ResponseWriter& w, http::Request& r, std::string_view route) const;
  void execute(http::ResponseWriter& w, http::Request& r, std::string_view route) const;
};

// The handler of the four routes; "httpapi: network pairing dependencies are required" without service
// or clock.
Result<std::shared_ptr<http::Handler>> newNetworkPairing(std::shared_ptr<NetworkPairingService> service,
                                                         std::function<time::Time()> clock, const Options& options);

namespace detail {
// newNetworkPairing with another execution budget, for tests.
Result<std::shared_ptr<http::Handler>> newNetworkPairingBudgeted(std::shared_ptr<NetworkPairingService> service,
                                                                 std::function<time::Time()> clock,
                                                                 const Options& options,
                                                                 std::chrono::nanoseconds budget);
}  // namespace detail

}  // namespace veltrano::httpapi
