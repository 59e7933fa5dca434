/*
 * Keeps one versioned settings document that ties the reveal and confirmation times to the master
 * key they were recorded for. Both public writers only supply a small change;
 * updateRecoveryKeyRecord runs load, change and put in one store transaction, and the version the
 * load returned becomes the version the put expects. A key change needs no separate reset, because
 * another key's document loads as a fresh record.
 */
#include "server/internal/servermanagement/recoverykeyrecord.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/store/collection.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {
namespace {

RecoveryKeyRecord freshRecord(std::string_view keyID) {
  RecoveryKeyRecord r;
  r.KeyID = std::string(keyID);
  return r;
}

}  // namespace

Result<std::pair<RecoveryKeyRecord, std::int64_t>> loadRecoveryKeyRecord(const Context& ctx, store::Store* s,
                                                                         std::string_view keyID) {
  if (s == nullptr || keyID.empty()) return Fail(unavailable());
  auto doc = s->Documents().Get(ctx, tenant::PlatformScope, store::kSettings, std::string(kRecoveryKeyID));
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return std::pair{freshRecord(keyID), std::int64_t{0}};
    return Fail(unavailable(doc.error()));
  }
  storedRecoveryKeyRecord stored;
  // The struct starts with version 1, so without this reset a payload such as {"keyId":"k1"} would
  // pass the check below.
  stored.Version = 0;  // a record without "version" is not one of ours
  if (json::Unmarshal(doc->Payload, stored) || stored.Version != kRecoveryKeyVersion || stored.Record.KeyID.empty()) {
    return Fail(unavailable());
  }
  // Times noted for another key must not count for this one. The document's real version goes back
  // instead of 0, since the put has to replace an existing document.
  if (stored.Record.KeyID != keyID) return std::pair{freshRecord(keyID), doc->Version};
  return std::pair{std::move(stored.Record), doc->Version};
}

Result<RecoveryKeyRecord> updateRecoveryKeyRecord(const Context& ctx, store::Store* s, std::string_view keyID,
                                                  const std::function<Error(RecoveryKeyRecord&)>& mutate) {
  if (s == nullptr || keyID.empty()) return Fail(unavailable());
  RecoveryKeyRecord written;
  Error err = s->InTx(ctx, [&](store::Store& tx) -> Error {
    auto loaded = loadRecoveryKeyRecord(ctx, &tx, keyID);
    if (!loaded) return loaded.error();
    auto& [record, version] = *loaded;
    // A refusal leaves before the put, so the document stays unchanged.
    if (Error refused = mutate(record)) return refused;
    auto text = json::Marshal(storedRecoveryKeyRecord{kRecoveryKeyVersion, record});
    if (!text) return text.error();
    store::PutRequest req;
    req.ID = std::string(kRecoveryKeyID);
    req.Payload = std::move(*text);
    req.ExpectedVersion = version;
    auto put = tx.Documents().Put(ctx, tenant::PlatformScope, store::kSettings, req);
    if (!put) return put.error();
    // Set only after a successful put; if the store runs the lambda again, the last run's record
    // wins.
    written = record;
    return Error();
  });
  if (err) {
    if (apperr::From(err)) return Fail(err);
    return Fail(unavailable(err));
  }
  return written;
}

Result<RecoveryKeyRecord> RecordRecoveryKeyReveal(const Context& ctx, store::Store* s, std::string_view keyID,
                                                  time::Time now) {
  const time::Time at = now.UTC();
  return updateRecoveryKeyRecord(ctx, s, keyID, [at](RecoveryKeyRecord& r) -> Error {
    r.RevealedAt = at;
    return Error();
  });
}

Result<RecoveryKeyRecord> ConfirmRecoveryKey(const Context& ctx, store::Store* s, std::string_view keyID,
                                             time::Time now) {
  const time::Time at = now.UTC();
  return updateRecoveryKeyRecord(ctx, s, keyID, [at](RecoveryKeyRecord& r) -> Error {
    // Also refuses after a key change, when the loaded record is fresh and its reveal time is
    // zero.
    if (r.RevealedAt.IsZero()) return apperr::New("resource.conflict");
    r.ConfirmedAt = at;
    return Error();
  });
}

}  // namespace veltrano::servermanagement
