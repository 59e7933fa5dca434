// The print log: every print attempt of a pharmacy as a numbered entry ("pl-" and the number) in the
// encrypted "print-log" collection, trimmed to the newest 500, and per order the earliest production
// date a patient label was printed with, kept in the journal so reprints show the first label's date.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/repository/printing/entry.h"
#include "server/internal/repository/printing/receipt.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::printing {

struct Query {
  int Limit = 0;
  std::string After;  // an entry ID; entries older than it
  bool OnlyFailed = false;
};

struct Page {
  std::vector<Entry> Entries;  // newest first
  std::string NextCursor;      // empty on the last page
};

struct Summary {
  std::int64_t Total = 0;
  std::int64_t OK = 0;
  std::int64_t Failed = 0;
};

class Repository {
 public:
  // A missing store is a wiring fault.
  explicit Repository(std::shared_ptr<store::Store> store);

  // Records one attempt as the next entry, in one transaction.
  Result<Entry> Record(const Context& ctx, const tenant::ID& tenant, const Attempt& attempt, time::Time at) const;
  Result<Entry> Get(const Context& ctx, const tenant::ID& tenant, std::string_view id) const;
  Result<printing::Page> List(const Context& ctx, const tenant::ID& tenant, const Query& q) const;
  Result<printing::Summary> Summary(const Context& ctx, const tenant::ID& tenant) const;
  // The order's earliest successful patient-label date and its shelf life; zero values when none.
  Result<std::pair<time::Time, shelflife::Period>> OriginalLabelBasis(const Context& ctx, const tenant::ID& tenant,
                                                                      std::string_view order) const;

  // Stores the receipt of the first report of key, or returns the stored receipt of a repeated identical
  // one; another completion or key for the same ID is kErrReceiptConflict, bad input kErrInvalidReceipt
  // before the store is touched. Store failures are "internal.error".
  Result<PrintReceipt> RecordOnce(const Context& ctx, const tenant::ID& tenant, const PrintAttemptKey& key,
                                  const PrintCompletion& completion, time::Time at) const;
  // The stored receipt of key; kErrReceiptNotFound when it was never reported.
  Result<PrintReceipt> ReadReceipt(const Context& ctx, const tenant::ID& tenant, const PrintAttemptKey& key) const;

  // The entry-recording step inside the caller's transaction tx.
  static Result<Entry> recordIn(const Context& ctx, store::Store& tx, const tenant::ID& tenant, time::Time at,
                                const Attempt& attempt);

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

}  // namespace veltrano::repository::printing
