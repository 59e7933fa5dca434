// The server side of workstation pairing: the service object with its store, account-service authority,
// administrator sessions, clock and random source; the request and answer records, which never show
// their contents; and the one error mapping every server-management failure passes before it leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/networkpairing/device.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/serveradmin/sessions.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

inline constexpr std::size_t kMaxSignInEmail = 320;
inline constexpr std::size_t kMaxSignInPassword = 1024;
inline constexpr std::size_t kMaxSignInCode = 128;
inline constexpr std::size_t kInstanceSecretBytes = 32;

// The account service in force and how to reach it.
struct PairingAuthority {
  std::string Origin;
  std::function<Result<std::shared_ptr<accountservice::Client>>(const accountservice::Config&)> BuildClient;
};

// What a workstation presents at preparation and redemption. Never shown: every text form is redacted
// and its JSON form is the string "[redacted]".
struct CandidateRequest {
  std::string ID;
  std::string PollSecret;
  std::string Bearer;
  networkpairing::Device Device;
  std::string Secret;  // 32 raw bytes
  accountservice::Credentials User;

  std::string String() const { return "servermanagement.CandidateRequest(redacted)"; }
  std::string GoString() const { return String(); }
  friend std::ostream& operator<<(std::ostream& os, const CandidateRequest& r) { return os << r.String(); }
};
void to_json(json::Writer& w, const CandidateRequest& r);

// What callers see of a candidate: the record the network-setup exchange carries.
using CandidateView = networksetup::Candidate;

// The answer of a poll: the candidate and, once approved, its challenge. Redacted like a request.
struct CandidateStatus {
  CandidateView Candidate;
  std::optional<networkpairing::Challenge> Challenge;

  std::string String() const { return "servermanagement.CandidateStatus(redacted)"; }
  std::string GoString() const { return String(); }
  friend std::ostream& operator<<(std::ostream& os, const CandidateStatus& s) { return os << s.String(); }
};
void to_json(json::Writer& w, const CandidateStatus& s);

// The server clock beside the pool's high-water mark, for the administrator who confirms a reset.
struct PairingClockState {
  time::Time ServerTime;
  std::optional<time::Time> HighWater;  // absent while no pool is stored
  bool Behind = false;
};

struct boundState;
struct storedCandidate;
struct pairingPool;

// One random source for every task: each read holds the mutex for the whole read.
class pairingEntropy final : public rand::Source {
 public:
  explicit pairingEntropy(std::shared_ptr<rand::Source> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] Error Read(std::span<std::uint8_t> buf) override;

 private:
  std::mutex mu_;
  std::shared_ptr<rand::Source> inner_;
};

class Pairing {
 public:
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // The gate the redemption holds; set once while the runtime is built, before any request.
  void SetDataGate(std::shared_ptr<DataGate> gate) { dataGate_ = std::move(gate); }

  const std::shared_ptr<DataGate>& dataGate() const { return dataGate_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const PairingAuthority& authority() const { return authority_; }
  const std::shared_ptr<serveradmin::Sessions>& sessions() const { return sessions_; }
  time::Time now() const { return clock_(); }
  const std::shared_ptr<rand::Source>& entropy() const { return entropy_; }

  // The account-service client of a request: the authority's origin, the device's instance id and
  // name, and a copy of the request's secret. "internal.unavailable" when it cannot be built.
  Result<std::shared_ptr<accountservice::Client>> client(const CandidateRequest& request) const;

  // ---- workstations (through the network-setup routes) ----

  // The server time and the expiry a workstation builds its candidate id from.
  Result<networksetup::CandidateWindow> CandidateWindow(const Context& ctx) const;
  // Admits, signs the user in and stores the candidate; the same request again gives the same view.
  Result<CandidateView> Prepare(const Context& ctx, const CandidateRequest& request) const;
  // The candidate and, once approved, its challenge; the poll secret is the proof.
  Result<CandidateStatus> Poll(const Context& ctx, std::string_view id, std::string_view pollSecret) const;
  // Enrolls the workstation of an approved candidate; the first redemption binds the server.
  Result<networkpairing::Device> Redeem(const Context& ctx, const CandidateRequest& request) const;

  // ---- the administrator (session token of the window) ----

  // The live candidates in stored order.
  Result<std::vector<CandidateView>> List(const Context& ctx, std::string_view token) const;
  // Issues the candidate's challenge once; approving again changes nothing.
  [[nodiscard]] Error Approve(const Context& ctx, std::string_view token, std::string_view id) const;
  // The clock and the stored mark; writes nothing.
  Result<PairingClockState> PairingClock(const Context& ctx, std::string_view token) const;
  // Lowers the mark to the clock and drops every candidate, only while the clock reads before the stored
  // mark and mark is that stored mark; "resource.conflict" otherwise.
  [[nodiscard]] Error ResetPairingClock(const Context& ctx, std::string_view token, time::Time mark) const;

  // ---- inside the package ----

  // The pairing state of a transaction, its pool carrying the origin in force.
  Result<boundState> read(const Context& ctx, store::Store& tx) const;
  // One checking transaction: read, observe, check, and save the pool when the mark advanced (also when
  // the check refused). A failed transaction is mapped; the check's result comes back unchanged.
  [[nodiscard]] Error snapshot(const Context& ctx,
                               const std::function<Error(const boundState& state, time::Time now)>& check) const;
  // After a failed write: records the observed reading in a transaction of its own, then maps failure.
  [[nodiscard]] Error observedFailure(const Context& ctx, time::Time observed, const Error& failure) const;
  // observe, warning (at most once a minute) when the clock reads before the mark.
  Result<bool> observeNow(pairingPool& pool, time::Time now) const;
  // The origin of the account service in force for a configuration.
  std::string origin(bool demo) const;

 private:
  Pairing() = default;
  friend Result<std::shared_ptr<Pairing>> NewPairing(std::shared_ptr<store::Store>, PairingAuthority,
                                                     std::shared_ptr<serveradmin::Sessions>,
                                                     std::function<time::Time()>, std::shared_ptr<rand::Source>);

  std::shared_ptr<DataGate> dataGate_;
  std::shared_ptr<store::Store> store_;
  PairingAuthority authority_;
  std::shared_ptr<serveradmin::Sessions> sessions_;
  std::function<time::Time()> clock_;
  std::shared_ptr<rand::Source> entropy_;
  // Unix nanoseconds of the clock reading of the last warning about a clock behind the mark; 0: none.
  mutable std::atomic<std::int64_t> lastBehindWarning_{0};
};

// "internal.unavailable" when a part is missing or the origin is no bare https origin.
Result<std::shared_ptr<Pairing>> NewPairing(std::shared_ptr<store::Store> store, PairingAuthority authority,
                                            std::shared_ptr<serveradmin::Sessions> sessions,
                                            std::function<time::Time()> clock, std::shared_ptr<rand::Source> random);

// Whether a request is well formed: a readable id, two secrets, a 32-byte instance secret, a candidate's
// device and a sign-in within its caps.
bool validCandidateRequest(const CandidateRequest& request);

// The error that may leave the server-management services: the restart guard as
// "database.restart_required"; a cancellation or deadline as "internal.unavailable"; the registry's
// denial as "authz.forbidden"; an application error as its code and parameters; anything else
// "internal.unavailable". The first keeps the guard, the denial nothing, the others only the context
// classes of err.
Error safePairingError(const Error& err);

}  // namespace veltrano::servermanagement
