/*
 * Loads, extends and saves the list of CAs that a workstation accepts besides its pinned one.
 * Loading walks the stored generations from newest to oldest and takes the first that passes the
 * checks; learning a CA gives a changed copy and writes nothing, so the caller has to save that
 * copy. CAs are matched by fingerprint, but copies are counted by comparing the PEM lists
 * themselves.
 */
#include "server/internal/bootstrap/client_trust.h"

#include <algorithm>
#include <ranges>

#include "server/internal/bootstrap/listener.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::bootstrap {
namespace {

// The generation inside the record must equal the number it was listed under, so a file put under
// another number is skipped. One text that is no CA rejects the whole record.
bool readable(const ClientTrust& t, std::uint64_t n, std::string_view installation) {
  if (t.Version != 1 || t.Generation != n || t.Installation != installation || t.CAs.size() > kMaxLearnedCAs)
    return false;
  return std::ranges::all_of(t.CAs, [](const std::string& ca) { return parseServerCA(ca).has_value(); });
}

Result<ClientTrust> writeGeneration(std::string_view dir, std::string_view masterKey, const ClientTrust& record) {
  ClientTrust stored = record;
  // The number is known only inside the callback, so stored is filled there and afterwards holds
  // exactly what was written.
  Error err = writeSealedGeneration(dir, kClientTrustPrefix, label::kClientTrust, masterKey, [&](std::uint64_t n) {
    stored.Version = 1;
    stored.Generation = n;
    return stored;
  });
  if (err) return Fail(err);
  return stored;
}

}  // namespace

bool ClientTrust::Holds(std::string_view pinned, std::string_view candidate) const {
  const std::string fingerprint = ServerTLSFingerprint(candidate);
  // Without this check, a candidate and a pinned text that both give no fingerprint would count as
  // equal.
  if (fingerprint.empty()) return false;
  if (fingerprint == ServerTLSFingerprint(pinned)) return true;
  return std::ranges::any_of(CAs, [&](const std::string& ca) { return ServerTLSFingerprint(ca) == fingerprint; });
}

Result<ClientTrustChange> ClientTrust::With(std::string_view pinned, std::string_view candidate,
                                            const std::vector<std::string>& announced) const {
  if (!parseServerCA(candidate)) return Fail(kErrProfile);
  if (Holds(pinned, candidate)) return ClientTrustChange{.Trust = *this, .Changed = false};
  std::vector<std::string> kept = {ServerTLSFingerprint(candidate)};
  for (const std::string& ca : announced) kept.push_back(ServerTLSFingerprint(ca));
  auto isKept = [&](const std::string& ca) {
    const std::string fingerprint = ServerTLSFingerprint(ca);
    return !fingerprint.empty() && std::ranges::find(kept, fingerprint) != kept.end();
  };
  ClientTrust next{.Version = Version, .Generation = Generation, .Installation = Installation, .CAs = CAs};
  next.CAs.emplace_back(candidate);
  // With CAs 1 to 4, candidate 5 and 1 and 5 announced, the first entry not kept is 2, which
  // leaves 1, 3, 4, 5. If all are kept the front goes, which is never the candidate, as it was
  // appended last.
  while (next.CAs.size() > kMaxLearnedCAs) {
    auto victim = std::ranges::find_if_not(next.CAs, isKept);
    next.CAs.erase(victim == next.CAs.end() ? next.CAs.begin() : victim);
  }
  return ClientTrustChange{.Trust = std::move(next), .Changed = true};
}

Result<std::shared_ptr<const http::CertPool>> ClientTrust::Pool(std::string_view pinned) const {
  std::string bundle(pinned);
  for (const std::string& ca : CAs) {
    // Each text is parsed alone, so a broken one fails the call whatever the joined bundle would
    // give.
    if (!http::CertPool::FromPEM(ca)) return Fail(kErrProfile);
    bundle += "\n" + ca;
  }
  if (!http::CertPool::FromPEM(pinned)) return Fail(kErrProfile);
  auto pool = http::CertPool::FromPEM(bundle);
  if (!pool) return Fail(kErrProfile);
  return *pool;
}

Result<LoadedClientTrust> LoadClientTrust(std::string_view dir, std::string_view masterKey, std::string_view pinned) {
  const std::string installation = ServerTLSFingerprint(pinned);
  if (installation.empty()) return Fail(kErrProfile);
  LoadedClientTrust out{.Trust = {.Version = 1, .Installation = installation}};
  auto listed = sealedGenerations(dir, kClientTrustPrefix);
  if (!listed) {
    out.Err = listed.error();
    return out;
  }
  bool found = false;
  for (std::uint64_t n : std::views::reverse(*listed)) {
    ClientTrust stored;
    if (readSealedGeneration(dir, kClientTrustPrefix, label::kClientTrust, n, stored, masterKey) ||
        !readable(stored, n, installation))
      continue;
    if (!found) {
      found = true;
      out.Trust = std::move(stored);
      out.Trust.copies = 1;
    } else if (stored.CAs == out.Trust.CAs) {
      ++out.Trust.copies;
    }
  }
  return out;
}

Result<ClientTrust> SaveClientTrust(std::string_view dir, std::string_view masterKey, const ClientTrust& record) {
  auto first = writeGeneration(dir, masterKey, record);
  if (!first) return Fail(first.error());
  // If this second write fails, the first generation is already stored, so the call still succeeds
  // but reports one copy and Redundant() is false.
  auto second = writeGeneration(dir, masterKey, *first);
  if (!second) {
    first->copies = 1;
    return *first;
  }
  second->copies = 2;
  return *second;
}

}  // namespace veltrano::bootstrap
