// The server TLS state: the certificates served now, renewed while the server runs (a new leaf under the
// same authority near the leaf's end; towards the authority's end a new authority prepared beside the
// active one, confirmed by the workstations and then made active), kept as sealed "tls-" generations.
// Every operation is a function on values: it returns a new state and leaves the given one as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/bootstrap/listener.h"

namespace veltrano::bootstrap {

inline const Error kErrTooManyConfirmations = errors::New("bootstrap: too many CA confirmations");

inline constexpr std::string_view kTLSStatePrefix = "tls-";
inline constexpr std::size_t kMaxAcknowledged = 256;
// A clock more than this far ahead of the last plausible time is not trusted for new leaves.
inline constexpr time::Duration kClockJumpLimit = std::chrono::hours(24 * 14);

struct ServerTLSState {
  std::int64_t Version = 0;
  std::uint64_t Generation = 0;
  // The fingerprint of the profile's authority: identifies the installation, never changes.
  std::string Installation;
  ServerTLSMaterial Active;
  std::optional<ServerTLSMaterial> Pending;
  // Keys of the workstations that confirmed the pending authority.
  std::vector<std::string> Acknowledged;
  // The latest plausible wall-clock time observed, in whole seconds; zero when unset.
  time::Time Seen;

  // The active material (and any pending one) checked without a clock against the base's addresses.
  [[nodiscard]] Error validate(const ServerListener& base) const;
  std::string String() const { return "bootstrap.ServerTLSState(redacted)"; }
  friend bool operator==(const ServerTLSState&, const ServerTLSState&) = default;

  static void JsonFields(json::Fields<ServerTLSState>& f) {
    f.Field("version", &ServerTLSState::Version);
    f.Field("generation", &ServerTLSState::Generation);
    f.Field("installation", &ServerTLSState::Installation);
    f.Field("active", &ServerTLSState::Active);
    f.Field("pending", &ServerTLSState::Pending, json::kOmitEmpty);
    f.Field("acknowledged", &ServerTLSState::Acknowledged, json::kOmitEmpty);
    f.Field("seen", &ServerTLSState::Seen, json::kOmitZero);
  }
};

// SHA-256 of the DER of the first PEM block in pem, 64 lower-case hex digits; "" without a block.
std::string ServerTLSFingerprint(std::string_view pem);
// A paired workstation's key: its device id, "/", its enrollment generation.
std::string ServerTLSDeviceKey(std::string_view deviceID, std::uint64_t enrollmentGeneration);
// The same with the enrollment generation as the pairing registry keeps it (32 hex digits).
std::string ServerTLSDeviceKey(std::string_view deviceID, std::string_view enrollmentGeneration);

ServerTLSState InitialServerTLS(const ServerListener& listener);
// The base's addresses with the active (or pending) material.
ServerListener Listener(const ServerTLSState& state, const ServerListener& base);
std::optional<ServerListener> PendingListener(const ServerTLSState& state, const ServerListener& base);
// The active material checked without a clock, ready to serve.
Result<ServerCertificate> Certificate(const ServerTLSState& state, const ServerListener& base);
bool PendingValidAt(const ServerTLSState& state, time::Time now, const ServerListener& base);
// The pending authority was made before the active leaf expires.
bool PendingPreparedInTime(const ServerTLSState& state);
ServerTLSState Observe(const ServerTLSState& state, time::Time now);
bool ClockPlausible(const ServerTLSState& state, time::Time now);
// Adds a workstation's confirmation of the pending authority; a confirmation of anything else leaves
// the state as it is, without error.
Result<ServerTLSState> Acknowledge(const ServerTLSState& state, std::string_view key, std::string_view fingerprint);
bool AcknowledgedBy(const ServerTLSState& state, std::string_view key);
ServerTLSState PromoteServerTLS(const ServerTLSState& state);

struct Renewal {
  ServerTLSState State;
  bool Changed = false;
};
Result<Renewal> RenewServerTLS(const ServerTLSState& state, const std::optional<ServerListener>& base, time::Time now,
                               rand::Source* random);

struct LoadedServerTLS {
  // Generations tried and not usable, newest first, for the caller's log.
  std::vector<std::uint64_t> Unusable;
  ServerTLSState State;
  // Only a missing base or an unreadable directory; the state is then the initial one (if any).
  Error Err;
};
LoadedServerTLS LoadServerTLS(std::string_view dir, std::string_view masterKey,
                              const std::optional<ServerListener>& base);
// Writes the state as a new generation and gives back what was stored, with its generation number.
Result<ServerTLSState> SaveServerTLSState(std::string_view dir, std::string_view masterKey,
                                          const std::optional<ServerListener>& base, const ServerTLSState& state);
[[nodiscard]] Error SaveServerTLS(std::string_view dir, std::string_view masterKey,
                                  const std::optional<ServerListener>& base, const ServerTLSState& state);

// Whether a leaf under authority is to be renewed at now.
bool renewalDue(const X509Cert& leaf, const X509Cert& authority, time::Time now);

}  // namespace veltrano::bootstrap
