// The workstation's pending pairing record: the server to pair with (its connection file byte for
// byte), the identity the workstation gives itself and the device token it will present once paired.
// Written once when pairing begins; every later pairing record is bound to the digest of its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/connection_file.h"

namespace veltrano::bootstrap {

inline constexpr std::string_view kPairingFileName = "pairing.sealed";
inline constexpr std::size_t kPairingJSONLimit = 131072;
inline constexpr std::int64_t kPairingFileCap = 262144;
// Absence probes of pairing files read at most this much.
inline constexpr std::int64_t kPairingProbeCap = 131072;

struct pairingRecord {
  std::int64_t Version = 0;
  std::string DeviceID;
  std::string DeviceName;
  std::string ServerConnection;
  std::string InstanceID;
  SecretText InstanceSecret;
  SecretText Bearer;

  friend bool operator==(const pairingRecord&, const pairingRecord&) = default;
  static void JsonFields(json::Fields<pairingRecord>& f) {
    f.Field("version", &pairingRecord::Version);
    f.Field("deviceId", &pairingRecord::DeviceID);
    f.Field("deviceName", &pairingRecord::DeviceName);
    f.Field("serverConnection", &pairingRecord::ServerConnection);
    f.Field("instanceId", &pairingRecord::InstanceID);
    f.Field("instanceSecret", &pairingRecord::InstanceSecret);
    f.Field("bearer", &pairingRecord::Bearer);
  }
};

// What the user supplies when beginning a pairing.
struct PairingInput {
  std::string ServerConnection;
  std::string DeviceName;
  // Only for a server that is not a demonstration server.
  std::string InstanceID;
  SecretText InstanceSecret;

  std::string String() const { return "bootstrap.PairingInput(redacted)"; }
};
void to_json(json::Writer& w, const PairingInput& in);

// One validated pending pairing record.
class PairingPending {
 public:
  const std::string& DeviceID() const { return r_.DeviceID; }
  const std::string& DeviceName() const { return r_.DeviceName; }
  const std::string& InstanceID() const { return r_.InstanceID; }
  std::string_view InstanceSecret() const { return r_.InstanceSecret.View(); }
  std::string_view BearerToken() const { return r_.Bearer.View(); }
  // The stored connection file's demonstration flag, without any time check.
  bool Demo() const;
  // The stored connection file checked at now, its authority included.
  Result<ServerDescriptor> CurrentServer(time::Time now) const;

  const pairingRecord& record() const { return r_; }
  [[nodiscard]] Error validate() const;
  std::string String() const { return "bootstrap.PairingPending(redacted)"; }

 private:
  explicit PairingPending(pairingRecord r) : r_(std::move(r)) {}
  friend Result<PairingPending> NewPairingPending(const PairingInput&, time::Time, rand::Source*);
  friend Result<PairingPending> LoadPairingPending(std::string_view, std::string_view);
  friend Result<PairingPending> pairingPendingFromRecord(pairingRecord r);
  pairingRecord r_;
};

Result<PairingPending> NewPairingPending(const PairingInput& input, time::Time now, rand::Source* entropy);
// Stores the record as "pairing.sealed"; succeeds also when exactly this record is stored already.
[[nodiscard]] Error CreatePairingPending(std::string_view dir, std::string_view masterKey,
                                         const PairingPending& pending);
Result<PairingPending> LoadPairingPending(std::string_view dir, std::string_view masterKey);
// SHA-256 of the bytes of "pairing.sealed" as stored.
Result<Digest> pendingDigest(std::string_view dir);
Result<SecretBytes> sealPairing(std::string_view masterKey, const PairingPending& pending);
// A record checked as a pending record would be (for tests of stored files).
Result<PairingPending> pairingPendingFromRecord(pairingRecord r);

// The canonical unpadded URL-safe base64 text of exactly 32 bytes.
bool pendingSecret(std::string_view text);
// The directory and key rules of every installation file operation: a 32-byte key and an absolute
// directory that is not a root.
bool pairingPreconditions(std::string_view dir, std::string_view masterKey);

}  // namespace veltrano::bootstrap
