/*
 * Turns a record's release into the row kept in the journal payload and back. Encoding writes
 * enums as words and leaves the row all empty when there is no release. Decoding tests for that
 * empty row first, then rebuilds the release and lets Validate have the last word. A field added
 * to the row therefore has to be carried through its JSON form, both conversions and the emptiness
 * test alike.
 */
#include <memory>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/internal.h"

namespace veltrano::repository::weighing::detail {
namespace {

namespace bp = veltrano::batchproduction;
namespace sig = veltrano::signatures;

// These words are stored data: decodeRelease refuses a kind it does not know, so renaming one
// makes the entries already written unreadable. The fallback word is among those it refuses.
std::string kindWord(domain::ReleaseKind k) {
  switch (k) {
    case domain::ReleaseKind::kInternal: return "internal-release";
    case domain::ReleaseKind::kQESHBA: return "qes-hba";
    case domain::ReleaseKind::kDrawn: return "drawn";
    default: return "unknown";
  }
}

// The switch has no default, so a compiler with switch warnings enabled can point out an
// enumerator added later.
std::string containerWord(sig::Container c) {
  switch (c) {
    case sig::Container::kUnknown: return "";
    case sig::Container::kRawPKCS11: return "raw-pkcs11";
    case sig::Container::kSimulated: return "simulated";
    case sig::Container::kCAdES: return "cades";
  }
  return "unknown";
}

// One filled member is enough to make the row a release that must then pass decoding. A chain
// counts as empty both when null and when it is an empty list.
bool emptyRow(const releaseRow& r) {
  const auto& c = r.certificate;
  return r.kind.empty() && r.algorithm.empty() && r.value.empty() && r.signedBy.empty() && r.signedAt.empty() &&
         r.container.empty() && c.subject.empty() && c.serial.empty() && (!c.chain || c.chain->empty()) &&
         r.payloadVersion == 0 && !r.account && !r.drawing;
}

}  // namespace

void accountRow::JsonFields(json::Fields<accountRow>& f) {
  f.Field("id", &accountRow::id);
  f.Field("username", &accountRow::username);
  f.Field("role", &accountRow::role);
  f.Field("source", &accountRow::source);
  f.Field("tenant", &accountRow::tenant);
}

void drawingRow::JsonFields(json::Fields<drawingRow>& f) { f.Field("image", &drawingRow::image); }

void certificateRow::JsonFields(json::Fields<certificateRow>& f) {
  f.Field("subject", &certificateRow::subject);
  f.Field("serial", &certificateRow::serial);
  f.Field("chain", &certificateRow::chain);
}

void releaseRow::JsonFields(json::Fields<releaseRow>& f) {
  // The first three members are left out when empty; the others are written even then, so a record
  // without a release still carries the object.
  f.Field("payloadVersion", &releaseRow::payloadVersion, json::kOmitEmpty);
  f.Field("account", &releaseRow::account, json::kOmitEmpty);
  f.Field("drawing", &releaseRow::drawing, json::kOmitEmpty);
  f.Field("kind", &releaseRow::kind);
  f.Field("algorithm", &releaseRow::algorithm);
  f.Field("value", &releaseRow::value);
  f.Field("signedBy", &releaseRow::signedBy);
  f.Field("signedAt", &releaseRow::signedAt);
  f.Field("container", &releaseRow::container);
  f.Field("certificate", &releaseRow::certificate);
}

releaseRow encodeRelease(const domain::Release& r) {
  releaseRow row;
  // Must return before any member is set: a kind word alone would make emptyRow take the row for a
  // release.
  if (r.IsZero()) return row;
  row.payloadVersion = r.PayloadVersion;
  if (r.Account) {
    row.account = accountRow{r.Account->ID, r.Account->Username, bp::String(r.Account->Role),
                             bp::String(r.Account->Source), r.Account->Tenant};
  }
  if (r.Drawing) row.drawing = drawingRow{r.Drawing->Image};
  row.kind = kindWord(r.Kind);
  row.algorithm = r.Algorithm;
  row.value = r.Value;
  row.signedBy = r.SignedBy;
  row.signedAt = utcText(r.SignedAt);
  row.container = containerWord(r.Container);
  if (r.Certificate) {
    row.certificate.subject = r.Certificate->Subject;
    row.certificate.serial = r.Certificate->Serial;
    if (!r.Certificate->Chain.empty()) row.certificate.chain = r.Certificate->Chain;
  }
  return row;
}

Result<domain::Release> decodeRelease(const releaseRow& row) {
  // Has to precede the kind check, which would refuse the empty word of a record without a
  // release.
  if (emptyRow(row)) return domain::Release{};
  domain::Release r;
  if (row.kind == "drawn") {
    r.Kind = domain::ReleaseKind::kDrawn;
  } else if (row.kind == "qes-hba") {
    r.Kind = domain::ReleaseKind::kQESHBA;
  } else if (row.kind == "internal-release") {
    r.Kind = domain::ReleaseKind::kInternal;
  } else {
    return Fail(apperr::Internal(domain::Error(domain::kCodeMalformed)));
  }
  auto at = time::ParseRFC3339(row.signedAt);
  if (!at) return Fail(apperr::Internal(at.error()));
  // Normalised to UTC whatever offset the text has: 10:00 at +01:00 becomes 09:00.
  r.SignedAt = at->UTC();
  r.PayloadVersion = static_cast<int>(row.payloadVersion);
  r.Algorithm = row.algorithm;
  r.Value = row.value;
  r.SignedBy = row.signedBy;
  if (const auto& a = row.account) {
    bp::Account account;
    account.ID = a->id;
    account.Username = a->username;
    account.Tenant = a->tenant;
    // The role and source words must match what bp::String wrote; one that matches none leaves the
    // account's default in place.
    if (a->role == "admin") account.Role = bp::AccountRole::kAdmin;
    if (a->role == "pharmacist") account.Role = bp::AccountRole::kPharmacist;
    if (a->role == "assistant") account.Role = bp::AccountRole::kAssistant;
    if (a->source == "platform") account.Source = bp::AccountSource::kPlatform;
    if (a->source == "settings") account.Source = bp::AccountSource::kSettings;
    r.Account = std::make_shared<const bp::Account>(std::move(account));
  }
  if (row.drawing) r.Drawing = std::make_shared<const sig::Drawing>(sig::Drawing{row.drawing->image});
  if (row.container == "cades") r.Container = sig::Container::kCAdES;
  if (row.container == "simulated") r.Container = sig::Container::kSimulated;
  if (row.container == "raw-pkcs11") r.Container = sig::Container::kRawPKCS11;
  const auto& c = row.certificate;
  // The row holds a certificate object even when the release had none, so its presence is judged
  // by content: all empty leaves the pointer null.
  if (!c.subject.empty() || !c.serial.empty() || (c.chain && !c.chain->empty())) {
    sig::Certificate cert;
    cert.Subject = c.subject;
    cert.Serial = c.serial;
    if (c.chain) cert.Chain = *c.chain;
    r.Certificate = std::make_shared<const sig::Certificate>(std::move(cert));
  }
  // Runs last because it judges the release as a whole, so the account, drawing and certificate
  // must be in place.
  if (Error err = r.Validate()) return Fail(apperr::Internal(err));
  return r;
}

}  // namespace veltrano::repository::weighing::detail
