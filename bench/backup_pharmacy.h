// The benchmark pharmacy of the backup benchmarks: documents spread over a few collections with one
// indexed field each, and protocol entries, written in transactions of 1,000.
#pragma once

#include <algorithm>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "bench/migrated_store.h"
#include "server/internal/store/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::bench {

struct BackupSizes {
  int documents;
  int journal;
  int rounds;
};

// 200,000 documents and 1,000,000 protocol entries, best of 3; a tiny run takes each figure once.
inline BackupSizes BackupSizesFor(bool tiny) {
  return tiny ? BackupSizes{200, 1000, 1} : BackupSizes{200000, 1000000, 3};
}

// The documents and the protocol do not depend on each other: the documents are written on a thread of
// their own while the protocol grows, each in its own transactions, as the fill waits on the database's
// round trips far more than on work of its own.
[[nodiscard]] inline Error SeedBackupPharmacy(store::Store& st, const tenant::ID& t, int documents, int journal) {
  const store::Collection* collections[] = {&store::kBatches, &store::kProducts, &store::kStaff, &store::kConsumables,
                                            &store::kPrintLog};
  const std::string filler(600, 'x');
  Error documentsErr;
  std::thread documentsFill([&] {
    for (int from = 0; from < documents; from += 1000) {
      Error err = st.InTx(Context(), [&](store::Store& tx) -> Error {
        for (int n = from; n < std::min(from + 1000, documents); ++n) {
          const std::string id = "doc-" + std::to_string(n);
          auto r = tx.Documents().Put(
              Context(), t, *collections[n % 5],
              store::PutRequest{id, R"({"nr":")" + id + R"(","text":")" + filler + "\"}", {{"order-number", id}}, -1});
          if (!r) return r.error();
        }
        return {};
      });
      if (err) {
        documentsErr = errors::Errorf("seed documents: %w", err);
        return;
      }
    }
  });
  Error journalErr;
  for (int from = 0; from < journal && !journalErr; from += 1000) {
    Error err = st.InTx(Context(), [&](store::Store& tx) -> Error {
      for (int n = from; n < std::min(from + 1000, journal); ++n) {
        auto e = tx.Journal().Append(Context(), t, "fill:" + std::to_string(n / 10),
                                     R"({"kind":"fill","grams":)" + std::to_string(n % 97) + "}");
        if (!e) return e.error();
      }
      return {};
    });
    if (err) journalErr = errors::Errorf("seed journal: %w", err);
  }
  documentsFill.join();
  return documentsErr ? documentsErr : journalErr;
}

// A migrated database of its own on server (dropped with the result) holding the pharmacy t.
inline Result<MigratedStore> OpenBackupPharmacy(const store::storetest::Server& server, std::string_view prefix,
                                                const tenant::ID& t, const BackupSizes& sz) {
  auto migrated = OpenMigratedStore(server, std::make_shared<store::storetest::TestCipher>(), prefix);
  if (!migrated) return Fail(migrated.error());
  if (Error err = SeedBackupPharmacy(*migrated->store, t, sz.documents, sz.journal)) return Fail(err);
  return migrated;
}

}  // namespace veltrano::bench
