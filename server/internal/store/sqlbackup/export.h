// Writing a backup: the export of one pharmacy inside one store transaction, and the writer that turns
// the gathered contents into a file with its digest line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/time/time.h"
#include "server/internal/store/sqlbackup/format.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::sqlbackup {

// The release attestations, produced from inside the export transaction.
using AttestFunc = std::function<Result<std::vector<Attestation>>(const Context& ctx, store::Store& tx)>;

// What an export needs.
struct Source {
  tenant::ID Pharmacy;
  std::string PharmacyName;  // sanitised before it is written
  std::string Program;
  std::string MasterKeyID;  // written as passed
  time::Time Now;
  AttestFunc Attest;  // optional
};

// What a backup holds before it is written.
struct Contents {
  std::vector<store::PlainDocument> Documents;  // each after Prepare
  std::vector<store::JournalEntry> Journal;     // in the order the store delivers them
  std::vector<Attestation> Attestations;
};

// Appends what a plain export delivers into one Contents, documents through Prepare.
class collector : public store::PlainSink {
 public:
  explicit collector(Contents& into) : into_(into) {}
  Error Document(const store::PlainDocument& doc) override;
  Error JournalEntry(const store::JournalEntry& entry) override;

 private:
  Contents& into_;
};

// The store's capability to hand out and take plain rows, found through its wrappers.
Result<store::PlainRows*> PlainRowsOf(store::Store* store);

// A backup of one pharmacy written to destination. A failure after the first byte leaves a partial file
// without a digest line; the caller decides whether to remove it.
Result<Header> Export(const Context& ctx, store::Store* store, io::Writer* destination, const Source& source);

// A complete file from contents already gathered.
Result<Header> Write(io::Writer* destination, std::string_view program, time::Time created, const tenant::ID& pharmacy,
                     std::string_view pharmacyName, std::string_view masterKeyID, const Contents& contents);

}  // namespace veltrano::store::sqlbackup
