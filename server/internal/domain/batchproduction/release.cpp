/*
 * Gives the release enums their fixed words and copies optional release records, keeping an absent
 * one absent. Numbers outside an enum, as a cast can produce them, end in the fallback word after
 * the switch.
 */
#include "server/internal/domain/batchproduction/release.h"

namespace veltrano::batchproduction {

// The words for role and source are written into the signed release payload, so changing one would
// break the signatures of releases that name an account.
std::string String(AccountRole r) {
  switch (r) {
    case AccountRole::kAdmin: return "admin";
    case AccountRole::kPharmacist: return "pharmacist";
    case AccountRole::kAssistant: return "assistant";
  }
  return "unknown";
}

bool Licensed(AccountRole r) {
  return r == AccountRole::kAdmin || r == AccountRole::kPharmacist || r == AccountRole::kAssistant;
}

std::string String(AccountSource s) {
  switch (s) {
    case AccountSource::kPlatform: return "platform";
    case AccountSource::kSettings: return "settings";
  }
  return "unknown";
}

std::optional<Account> Clone(const std::optional<Account>& a) {
  if (!a) return std::nullopt;
  return a->Clone();
}

std::string String(SignatureKind k) {
  switch (k) {
    case SignatureKind::kInternalRelease: return "internal-release";
    case SignatureKind::kQESHBA: return "qes-hba";
    case SignatureKind::kDrawn: return "drawn";
  }
  return "unknown";
}

std::optional<Signature> Clone(const std::optional<Signature>& s) {
  if (!s) return std::nullopt;
  return s->Clone();
}

std::string String(IntegrityStatus s) {
  switch (s) {
    case IntegrityStatus::kInvalid: return "invalid";
    case IntegrityStatus::kUnverifiable: return "unverifiable";
    case IntegrityStatus::kVerified: return "verified";
    // Leaves the switch to share the return below with unknown numbers, neither of which allows
    // use.
    case IntegrityStatus::kUnsigned: break;
  }
  return "unsigned";
}

}  // namespace veltrano::batchproduction
