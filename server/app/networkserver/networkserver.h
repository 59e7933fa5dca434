// The workstation gate: the handler behind the server's TLS listener for paired workstations. It checks
// transport, request shape, path family and the bearer device token, admits at most a few device lookups
// at once per server and blocks peers that guess tokens, looks the device up, checks revocation, client
// version and presence, and hands the request to the services that own the client-trust, client-update
// and client-log routes or to the device's own API handler, which it reuses per device identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store {
class Store;
}
namespace veltrano::datachanges {
class Tracker;
}

namespace veltrano::networkserver {

inline constexpr time::Duration kLookupLimit = std::chrono::seconds(5);
inline constexpr std::int64_t kAdmissionFailures = 32;
inline constexpr time::Duration kAdmissionWindow = std::chrono::seconds(60);
inline constexpr time::Duration kAdmissionBlock = std::chrono::seconds(60);
inline constexpr std::int64_t kAdmissionPeers = 1024;
inline constexpr int kLookupSlots = 16;
inline constexpr time::Duration kRefusalLogInterval = std::chrono::seconds(600);
inline constexpr std::size_t kRefusalLogKeys = 1024;
inline constexpr std::size_t kMaxBearerLength = 4096;
inline constexpr time::Duration kHandlerAge = std::chrono::seconds(30);

inline const Error kErrNoHandler = errors::New("networkserver: the device router factory returned no handler");
inline const Error kErrOptions =
    errors::New("networkserver: a pharmacy, device registry and bound router factory are required");

// Resolves a bearer device token to its paired device.
class Devices {
 public:
  virtual ~Devices() = default;
  virtual Result<networkpairing::Device> Authenticate(const Context& ctx, const tenant::ID& tenant,
                                                      std::string_view token) = 0;
};

// The request's admitted context and the function that ends the admission.
using Admission = std::pair<Context, std::function<void()>>;

// Admits one request of a device and keeps its presence.
class Presence {
 public:
  virtual ~Presence() = default;
  virtual Result<Admission> AdmitWithin(const Context& lookup, const Context& request, const tenant::ID& tenant,
                                        const networkpairing::Device& device) = 0;
};

// Serves the client-trust document and its acknowledgement.
class ClientTrust {
 public:
  virtual ~ClientTrust() = default;
  virtual void ServeTrust(http::ResponseWriter& w, http::Request& r, const networkpairing::Device& device) = 0;
};

// Receives uploaded client logs.
class ClientLogs {
 public:
  virtual ~ClientLogs() = default;
  virtual void ServeLogs(http::ResponseWriter& w, http::Request& r, const networkpairing::Device& device) = 0;
};

using HandlerFunc =
    std::function<Result<std::shared_ptr<http::Handler>>(const Context& ctx, const networkpairing::Device& device)>;

struct Options {
  tenant::ID Tenant;
  std::shared_ptr<networkserver::Devices> Devices;
  HandlerFunc HandlerFor;
  std::shared_ptr<networkserver::Presence> Presence;
  std::string ServerVersion;
  std::shared_ptr<http::Handler> ClientUpdates;
  std::shared_ptr<networkserver::ClientTrust> ClientTrust;
  std::shared_ptr<networkserver::ClientLogs> ClientLogs;
  // The process logger when unset.
  std::optional<log::Logger> Log;
};

// The gate handler; now drives the admission throttle and the refusal log.
Result<std::shared_ptr<http::Handler>> newWithClock(std::shared_ptr<time::Clock> now, Options options);

// The identity a per-device handler is built for; any difference gives another handler.
struct deviceKey {
  std::string ID;
  std::string InstanceID;
  std::string Name;
  std::string EnrollmentGeneration;
  std::int64_t PairedAt = 0;  // Unix nanoseconds

  friend bool operator==(const deviceKey&, const deviceKey&) = default;
};
deviceKey keyOf(const networkpairing::Device& device);

struct deviceKeyHash {
  std::size_t operator()(const deviceKey& k) const;
};

// The factory's handlers reused per device identity for 30 s, until the tenant's accounts or staff change
// (through the change tracker of the store stack; without one only the age counts). Revoked devices are
// built on every call.
HandlerFunc reuseHandlers(const std::shared_ptr<store::Store>& store, const tenant::ID& tenant,
                          std::shared_ptr<time::Clock> now, HandlerFunc factory);

}  // namespace veltrano::networkserver
