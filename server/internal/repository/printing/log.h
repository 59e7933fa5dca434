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
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::printing {

inline constexpr std::string_view kEntryPrefix = "pl-";
inline constexpr std::string_view kCounterID = "counter";
inline constexpr std::string_view kLabelDateRefPrefix = "patient-label-date:";
// The log keeps this many entries; a recording beyond it drops the oldest.
inline constexpr std::size_t kMaxEntries = 500;

// A stored label-date row that does not belong to the order it was read for, or is incomplete.
inline const Error kErrInvalidLabelDate = errors::New("printing: invalid original label date");

using Charges = std::map<std::string, std::string>;

// One print attempt as the caller describes it.
struct Attempt {
  std::string OrderNumber;  // may be empty for documents without an order
  std::string DocType;      // wire key of the document type; required
  std::string Printer;
  std::string AgentLabel;
  std::string AgentURL;
  std::string StationID;
  std::int64_t Copies = 0;
  std::optional<std::int64_t> ItemIndex;  // absent when the document concerns the whole order
  std::optional<printing::Charges> Charges;
  time::Time LabelProducedAt;  // zero when none
  shelflife::Period LabelShelfLife;
  bool OK = false;
  std::string Error;

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// One recorded attempt: its ID ("pl-17") and time (UTC).
struct Entry : Attempt {
  std::string ID;
  time::Time At;

  friend bool operator==(const Entry&, const Entry&) = default;
};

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

// The number of a valid entry ID ("pl-" and a decimal number above zero); nullopt for any other text.
std::optional<std::int64_t> parseEntryID(std::string_view id);
std::string entryID(std::int64_t n);

// The entry document's payload and its reading; the document ID is the entry's ID.
Result<std::string> encodeEntry(const Entry& e);
Result<Entry> decodeEntry(std::string_view id, std::string_view payload);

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

  // The entry-recording step inside the caller's transaction tx.
  static Result<Entry> recordIn(const Context& ctx, store::Store& tx, const tenant::ID& tenant, time::Time at,
                                const Attempt& attempt);

 private:
  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

}  // namespace veltrano::repository::printing
