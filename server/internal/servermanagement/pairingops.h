// Inside the package: what the pairing operations share (the candidate's view, the lookup by id, the
// refusals they create) and the first binding of the server that a redemption writes.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/servermanagement/binding.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/pool.h"
#include "server/internal/signin/signin.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

// The administrator's idle window for the pairing operations.
inline constexpr time::Duration kPairingSessionIdle = std::chrono::seconds(900);

[[nodiscard]] Error pairingForbidden();

CandidateView viewOf(const storedCandidate& c);
// The stored candidate with this id, or null.
storedCandidate* findCandidate(pairingPool& pool, std::string_view id);
const storedCandidate* findCandidate(const pairingPool& pool, std::string_view id);
presentedCandidate presentedOf(const CandidateRequest& request);

// The sign-in of a demonstration installation over its setup record (system clock); factory is asked
// only outside demonstration mode.
std::shared_ptr<signin::Service> demoSignIn(std::shared_ptr<store::Store> store, signin::ClientFactory factory);

// The start of a transaction that observes the clock: the state read (without the partner's secrets), the
// clock's reading in UTC, kept in *observed when given, and its observation.
struct observedState {
  boundState state;
  time::Time now;
  bool advanced = false;
};
Result<observedState> readObserved(const Pairing& p, const Context& ctx, store::Store& tx, time::Time* observed);

// A handle on the caller's transaction that never owns it.
std::shared_ptr<store::Store> borrowedStore(store::Store& tx);

// Binds the unbound server to the candidate's pharmacy inside the redemption's transaction: the binding
// record, the pharmacy's first settings document from the drafts, the drafts handed over and the staged
// partner data moved.
[[nodiscard]] Error firstBinding(const Context& ctx, store::Store& tx, std::string_view origin,
                                 const Configuration& config, const storedCandidate& candidate);

}  // namespace veltrano::servermanagement
