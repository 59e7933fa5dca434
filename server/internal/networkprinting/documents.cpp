// The document records of a call: read back against the call's intent, and written at most twice.
#include "server/internal/networkprinting/internal.h"

namespace veltrano::networkprinting {
namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestLength = 64;

// The record as it is stored: everything but the document bytes, which are never copied.
documentRecord withoutBytes(const documentRecord& r) {
  // Members are copied one by one so that the bytes are never touched. A member added to
  // documentRecord must be added here too, or it is stored with its default value.
  documentRecord out;
  out.version = r.version;
  out.actor = r.actor;
  out.id = r.id;
  out.index = r.index;
  out.requestDigest = r.requestDigest;
  out.documentDigest = r.documentDigest;
  out.facts = factsWithoutBytes(r.facts);
  out.result = r.result;
  return out;
}

// The canonical encoding of the record without its result, for a comparison member by member.
veltrano::Result<std::string> withoutResult(documentRecord r) {
  // The parameter is a copy, so dropping the result leaves the caller's record intact.
  r.result.reset();
  auto encoded = json::Marshal(r);
  if (!encoded) return Fail(errInvalidBoundedRequest);
  return encoded;
}

void setStation(documentRecord& r, const Actor& actor) {
  auto station = stations::ParseStationID(actor.Workstation);
  r.facts.Request.Station = station ? *station : stations::StationID();
}

}  // namespace

veltrano::Result<documentRecord> Coordinator::readDocument(const Context& ctx, const tenant::ID& tenant,
                                                           std::int64_t index, const intent& in) const {
  auto entry = opts_.Store->Journal().LatestByRef(ctx, tenant, documentRef(in.call.ID, index));
  if (!entry) {
    // Only a missing entry counts as "not prepared"; any other journal error goes back unchanged,
    // so an outage is not taken for a document still to be prepared.
    if (errors::Is(entry.error(), store::kErrNotFound)) return Fail(errPreparationNotFound);
    return Fail(entry.error());
  }
  documentRecord r;
  if (Error err = decodeWithin(entry->Payload, r, kMaxDocumentRecordBytes)) return Fail(err);
  // The whole actor must match, user included, which is stricter than SameWorkstation.
  if (r.version != 1 || !(r.actor == in.actor) || r.id != in.call.ID || r.index != index ||
      r.requestDigest != in.digest || !repository::printing::isLowerHex(r.documentDigest, kDigestLength)) {
    return Fail(errInvalidBoundedRequest);
  }
  // The range check must come before the lookup, and the negative case before the cast. With one
  // plan, index 0 passes and index 1 is refused.
  if (index < 0 || index >= static_cast<std::int64_t>(in.plans.size()) ||
      !(r.facts.Plan == in.plans[static_cast<std::size_t>(index)])) {
    return Fail(errInvalidBoundedRequest);
  }
  // storeDocument strips the bytes, so a stored record holding some is refused, and they are wiped
  // first.
  if (!r.facts.Document.Bytes.empty()) {
    secret::Wipe(r.facts.Document.Bytes.data(), r.facts.Document.Bytes.size());
    return Fail(errInvalidBoundedRequest);
  }
  if (r.result) {
    if (Error err = r.result->Validate()) return Fail(err);
  }
  setStation(r, in.actor);
  return r;
}

Error Coordinator::storeDocument(const Context& ctx, const tenant::ID& tenant, const intent& in,
                                 const documentRecord& record) const {
  // Stripped first, so that the comparison and the append both see the record in its stored form.
  const documentRecord fresh = withoutBytes(record);
  const std::string ref = documentRef(fresh.id, fresh.index);
  // The lookup and the append share one transaction, because what is appended depends on the entry
  // found.
  return opts_.Store->InTx(ctx, [&](store::Store& tx) -> Error {
    auto entry = tx.Journal().LatestByRef(ctx, tenant, ref);
    if (!entry && !errors::Is(entry.error(), store::kErrNotFound)) return entry.error();
    if (entry) {
      documentRecord stored;
      if (Error err = decodeWithin(entry->Payload, stored, kMaxDocumentRecordBytes)) return err;
      setStation(stored, in.actor);
      auto was = withoutResult(stored);
      auto now = withoutResult(fresh);
      if (!was || !now) return errInvalidBoundedRequest;
      if (*was != *now) return errOutcomeConflict;
      // A stored result is final: after "printed", a repeated "printed" succeeds without a new
      // entry, while "simulated" or no result at all is a conflict.
      if (stored.result) return stored.result == fresh.result ? Error() : errOutcomeConflict;
      // Repeating a prepared record adds nothing. Past this point the stored record lacks a result
      // and the new one brings it, which is the second write.
      if (!fresh.result) return Error();
    }
    return appendJSONWithin(ctx, tx, tenant, ref, kMaxDocumentRecordBytes, fresh);
  });
}

}  // namespace veltrano::networkprinting
