/*
 * Links a prescription and an order in two steps. Preview reads the current state from Source,
 * gives the reason that forbids the link, if there is one, and returns a version computed from
 * that state. The caller hands this version to Assign, which repeats the preview under a lease,
 * writes only if nothing has changed, and reads the state back to confirm the link.
 */
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/domain/prescriptions/service.h"

namespace veltrano::prescriptions {
namespace {

inline const Error kErrDigest = errors::New("prescriptions: SHA-256 of the assignment failed");

// Text with outer blanks is rejected, not trimmed. The explicit length 3 keeps the NUL byte in the
// searched set; a plain literal would end before it.
bool selectionText(std::string_view v) {
  return !v.empty() && v.size() <= kMaxSelectionBytes && text::TrimSpace(v) == v &&
         v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error checkSelection(const AssignmentSelection& s) {
  for (const std::string* v : {&s.PrescriptionID, &s.PrescriptionNumber, &s.OrderNumber}) {
    if (!selectionText(*v)) return RequestError("validation.out_of_range", std::string(kFieldAssignment), -1).ToError();
  }
  return Error();
}

// An empty result means the link is allowed. Identity is compared first, because the link fields
// of another record would say nothing about this selection.
std::string refusal(const AssignmentSelection& s, const AssignmentState& st) {
  if (st.PrescriptionID != s.PrescriptionID || st.PrescriptionNumber != s.PrescriptionNumber ||
      st.OrderNumber != s.OrderNumber) {
    return std::string(kAssignmentSourceMismatch);
  }
  if (!st.LinkedOrderNumber.empty()) return std::string(kAssignmentPrescriptionLinked);
  if (!st.OrderPrescriptionID.empty()) return std::string(kAssignmentOrderLinked);
  if (st.Prepaid) return std::string(kAssignmentPrepaid);
  return "";
}

// The link has to show on both sides: the prescription names the order and the order names the
// prescription.
bool bothLinked(const AssignmentSelection& s, const AssignmentState& st) {
  return st.PrescriptionID == s.PrescriptionID && st.PrescriptionNumber == s.PrescriptionNumber &&
         st.OrderNumber == s.OrderNumber && st.LinkedOrderNumber == s.OrderNumber &&
         st.OrderPrescriptionID == s.PrescriptionID;
}

}  // namespace

// A change in any marshalled field changes the digest, so an old preview cannot be used for a new
// state.
Result<std::string> AssignmentVersion(const AssignmentState& state) {
  Result<std::string> text = json::Marshal(state);
  if (!text) return Fail(text.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text->data(), text->size(), digest, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    return Fail(kErrDigest);
  }
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<AssignmentPreview> AssignmentService::Preview(const Context& ctx, const tenant::ID& tenant,
                                                     const AssignmentSelection& selection) const {
  if (Error err = CheckTenant(tenant)) return Fail(err);
  if (Error err = checkSelection(selection)) return Fail(err);
  if (!Source) return Fail(kErrAssignmentUnavailable);
  Result<AssignmentState> state = Source->ReadAssignment(ctx, tenant, selection);
  if (!state) return Fail(state.error());

  AssignmentPreview preview;
  preview.Reason = refusal(selection, *state);
  const Capabilities caps = Source->Capabilities();
  // Overrides whatever refusal said. State and version are still returned with it.
  if (caps.TestMode || (caps.Mode != kModeInterim && caps.Mode != kModeDemo)) {
    preview.Reason = kReasonSourceUnavailable.String();
  }
  // Has to run before the state is moved into the preview.
  Result<std::string> version = AssignmentVersion(*state);
  if (!version) return Fail(version.error());
  preview.State = std::move(*state);
  preview.Version = std::move(*version);
  return preview;
}

Result<AssignmentState> AssignmentService::Assign(const Context& ctx, const tenant::ID& tenant,
                                                  const AssignmentSelection& selection,
                                                  std::string_view version) const {
  if (Error err = CheckTenant(tenant)) return Fail(err);
  if (!Lease || !Source) return Fail(kErrAssignmentUnavailable);
  // A version of the wrong length can match nothing, so it counts as changed before the lease is
  // requested.
  if (version.size() != kAssignmentVersionLength) return Fail(kErrAssignmentChanged);

  AssignmentState result;
  // Check, write and read-back share one lease, so no other holder of it can act between them.
  auto [ran, err] = Lease->RunExclusive(ctx, tenant, kAcceptanceLease, [&](const Context& leased) -> Error {
    Result<AssignmentPreview> preview = Preview(leased, tenant, selection);
    if (!preview) return preview.error();
    if (!preview->Reason.empty() || preview->Version != version) return kErrAssignmentChanged;
    if (Error werr = Source->WriteAssignment(leased, tenant, preview->State)) return werr;
    // A write without an error is not enough; success needs both links in the state read back.
    Result<AssignmentState> back = Source->ReadAssignment(leased, tenant, selection);
    if (!back) return errors::Join({kErrAssignmentNotConfirmed, back.error()});
    if (!bothLinked(selection, *back)) return kErrAssignmentNotConfirmed;
    result = std::move(*back);
    return Error();
  });
  if (err) return Fail(err);
  // No error but not run: the lease was not obtained and nothing was written.
  if (!ran) return Fail(kErrAssignmentUnavailable);
  return result;
}

}  // namespace veltrano::prescriptions
