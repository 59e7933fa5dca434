/*
 * Builds the text that stands for a signed protocol and the releases that carry it. SignProtocol
 * records the facts, then either fails or answers with a release whose value is that text behind a
 * prefix.
 */
#include "server/internal/domain/weighing/weighingtest/release.h"

#include "base/format.h"

namespace veltrano::weighing::weighingtest {

std::string PayloadOf(const ReleaseFacts& f) {
  std::string out = Sprintf("order=%q measured=%d expected=%d batch=%q recorded=%s by=%q at=%s unweighed=%d", f.Order,
                            f.MeasuredMilligrams, f.ExpectedMilligrams, f.BatchNumber, f.RecordedAt.FormatRFC3339Nano(),
                            f.SignedBy, f.SignedAt.FormatRFC3339Nano(), f.Unweighed ? 1 : 0);
  if (f.Account) out += Sprintf(" account=%q@%q", f.Account->ID, f.Account->Tenant);
  if (f.Drawing) out += Sprintf(" drawing=%q", f.Drawing->Image);
  return out;
}

Result<weighing::Release> FakeReleaseSigner::SignProtocol(const ReleaseFacts& facts) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so Signed also lists calls that were refused.
  signed_.push_back(facts);
  if (Failure) return Fail(Failure);
  weighing::Release r;
  r.Kind = facts.Drawing ? ReleaseKind::kDrawn : ReleaseKind::kInternal;
  r.PayloadVersion = facts.Drawing ? kDrawnProtocolPayloadVersion : 0;
  r.Algorithm = std::string(kDrawnReleaseAlgorithm);
  r.Value = "mac:" + PayloadOf(facts);
  r.SignedBy = facts.SignedBy;
  r.SignedAt = facts.SignedAt;
  // An internal release carries no account, even when the facts name one.
  if (facts.Drawing) {
    r.Account = facts.Account;
    r.Drawing = facts.Drawing;
  }
  // Runs with mu_ held, so the hook must not call back into this signer.
  if (Tamper) Tamper(r);
  return r;
}

std::vector<ReleaseFacts> FakeReleaseSigner::Signed() const {
  std::lock_guard lock(mu_);
  return signed_;
}

}  // namespace veltrano::weighing::weighingtest
