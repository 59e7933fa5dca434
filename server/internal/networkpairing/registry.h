// The device registry as its users see it: the devices paired with a pharmacy, looked up, listed and
// revoked, with the three failures every operation answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

namespace veltrano::store {
class Store;
}
namespace veltrano::rand {
class Source;
}

namespace veltrano::networkpairing {

// The book of paired workstations in the encrypted collection "network-pairing": approval challenges,
// paired devices and device tokens, each secret kept only as its digest.
class Registry final : public DeviceRegistry {
 public:
  // kErrInvalidInput when any part is missing.
  static Result<std::shared_ptr<Registry>> New(std::shared_ptr<store::Store> store, std::function<time::Time()> now,
                                               std::shared_ptr<rand::Source> entropy);

  // A fresh challenge without replacement.
  Result<Challenge> Issue(const Context& ctx, const tenant::ID& tenant);
  // A challenge that may re-pair the named revoked device.
  Result<Challenge> IssueReplacement(const Context& ctx, const tenant::ID& tenant, std::string_view deviceID);
  // Binds the device (only its id, instance id and name are read) and the bearer token's digest; repeatable
  // with the same inputs.
  Result<Device> Redeem(const Context& ctx, const tenant::ID& tenant, std::string_view challengeID,
                        std::string_view code, const Device& binding, std::string_view bearer);
  // The paired, non-revoked device of the token: two point reads.
  Result<Device> Authenticate(const Context& ctx, const tenant::ID& tenant, std::string_view bearer);
  Result<Device> Lookup(const Context& ctx, const tenant::ID& tenant, std::string_view id) override;
  [[nodiscard]] Error Revoke(const Context& ctx, const tenant::ID& tenant, std::string_view id) override;
  // Every valid device, revoked ones included, sorted by id.
  Result<std::vector<Device>> List(const Context& ctx, const tenant::ID& tenant);
  Result<std::vector<Device>> ListLimit(const Context& ctx, const tenant::ID& tenant, int limit) override;

 private:
  Registry(std::shared_ptr<store::Store> store, std::function<time::Time()> now, std::shared_ptr<rand::Source> entropy)
      : store_(std::move(store)), now_(std::move(now)), entropy_(std::move(entropy)) {}
  Result<Challenge> issue(const Context& ctx, const tenant::ID& tenant, std::optional<std::string_view> replacing);
  Result<std::vector<Device>> list(const Context& ctx, const tenant::ID& tenant, int bound);

  std::shared_ptr<store::Store> store_;
  std::function<time::Time()> now_;
  std::shared_ptr<rand::Source> entropy_;
  std::mutex entropyMu_;
};

// The digest kinds of the two secrets.
enum class SecretPurpose { kDeviceToken, kChallengeCode };
// SHA-256 over the label, the purpose word, a zero byte and the 32 decoded bytes, as lower-case hex; empty
// when the text is not a secret (43 characters of canonical unpadded base64url of 32 bytes).
std::string SecretHash(SecretPurpose purpose, std::string_view secret);
// False unless both are 64 bytes; then compared in constant time.
bool SameHash(std::string_view a, std::string_view b);

}  // namespace veltrano::networkpairing
