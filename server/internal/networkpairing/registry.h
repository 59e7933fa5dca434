// The device registry as its users see it: the devices paired with a pharmacy, looked up, listed and
// revoked, with the three failures every operation answers.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::networkpairing {

inline const Error kErrPairingDenied = errors::New("networkpairing: pairing denied");
inline const Error kErrStorageUnavailable = errors::New("networkpairing: storage unavailable");
inline const Error kErrInvalidInput = errors::New("networkpairing: invalid input");

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  // At most limit (1 to 10000) devices of the pharmacy by id; more is kErrStorageUnavailable.
  virtual Result<std::vector<Device>> ListLimit(const Context& ctx, const tenant::ID& tenant, int limit) = 0;
  // kErrPairingDenied for an unknown device.
  virtual Result<Device> Lookup(const Context& ctx, const tenant::ID& tenant, std::string_view id) = 0;
  // Marks the device revoked now; an already revoked one stays as it is. kErrPairingDenied when unknown.
  [[nodiscard]] virtual Error Revoke(const Context& ctx, const tenant::ID& tenant, std::string_view id) = 0;
};

}  // namespace veltrano::networkpairing
