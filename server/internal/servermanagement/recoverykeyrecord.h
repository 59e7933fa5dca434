// Per master key, when the installation's recovery key was last shown and when keeping it was
// confirmed: one platform record, rewritten for a new master key at its first write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

inline constexpr std::string_view kRecoveryKeyID = "server-recovery-key";
inline constexpr std::int64_t kRecoveryKeyVersion = 1;

struct RecoveryKeyRecord {
  std::string KeyID;  // the master key's fingerprint
  time::Time RevealedAt;
  time::Time ConfirmedAt;

  bool Confirmed() const { return !ConfirmedAt.IsZero(); }
  friend bool operator==(const RecoveryKeyRecord&, const RecoveryKeyRecord&) = default;
  static void JsonFields(json::Fields<RecoveryKeyRecord>& f) {
    f.Field("keyId", &RecoveryKeyRecord::KeyID);
    f.Field("revealedAt", &RecoveryKeyRecord::RevealedAt, json::kOmitZero);
    f.Field("confirmedAt", &RecoveryKeyRecord::ConfirmedAt, json::kOmitZero);
  }
};

// The stored form: "version" first, the record's members after it.
struct storedRecoveryKeyRecord {
  std::int64_t Version = kRecoveryKeyVersion;
  RecoveryKeyRecord Record;
  static void JsonFields(json::Fields<storedRecoveryKeyRecord>& f) {
    f.Field("version", &storedRecoveryKeyRecord::Version);
    f.Embed(&storedRecoveryKeyRecord::Record);
  }
};

// The record for keyID and the stored document's version (0 when absent). A record of another key
// comes back fresh for keyID at the stored version, so the next write replaces it. An unreadable
// record or a store failure is "internal.unavailable".
Result<std::pair<RecoveryKeyRecord, std::int64_t>> loadRecoveryKeyRecord(const Context& ctx, store::Store* s,
                                                                         std::string_view keyID);

// Loads, changes and writes the record in one transaction of s at the version it read. The store may
// run mutate more than once: it must change only the record it is given. Errors with a code pass
// unchanged, others become "internal.unavailable".
Result<RecoveryKeyRecord> updateRecoveryKeyRecord(const Context& ctx, store::Store* s, std::string_view keyID,
                                                  const std::function<Error(RecoveryKeyRecord&)>& mutate);

// Notes that the key was shown at now; the confirmation stays.
Result<RecoveryKeyRecord> RecordRecoveryKeyReveal(const Context& ctx, store::Store* s, std::string_view keyID,
                                                  time::Time now);
// Notes that keeping the key was confirmed at now; "resource.conflict" before any reveal of the key.
Result<RecoveryKeyRecord> ConfirmRecoveryKey(const Context& ctx, store::Store* s, std::string_view keyID,
                                             time::Time now);

}  // namespace veltrano::servermanagement
