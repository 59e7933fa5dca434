// Inside the package: the pairing candidate pool, the one server-wide record of the workstations that
// asked to pair (platform record "server-pairing-candidates"), with the rules every stored field must
// meet, the digests of the workstation's secrets and the clock's high-water mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

inline constexpr std::int64_t kPoolSchema = 2;
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::size_t kMaxPharmacyName = 512;
inline constexpr std::size_t kMaxOrigin = 2048;
// A candidate's lifetime, and how long after it an approval's challenge may run.
inline constexpr time::Duration kCandidateLifetime = std::chrono::seconds(600);

// The digest context: stored digests depend on these texts, so they never change.
inline constexpr std::string_view kPairingHashPrefix = "veltrano-pair/1";
inline constexpr std::string_view kPurposePoll = "poll";
inline constexpr std::string_view kPurposeBearer = "bearer";
inline constexpr std::string_view kPurposeInstance = "instkey";

// The cause behind the refusal of a clock reading before the pool's high-water mark.
inline const Error errClockBehindMark =
    errors::New("servermanagement: the clock reads before the pairing high-water mark");

struct storedCandidate {
  std::string ID;
  networkpairing::Device Device;
  std::string Tenant;
  std::string PharmacyName;
  std::string UserID;
  std::string PollHash;
  std::string BearerHash;
  std::string SecretHash;
  time::Time CreatedAt;
  time::Time ExpiresAt;
  std::optional<networkpairing::Challenge> Challenge;  // present once approved
  bool Consumed = false;

  friend bool operator==(const storedCandidate&, const storedCandidate&) = default;
  static void JsonFields(json::Fields<storedCandidate>& f);
};

struct pairingPool {
  std::int64_t Schema = kPoolSchema;
  bool Bound = false;
  std::string Origin;
  time::Time HighWater;
  // Null in the stored form while the list never held an entry; an empty array once it did.
  std::optional<std::vector<storedCandidate>> Candidates;
  // The store version read; 0 while no document exists. Not stored.
  std::int64_t version = 0;

  friend bool operator==(const pairingPool&, const pairingPool&) = default;
  static void JsonFields(json::Fields<pairingPool>& f);
};

// ---- field rules ----

// 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool pairingIdentifier(std::string_view text);
// At most limit bytes of UTF-8, not blank, without a control character (U+0000-001F, U+007F-009F).
bool pairingText(std::string_view text, std::size_t limit);
// 43 characters of strict unpadded base64url for 32 bytes.
bool pairingSecret(std::string_view text);
// Exactly 2n lower-case hex digits.
bool pairingHex(std::string_view text, std::size_t n);
// An https origin: a host, an optional port of 1 to 65535, nothing else; at most 2,048 bytes.
bool pairingOrigin(std::string_view text);
// A device as a workstation asks with it: identifiers, name, and nothing the registry sets.
bool candidateDevice(const networkpairing::Device& device);
// "demo" for itself, otherwise a pharmacy tenant.
Result<tenant::ID> storedPairingTenant(std::string_view text);

// ---- digests ----

// SHA-256 over prefix, purpose, a zero byte and data, as 64 lower-case hex digits.
std::string pairingHash(std::string_view purpose, std::string_view data);
// Equal lengths and equal bytes, every byte compared.
bool equalDigest(std::string_view a, std::string_view b);

// ---- candidate tests ----

// What a workstation presents for its candidate; the instance secret as its 32 raw bytes.
struct presentedCandidate {
  std::string ID;
  networkpairing::Device Device;
  std::string PollSecret;
  std::string Bearer;
  std::string InstanceSecret;
};

bool live(const storedCandidate& c, time::Time now);
bool matches(const storedCandidate& c, const presentedCandidate& presented);
bool lifetimeFromID(const storedCandidate& c);
bool digestsWellFormed(const storedCandidate& c);
bool wellFormed(const storedCandidate& c, time::Time highWater);
bool approvalWellFormed(const storedCandidate& c);

// ---- the record ----

// The pool as stored, or the empty pool at version 0 when there is none. Store failures come back
// unchanged; a record that breaks any rule is "internal.unavailable" (it is never repaired or dropped).
Result<pairingPool> readPairingPool(const Context& ctx, store::Store& tx);
// Writes the pool at its version (0: it must not exist yet) and takes on the stored version. Store
// failures come back unchanged; an encoding over 65,536 bytes is "internal.unavailable".
[[nodiscard]] Error savePairingPool(const Context& ctx, store::Store& tx, pairingPool& pool);
// Keeps, in order, the candidates that expire after now.
void prune(pairingPool& pool, time::Time now);
// Takes now as the high-water mark; whether the mark moved. A zero time, a year past 9999 and a time
// before the mark are refused ("internal.unavailable"; the last with errClockBehindMark as its cause)
// and leave the pool as it was.
Result<bool> observe(pairingPool& pool, time::Time now);
// The administrator-confirmed repair of a mark that a clock once set ahead: every candidate goes (each
// was checked against the old mark) and the mark becomes now. Refuses a time observe would refuse
// without regard to the mark.
[[nodiscard]] Error resetPool(pairingPool& pool, time::Time now);

struct demoBound {
  Configuration config;
  pairingPool pool;
  BoundInstallation bound;
};

// The bound installation of a demonstration installation, from its setup record, the demonstration
// pharmacy's settings and the pool.
Result<demoBound> readDemoBound(const Context& ctx, store::Store& tx, const Configuration& config);

}  // namespace veltrano::servermanagement
