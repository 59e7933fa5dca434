// Recording and reading print receipts in the journal.
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/printing/log.h"

namespace veltrano::repository::printing {
namespace {

// Records the first report of a print attempt and answers repeats of it from the journal.
// RecordOnce validates the report, fixes its canonical bytes, and then in one transaction either
// matches the receipt already stored or writes the log entry and the receipt row together. When
// that transaction fails because something already exists, it reads again outside it and matches
// against the competitor's receipt. ReadReceipt and both of these paths share readPrintReceiptIn,
// which finds the row by the key's ID and has it checked against the whole key.
std::string receiptRef(const PrintAttemptKey& key) { return std::string(kReceiptRefPrefix) + key.ID; }

Result<PrintReceipt> readPrintReceiptIn(const Context& ctx, store::Store& s, const tenant::ID& tenant,
                                        const PrintAttemptKey& key) {
  auto row = s.Journal().LatestByRef(ctx, tenant, receiptRef(key));
  if (!row) {
    // Kept apart from other store failures because RecordOnce takes this error as leave to write a
    // new receipt.
    if (errors::Is(row.error(), store::kErrNotFound)) return Fail(kErrReceiptNotFound);
    return Fail(apperr::Internal(row.error()));
  }
  return decodePrintReceipt(row->Payload, key);
}

// The stored receipt answers the report when it has the same key and the same completion bytes.
Result<PrintReceipt> matchPrintReceipt(PrintReceipt stored, const PrintAttemptKey& key, const std::string& canonical) {
  if (!(stored.Key == key)) return Fail(kErrReceiptConflict);
  // The time is not compared, so a retry made minutes later still matches. A completion that
  // cannot be encoded counts as a conflict.
  auto bytes = encodeCompletion(stored.Completion);
  if (!bytes || *bytes != canonical) return Fail(kErrReceiptConflict);
  return stored;
}

}  // namespace

Result<PrintReceipt> Repository::ReadReceipt(const Context& ctx, const tenant::ID& tenant,
                                             const PrintAttemptKey& key) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  if (Error err = key.Validate()) return Fail(err);
  return readPrintReceiptIn(ctx, *store_, tenant, key);
}

Result<PrintReceipt> Repository::RecordOnce(const Context& ctx, const tenant::ID& tenant, const PrintAttemptKey& key,
                                            const PrintCompletion& reported, time::Time at) const {
  // A missing tenant is reported as an internal error, not as an invalid receipt.
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  if (Error err = key.Validate()) return Fail(err);
  if (Error err = reported.validate(key)) return Fail(err);
  if (at.IsZero()) return Fail(errors::Errorf("%w: zero time", kErrInvalidReceipt));
  auto canonical = encodeCompletion(reported);
  if (!canonical) return Fail(canonical.error());
  // From here on the completion is what its canonical bytes say.
  auto completion = decodeCompletion(*canonical);
  if (!completion) return Fail(completion.error());

  PrintReceipt result;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto stored = readPrintReceiptIn(ctx, tx, tenant, key);
    if (stored) {
      auto matched = matchPrintReceipt(std::move(*stored), key, *canonical);
      if (!matched) return matched.error();
      result = std::move(*matched);
      return Error();
    }
    // A conflicting or damaged row ends the call here, so no second row is appended over it.
    if (!errors::Is(stored.error(), kErrReceiptNotFound)) return stored.error();

    PrintReceipt fresh;
    fresh.Key = key;
    fresh.Completion = *completion;
    fresh.At = at.UTC();
    if (completion->logsAttempt()) {
      // Uses the same transaction as the row below, and the same time, since decodePrintReceipt
      // demands that entry and receipt times are equal.
      auto entry = recordIn(ctx, tx, tenant, at, completion->Attempt);
      if (!entry) return entry.error();
      fresh.Entry = std::move(*entry);
    }
    auto row = encodePrintReceiptRow(fresh);
    if (!row) return row.error();
    // The row must read back as it is written, or it would be unreadable for ever.
    auto checked = decodePrintReceipt(*row, key);
    if (!checked) return checked.error();
    if (auto appended = tx.Journal().Append(ctx, tenant, receiptRef(key), *row); !appended) {
      return apperr::Internal(appended.error());
    }
    // Answers with the row as read back, so the first reporter sees what later readers will.
    result = std::move(*checked);
    return Error();
  });
  if (!err) return result;
  if (!errors::Is(err, store::kErrAlreadyExists)) return Fail(err);

  // A competing report recorded first (it took the same print log number): answer with its receipt.
  if (Error done = ctx.Err()) return Fail(done);
  auto winner = ReadReceipt(ctx, tenant, key);
  if (!winner) {
    // Something else took the number and left no receipt for this key, so the original error
    // stands.
    if (errors::Is(winner.error(), kErrReceiptNotFound)) return Fail(err);
    return Fail(winner.error());
  }
  if (Error done = ctx.Err()) return Fail(done);
  return matchPrintReceipt(std::move(*winner), key, *canonical);
}

}  // namespace veltrano::repository::printing
