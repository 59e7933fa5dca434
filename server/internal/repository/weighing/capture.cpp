/*
 * Stores and reads weighing capture receipts: journal entries, filed under a prefix plus the
 * capture ID, that tie a request to its outcome, either a record or a cancellation. Capture,
 * AppendCapture and CancelCapture all go through captureIn, which loads the newest receipt for the
 * key and checks it, so a damaged receipt stops them. The two writers do this lookup and their
 * appends inside one InTx transaction, and append only when the lookup reports
 * kErrCaptureNotFound. A repeated request that matches gets the stored outcome instead of a second
 * entry.
 */
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/weighing.h"

namespace veltrano::repository::weighing {
namespace detail {
namespace {

constexpr std::int64_t kCaptureVersion = 1;

// The order of the Field calls is the key order in the stored payload, so moving one changes the
// bytes written.
struct captureRow {
  std::string kind;
  std::int64_t version = 0;
  std::string captureId;
  std::string deviceId;
  std::string userId;
  std::string requestDigest;
  json::RawMessage record;
  bool cancelled = false;
  static void JsonFields(json::Fields<captureRow>& f) {
    f.Field("kind", &captureRow::kind);
    f.Field("version", &captureRow::version);
    f.Field("captureId", &captureRow::captureId);
    f.Field("deviceId", &captureRow::deviceId);
    f.Field("userId", &captureRow::userId);
    f.Field("requestDigest", &captureRow::requestDigest);
    f.Field("record", &captureRow::record, json::kOmitEmpty);
    f.Field("cancelled", &captureRow::cancelled, json::kOmitEmpty);
  }
};

Error invalid(std::string_view why) { return apperr::Internal(errors::New(std::string(why))); }

// Appends the receipt of request: with the record's payload, or as a cancellation without one.
Error appendReceipt(const Context& ctx, store::Store& s, const tenant::ID& t, const domain::CaptureRequest& request,
                    std::string recordPayload) {
  captureRow row{std::string(kCaptureKind),
                 kCaptureVersion,
                 request.Key.ID,
                 request.Key.DeviceID,
                 request.Key.UserID,
                 request.Digest,
                 json::RawMessage(std::move(recordPayload)),
                 false};
  // Derived from the payload so the two cannot disagree: "" gives cancelled and no record key,
  // anything else gives a record and no cancelled key.
  row.cancelled = row.record.empty();
  auto payload = json::Marshal(row);
  if (!payload) return apperr::Internal(payload.error());
  auto appended = s.Journal().Append(ctx, t, std::string(kCaptureRefPrefix) + request.Key.ID, *payload);
  return appended ? Error() : apperr::Internal(appended.error());
}

}  // namespace

// Compares the device but neither the user nor the digest; callers compare those according to what
// they are about to do.
Result<domain::CaptureReceipt> captureIn(const Context& ctx, store::Store& s, const tenant::ID& t,
                                         const domain::CaptureKey& key) {
  auto entry = s.Journal().LatestByRef(ctx, t, std::string(kCaptureRefPrefix) + key.ID);
  if (!entry) {
    if (errors::Is(entry.error(), store::kErrNotFound)) return Fail(domain::kErrCaptureNotFound);
    return Fail(apperr::Internal(entry.error()));
  }
  captureRow row;
  if (Error err = json::Unmarshal(entry->Payload, row)) return Fail(apperr::Internal(err));
  domain::CaptureReceipt receipt;
  receipt.Request = {{row.captureId, row.deviceId, row.userId}, row.requestDigest};
  // Validate returns an Error, so true means the stored key or digest is malformed. The entry was
  // found by its ref, so the ID inside the payload is checked against the key as well.
  if (row.kind != kCaptureKind || row.version != kCaptureVersion || receipt.Request.Validate() ||
      row.captureId != key.ID) {
    return Fail(invalid("weighing: invalid stored capture receipt"));
  }
  if (row.deviceId != key.DeviceID) return Fail(domain::kErrCaptureConflict);
  if (row.cancelled) {
    // An explicit JSON null counts as no record.
    if (!row.record.empty() && row.record.text != "null") {
      return Fail(invalid("weighing: cancelled receipt carries a record"));
    }
    receipt.Cancelled = true;
    return receipt;
  }
  auto record = decodeRecord(row.record.text);
  if (!record) return Fail(record.error());
  // decodeRecord succeeds with an empty optional when the payload is of another kind, so that is
  // ruled out before the dereference. Revision 0 belongs to a record that was never appended.
  if (!*record || (*record)->Revision <= 0 || (*record)->Source != domain::Source::kScale) {
    return Fail(invalid("weighing: invalid capture record"));
  }
  receipt.Record = std::move(**record);
  return receipt;
}

}  // namespace detail

using namespace detail;  // NOLINT: the package's own stored forms

Result<domain::CaptureReceipt> Repository::Capture(const Context& ctx, const tenant::ID& t,
                                                   const domain::CaptureKey& key) {
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  if (Error err = key.Validate()) return Fail(err);
  auto receipt = captureIn(ctx, *store_, t, key);
  if (!receipt) return receipt;
  // Another user at the same workstation must not read the record (the customer's name is in it).
  if (receipt->Request.Key.UserID != key.UserID) return Fail(domain::kErrCaptureConflict);
  return receipt;
}

Result<domain::Record> Repository::AppendCapture(const Context& ctx, const tenant::ID& t, const domain::Record& record,
                                                 bool replace, const domain::CaptureRequest& request) {
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  // A malformed request is answered as a conflict too, not with its own validation error. Only
  // unreleased scale records get a receipt, which matches what captureIn demands of the source
  // when reading.
  if (request.Validate() || record.Order.IsZero() || record.Source != domain::Source::kScale ||
      !record.Release.IsZero()) {
    return Fail(domain::kErrCaptureConflict);
  }
  domain::Record result;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto existing = captureIn(ctx, tx, t, request.Key);
    if (existing) {
      // The whole request must match, user and digest included. On a match the record and replace
      // arguments are ignored and the stored record is returned.
      if (existing->Request != request || existing->Cancelled) return domain::kErrCaptureConflict;
      result = std::move(existing->Record);
      return Error();
    }
    // Only a missing receipt may lead to an append; going on after another error could record the
    // same capture twice.
    if (existing.error() != domain::kErrCaptureNotFound) return existing.error();
    auto appended = appendIn(ctx, tx, t, replace, record);
    if (!appended) return appended.error();
    auto payload = encodeRecord(*appended);
    if (!payload) return payload.error();
    // Returning the decoded payload gives the first caller the same value that a replay later
    // reads from the receipt, for example with RecordedAt in UTC.
    auto decoded = decodeRecord(*payload);
    if (!decoded) return decoded.error();
    if (!*decoded) return apperr::Internal(errors::New("weighing: invalid capture record"));
    if (Error e = appendReceipt(ctx, tx, t, request, *payload)) return e;
    result = std::move(**decoded);
    return Error();
  });
  if (err) return Fail(err);
  return result;
}

Result<domain::CaptureReceipt> Repository::CancelCapture(const Context& ctx, const tenant::ID& t,
                                                         const domain::CaptureRequest& request) {
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  if (Error err = request.Validate()) return Fail(err);
  domain::CaptureReceipt result;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto existing = captureIn(ctx, tx, t, request.Key);
    if (existing) {
      if (existing->Request.Digest != request.Digest) return domain::kErrCaptureConflict;
      // The stored receipt may be a completed capture, so success does not mean cancelled; callers
      // must look at Cancelled.
      result = std::move(*existing);
      return Error();
    }
    if (existing.error() != domain::kErrCaptureNotFound) return existing.error();
    if (Error e = appendReceipt(ctx, tx, t, request, "")) return e;
    result = domain::CaptureReceipt{request, domain::Record{}, true};
    return Error();
  });
  if (err) return Fail(err);
  return result;
}

}  // namespace veltrano::repository::weighing
