/*
 * Works out when a server's certificates must be replaced and carries the result from one state
 * value to the next. LoadServerTLS picks the newest stored generation that passes its checks, or
 * falls back to the state built from the listener profile. RenewServerTLS may place a new
 * authority in Pending, Acknowledge collects device keys against its fingerprint, and
 * PromoteServerTLS moves it into Active. Observe maintains Seen, which renewal uses as the base
 * for new leaves when the clock has jumped too far. A changed state reaches storage only through
 * SaveServerTLSState, so callers must save it.
 */
#include "server/internal/bootstrap/tls_state.h"

#include <algorithm>
#include <ranges>

#include "base/codec.h"
#include "server/internal/bootstrap/sealed.h"

namespace veltrano::bootstrap {
namespace {

time::Time Seconds(time::Time t) { return t.UTC().Truncate(std::chrono::seconds(1)); }

ServerListener WithMaterial(const ServerListener& base, const ServerTLSMaterial& m) {
  return ServerListener{base.ListenAddr, base.Origin,        m.CertificatePEM,
                        m.PrivateKeyPEM, m.CACertificatePEM, m.CAPrivateKeyPEM};
}

// The listener check without a clock and, when a key is there, the authority key check.
Error CheckMaterial(const ServerListener& base, const ServerTLSMaterial& m, bool keyRequired) {
  // The active authority's key may be absent, but a pending authority must bring its own, since
  // renewal has to issue leaves under it.
  if (keyRequired && m.CAPrivateKeyPEM.empty()) return kErrProfile;
  return WithMaterial(base, m).validate();
}

}  // namespace

std::string ServerTLSFingerprint(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  // A block without its END line, or one that does not decode, is skipped and the search resumes
  // at the next BEGIN.
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const std::size_t typeEnd = pem.find(kDashes, at + kBegin.size());
    if (typeEnd == std::string_view::npos) break;
    const std::string_view type = pem.substr(at + kBegin.size(), typeEnd - at - kBegin.size());
    const std::string end = "-----END " + std::string(type) + "-----";
    const std::size_t endAt = pem.find(end, typeEnd);
    if (endAt == std::string_view::npos) continue;
    auto der = serverTLSPEM(pem.substr(at, endAt + end.size() - at), type);
    if (!der) continue;
    const Digest d = SHA256(der->View());
    return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()));
  }
  return "";
}

std::string ServerTLSDeviceKey(std::string_view deviceID, std::uint64_t enrollmentGeneration) {
  return ServerTLSDeviceKey(deviceID, std::to_string(enrollmentGeneration));
}

// Device "d1" with generation "7" gives "d1/7"; the numeric overload ends up here too, so both
// spell keys alike.
std::string ServerTLSDeviceKey(std::string_view deviceID, std::string_view enrollmentGeneration) {
  return std::string(deviceID) + "/" + std::string(enrollmentGeneration);
}

ServerTLSState InitialServerTLS(const ServerListener& listener) {
  ServerTLSState s;
  s.Version = 1;
  // Taken from the profile's authority, not from whichever is active later, so it still matches
  // the profile after a promotion.
  s.Installation = ServerTLSFingerprint(listener.CACertificatePEM.View());
  s.Active = listener.Material();
  return s;
}

ServerListener Listener(const ServerTLSState& state, const ServerListener& base) {
  return WithMaterial(base, state.Active);
}

std::optional<ServerListener> PendingListener(const ServerTLSState& state, const ServerListener& base) {
  if (!state.Pending) return std::nullopt;
  return WithMaterial(base, *state.Pending);
}

Result<ServerCertificate> Certificate(const ServerTLSState& state, const ServerListener& base) {
  return Listener(state, base).certificate(std::nullopt);
}

bool PendingValidAt(const ServerTLSState& state, time::Time now, const ServerListener& base) {
  // A zero time is refused outright, so an unset clock never makes pending material count as
  // valid.
  if (!state.Pending || now.IsZero()) return false;
  return static_cast<bool>(WithMaterial(base, *state.Pending).certificate(now));
}

bool PendingPreparedInTime(const ServerTLSState& state) {
  if (!state.Pending) return false;
  auto pendingCA = parseServerCA(state.Pending->CACertificatePEM.View());
  auto leaf = parseLeaf(state.Active.CertificatePEM.View());
  // Adding the 48 hours back recovers the issue time: an authority starting on 30 May at 12:00 was
  // issued on 1 June at 12:00, and that must lie before the active leaf's end.
  if (!pendingCA || !leaf) return false;
  // An authority starts 48 hours before its issue.
  return pendingCA->NotBefore().Add(std::chrono::hours(48)).Before(leaf->NotAfter());
}

ServerTLSState Observe(const ServerTLSState& state, time::Time now) {
  ServerTLSState next = state;
  const time::Time t = Seconds(now);
  // With nothing pending, or no time seen yet, the clock is taken as it is, even if it moves
  // backwards.
  if (!state.Pending || state.Seen.IsZero()) {
    next.Seen = t;
  } else if (!t.After(state.Seen)) {
    // While a switch is pending the last plausible time never goes back.
  } else if (t.Sub(state.Seen) <= kClockJumpLimit) {
    next.Seen = t;
  } else if (auto leaf = parseLeaf(state.Active.CertificatePEM.View()); leaf && t.Before(leaf->NotAfter())) {
    // A jump of over 14 days still counts while the active leaf has not expired; past that end,
    // Seen stays where it was.
    next.Seen = t;
  }
  return next;
}

bool ClockPlausible(const ServerTLSState& state, time::Time now) {
  // Only forward jumps are limited: with Seen on 1 June, 15 June at the same hour passes and 16
  // June does not, while any earlier time passes.
  return !state.Seen.IsZero() && now.Sub(state.Seen) <= kClockJumpLimit;
}

Result<ServerTLSState> Acknowledge(const ServerTLSState& state, std::string_view key, std::string_view fingerprint) {
  if (!state.Pending || key.empty() || fingerprint != ServerTLSFingerprint(state.Pending->CACertificatePEM.View()))
    return state;
  // Checked before the limit, so a workstation that repeats its confirmation succeeds even when
  // the list is full.
  if (AcknowledgedBy(state, key)) return state;
  if (state.Acknowledged.size() >= kMaxAcknowledged) return Fail(kErrTooManyConfirmations);
  ServerTLSState next = state;
  next.Acknowledged.emplace_back(key);
  return next;
}

bool AcknowledgedBy(const ServerTLSState& state, std::string_view key) {
  return std::find(state.Acknowledged.begin(), state.Acknowledged.end(), key) != state.Acknowledged.end();
}

ServerTLSState PromoteServerTLS(const ServerTLSState& state) {
  if (!state.Pending) return state;
  ServerTLSState next = state;
  next.Active = *state.Pending;
  next.Pending.reset();
  // The confirmations belonged to the authority that has just become active, and validate refuses
  // any that remain without a pending one. Whether enough workstations confirmed is for the caller
  // to decide beforehand.
  next.Acknowledged.clear();
  return next;
}

bool renewalDue(const X509Cert& leaf, const X509Cert& authority, time::Time now) {
  if (now.Before(authority.NotBefore())) return false;
  // The end a leaf issued now would get; if that is not in the future, issuing one is pointless.
  const time::Time next = leafNotAfter(authority, now);
  if (!next.After(now)) return false;
  // A leaf that is not valid yet cannot serve, so it is replaced whatever its remaining life.
  if (now.Before(leaf.NotBefore())) return true;
  if (leaf.NotAfter().Sub(now) > leafRenewalThreshold()) return false;
  // Near the authority's end every new leaf is cut at its end: issue one only if it outlives this one.
  return next.After(leaf.NotAfter());
}

Result<Renewal> RenewServerTLS(const ServerTLSState& state, const std::optional<ServerListener>& base, time::Time now,
                               rand::Source* random) {
  if (!base || now.IsZero() || random == nullptr) return Fail(kErrProfile);
  auto host = serverListenerHost(base->ListenAddr, base->Origin);
  if (!host) return Fail(kErrProfile);
  auto leaf = parseLeaf(state.Active.CertificatePEM.View());
  auto authority = parseServerCA(state.Active.CACertificatePEM.View());
  if (!leaf || !authority) return Fail(kErrProfile);
  if (now.Before(authority->NotBefore())) return Fail(kErrClockBeforeCA);

  // After a jump of more than 14 days beyond Seen, new leaves are based on Seen instead of the
  // doubtful clock; a zero Seen leaves now in use.
  const time::Time leafBase = !state.Seen.IsZero() && now.Sub(state.Seen) > kClockJumpLimit ? state.Seen : now;
  auto key = parseCAKey(state.Active.CAPrivateKeyPEM.View(), *authority);
  // A missing or unusable key is no error: the empty key rules out a new active leaf and makes a
  // new authority due below.
  const PrivateKey activeKey = key ? *key : PrivateKey();

  Renewal r{state, false};
  // A successor is prepared once the authority's remaining life no longer exceeds a full leaf
  // lifetime plus the renewal threshold. An existing pending authority is kept, so confirmations
  // already collected stay meaningful.
  if (!state.Pending &&
      (!activeKey || authority->NotAfter().Sub(now) <= leafLifetime(Seconds(now)) + leafRenewalThreshold())) {
    auto chain = newServerTLSChain(*host, now, *random);
    if (!chain) return Fail(chain.error());
    r.State.Pending = std::move(*chain);
    r.State.Acknowledged.clear();
    r.Changed = true;
  }
  if (activeKey && renewalDue(*leaf, *authority, now)) {
    auto issued = issueServerTLSLeaf(*host, now, leafBase, *authority, activeKey, state.Active.CACertificatePEM.View(),
                                     state.Active.CAPrivateKeyPEM.View(), *random);
    if (!issued) return Fail(issued.error());
    r.State.Active = std::move(*issued);
    r.Changed = true;
  }
  // Looks at the pending material in the new state, so a chain made just above goes through the
  // same check.
  if (r.State.Pending) {
    const ServerTLSMaterial& pending = *r.State.Pending;
    auto pendingLeaf = parseLeaf(pending.CertificatePEM.View());
    auto pendingCA = parseServerCA(pending.CACertificatePEM.View());
    if (!pendingLeaf || !pendingCA) return Fail(kErrProfile);
    if (renewalDue(*pendingLeaf, *pendingCA, now)) {
      auto pendingKey = parseCAKey(pending.CAPrivateKeyPEM.View(), *pendingCA);
      if (!pendingKey || !*pendingKey) return Fail(kErrProfile);
      auto issued = issueServerTLSLeaf(*host, now, leafBase, *pendingCA, *pendingKey, pending.CACertificatePEM.View(),
                                       pending.CAPrivateKeyPEM.View(), *random);
      if (!issued) return Fail(issued.error());
      // Only the leaf is reissued and the authority stays, so the confirmations are kept.
      r.State.Pending = std::move(*issued);
      r.Changed = true;
    }
  }
  if (r.Changed) {
    // An invalid result is dropped whole; the caller gets an error and still holds its old state.
    if (Error err = r.State.validate(*base)) return Fail(err);
  }
  return r;
}

Error ServerTLSState::validate(const ServerListener& base) const {
  if (CheckMaterial(base, Active, false)) return kErrProfile;
  if (Pending) {
    if (CheckMaterial(base, *Pending, true)) return kErrProfile;
  } else if (!Acknowledged.empty()) {
    // Confirmations refer to a pending authority, so without one the list must be empty.
    return kErrProfile;
  }
  if (Acknowledged.size() > kMaxAcknowledged) return kErrProfile;
  return Error();
}

LoadedServerTLS LoadServerTLS(std::string_view dir, std::string_view masterKey,
                              const std::optional<ServerListener>& base) {
  LoadedServerTLS out;
  if (!base) {
    out.Err = kErrProfile;
    return out;
  }
  // Set before anything is read, so a failed listing, an empty directory or only unusable
  // generations still leave a state to serve from.
  out.State = InitialServerTLS(*base);
  auto listed = sealedGenerations(dir, kTLSStatePrefix);
  if (!listed) {
    out.Err = listed.error();
    return out;
  }
  for (std::uint64_t n : std::views::reverse(*listed)) {
    ServerTLSState stored;
    // A generation counts only if the number sealed inside equals the one it was read under and it
    // belongs to this profile's authority. A declined one is noted and the next older one is
    // tried.
    if (!readSealedGeneration(dir, kTLSStatePrefix, label::kServerTLSState, n, stored, masterKey) &&
        stored.Version == 1 && stored.Generation == n && stored.Installation == out.State.Installation &&
        !stored.validate(*base)) {
      out.State = std::move(stored);
      return out;
    }
    out.Unusable.push_back(n);
  }
  return out;
}

Result<ServerTLSState> SaveServerTLSState(std::string_view dir, std::string_view masterKey,
                                          const std::optional<ServerListener>& base, const ServerTLSState& state) {
  // Keeps a state of another installation out of this directory; loading would reject it anyway.
  if (!base || state.Installation != ServerTLSFingerprint(base->CACertificatePEM.View())) return Fail(kErrProfile);
  if (Error err = state.validate(*base)) return Fail(err);
  ServerTLSState stored = state;
  // The generation number is known only inside the callback, which stamps it into stored; that is
  // why the returned copy carries it.
  Error err = writeSealedGeneration(dir, kTLSStatePrefix, label::kServerTLSState, masterKey, [&](std::uint64_t n) {
    stored.Version = 1;
    stored.Generation = n;
    return stored;
  });
  if (err) return Fail(err);
  return stored;
}

Error SaveServerTLS(std::string_view dir, std::string_view masterKey, const std::optional<ServerListener>& base,
                    const ServerTLSState& state) {
  auto saved = SaveServerTLSState(dir, masterKey, base, state);
  return saved ? Error() : saved.error();
}

}  // namespace veltrano::bootstrap
