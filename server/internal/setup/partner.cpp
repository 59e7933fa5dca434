/*
 * Tests partner credentials with a probe and remembers each success as a proof with an expiry.
 * Verify digests the credentials as entered, lets the resolver propose another dashboard host,
 * probes, and records the pharmacy and the probed host under that digest. Check does the same but
 * drops the credentials, and Require only looks the proof up again, without probing. Callers
 * therefore hand Require the credentials in the form they were entered, not the form that Verify
 * gives back.
 */
#include "server/internal/setup/partner.h"

#include <optional>
#include <string>

#include <libpsl.h>
#include <openssl/evp.h>

#include "base/json/record.h"
#include "base/log/log.h"
#include "base/net/ip.h"
#include "base/net/url.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::setup {
namespace {

// The installed public suffix list, or the one built into libpsl when it cannot be read.
const psl_ctx_t* publicSuffixes() {
  // Loaded on the first call and kept for the life of the process; the initialisation of a static
  // local is thread-safe.
  static const psl_ctx_t* const suffixes = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return suffixes;
}

// The registrable domain of a host name ("dash.partner.de" gives "partner.de"); none for a public
// suffix itself or a name libpsl cannot read.
std::optional<std::string> registrableDomain(const std::string& host) {
  char* lower = nullptr;
  if (psl_str_to_utf8lower(host.c_str(), nullptr, nullptr, &lower) != PSL_SUCCESS || lower == nullptr) {
    return std::nullopt;
  }
  // The converted name is copied so that libpsl's buffer can be freed at once. The domain found
  // below points into this copy, so it must live until the result is built.
  const std::string lowered(lower);
  psl_free_string(lower);
  const char* domain = psl_registrable_domain(publicSuffixes(), lowered.c_str());
  if (domain == nullptr) return std::nullopt;
  return std::string(domain);
}

// Why a resolved dashboard host may not replace the entered one; empty when it may. The dashboard login
// goes to that host, so it must be a bare https address in the entered host's registrable domain.
std::string_view refusal(std::string_view entered, std::string_view resolved) {
  auto to = net::ParseURL(resolved);
  if (!to || to->Scheme != "https" || to->Hostname().empty()) return "not an https address with a host";
  if (to->User) return "user information";
  // A lone "/" is accepted, as it names the same place as no path.
  if (!to->Opaque.empty() || (!to->Path.empty() && to->Path != "/")) return "a path";
  if (!to->RawQuery.empty() || to->ForceQuery) return "a query";
  // The search for '#' also catches an address that ends in a bare '#', whose fragment is empty.
  if (!to->Fragment.empty() || resolved.find('#') != std::string_view::npos) return "a fragment";
  auto from = net::ParseURL(text::TrimSpace(entered));
  if (!from || from->Hostname().empty()) return "the entered host has no host name";
  const std::string fromHost = from->Hostname();
  const std::string toHost = to->Hostname();
  // Compared first, so the same host passes even when it is an address or has no registrable
  // domain.
  if (text::EqualFold(fromHost, toHost)) return {};
  // Addresses have no registrable domain: only the same address is the same host.
  if (net::ParseAddr(fromHost) || net::ParseAddr(toHost)) return "another host";
  const auto a = registrableDomain(fromHost);
  const auto b = registrableDomain(toHost);
  // "dash.partner.de" and "login.partner.de" both give "partner.de" and pass. Two names without a
  // registrable domain are refused rather than taken as equal.
  if (!a || !b || *a != *b) return "another registrable domain";
  return {};
}

// SHA-256 of the credentials' JSON form exactly as entered.
Result<detail::ProofKey> partnerDigest(const Partner& entered) {
  auto encoded = json::Marshal(entered);
  if (!encoded) return Fail(apperr::Internal(encoded.error()));
  // The JSON text contains the credentials, so it is wiped on every way out, including a failed
  // digest.
  secret::WipeOnExit wipe(*encoded);
  detail::ProofKey key{};
  unsigned int n = 0;
  if (EVP_Digest(encoded->data(), encoded->size(), key.data(), &n, EVP_sha256(), nullptr) != 1 || n != key.size()) {
    return Fail(apperr::Internal(errors::New("setup: the partner digest failed")));
  }
  return key;
}

}  // namespace

ProofVerification::ProofVerification(PartnerProbe probe, PartnerHostResolver resolver,
                                     std::shared_ptr<time::Clock> clock)
    : probe_(std::move(probe)),
      resolver_(std::move(resolver)),
      clock_(clock ? std::move(clock) : time::SystemClock()) {}

std::shared_ptr<ProofVerification> NewPartnerVerification(PartnerProbe probe, PartnerHostResolver resolver,
                                                          std::shared_ptr<time::Clock> clock) {
  return std::make_shared<ProofVerification>(std::move(probe), std::move(resolver), std::move(clock));
}

Result<std::pair<DiscoveredPharmacy, Partner>> PartnerVerification::Verify(const Context&, const Partner&) {
  return Fail(apperr::New("internal.not_implemented"));
}

Result<std::pair<DiscoveredPharmacy, Partner>> ProofVerification::Verify(const Context& ctx, const Partner& entered) {
  if (!probe_) return Fail(apperr::New("internal.not_implemented"));
  if (Error err = entered.Validate()) return Fail(err);
  // Taken before the host can change. With a digest of the probed form, Require would miss the
  // proof whenever the resolver's host was used.
  auto key = partnerDigest(entered);
  if (!key) return Fail(key.error());
  Partner probed = entered;
  if (resolver_) {
    const std::string answer(text::TrimSpace(resolver_(ctx, entered.Interim.Host)));
    if (!answer.empty()) {
      if (const std::string_view why = refusal(entered.Interim.Host, answer); why.empty()) {
        probed.Interim.Host = answer;
      } else {
        // A refused host is no failure: the probe goes on with the entered host, and the log names
        // the reason but not the address.
        log::Warn("setup: the resolved partner host was refused; the entered host stays",
                  log::String("reason", std::string(why)));
      }
    }
  }
  auto found = probe_(ctx, probed);
  if (!found) {
    // The copy holds the secrets and nobody receives it on this path. On success it goes to the
    // caller, who then has to wipe it as Check does.
    WipeSecrets(probed);
    return Fail(found.error());
  }
  // Copies the pharmacy, so this must come before the move in the return below. A probe that
  // succeeds at 10:00 gives a proof until 11:00.
  proofs_.Record(*key, verifiedPartner{*found, probed.Interim.Host}, clock_->Now().Add(kProofLifetime));
  return std::pair{std::move(*found), std::move(probed)};
}

Result<DiscoveredPharmacy> ProofVerification::Check(const Context& ctx, const Partner& entered) {
  auto verified = Verify(ctx, entered);
  if (!verified) return Fail(verified.error());
  // Check answers only the pharmacy, so the probed credentials end here.
  WipeSecrets(verified->second);
  return std::move(verified->first);
}

Result<std::pair<DiscoveredPharmacy, Partner>> ProofVerification::Require(const Partner& entered) {
  if (Error err = entered.Validate()) return Fail(err);
  auto key = partnerDigest(entered);
  if (!key) return Fail(key.error());
  // The digest covers the whole JSON form, so one changed character finds no proof and gives
  // "setup.incomplete".
  auto proof = proofs_.Valid(*key, clock_->Now());
  if (!proof) return Fail(apperr::New("setup.incomplete"));
  Partner out = entered;
  // Only the host comes from the proof; the other credentials are those the caller just passed in.
  out.Interim.Host = std::move(proof->host);
  return std::pair{std::move(proof->pharmacy), std::move(out)};
}

}  // namespace veltrano::setup
