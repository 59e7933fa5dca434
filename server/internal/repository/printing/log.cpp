/*
 * Stores print attempts as numbered documents next to a single counter document, and serves
 * lookups, pages and totals from them. A recording runs in one store transaction: it reads the
 * counter, picks a number, puts the entry, saves the counter, keeps the order's label date and
 * trims the log. An error at any of these steps is returned to the transaction, so no partial
 * recording stays behind. Label dates live in the journal and not in the log, so trimming entries
 * does not lose them. Readers recognise entries by parsing their IDs, which also filters out the
 * counter.
 */
#include "server/internal/repository/printing/log.h"

#include <algorithm>

#include "base/json/record.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/documents.h"
#include "server/internal/repository/internal/repoerr/repoerr.h"

namespace veltrano::repository::printing {
namespace {

// Records requested per round when prints walks the whole log; it does not limit the result.
constexpr int kListPage = 200;
constexpr int kDefaultLimit = 100;
// Equal to kMaxEntries, so one page can show a full log.
constexpr int kMaxLimit = 500;

// seq is the number given to the entry recorded last, so the next one is at least seq + 1.
struct counterDoc {
  std::int64_t seq = 0;
  static void JsonFields(json::Fields<counterDoc>& f) { f.Field("seq", &counterDoc::seq); }
};

// One journal row per accepted date. Readers accept version 1 alone, so a changed layout needs a
// new version and a reader for it.
struct labelDateRow {
  std::string kind;
  std::int64_t version = 0;
  std::string orderNumber;
  time::Time producedAt;
  shelflife::Period shelfLife;
  static void JsonFields(json::Fields<labelDateRow>& f) {
    f.Field("kind", &labelDateRow::kind);
    f.Field("version", &labelDateRow::version);
    f.Field("orderNumber", &labelDateRow::orderNumber);
    f.Field("producedAt", &labelDateRow::producedAt);
    f.Field("shelfLife", &labelDateRow::shelfLife, json::kOmitZero);
  }
};
constexpr std::string_view kLabelDateKind = "patient-label-date";

// Keeps the parsed number beside the entry so that sorting compares numbers; as text, "pl-10"
// would come before "pl-9".
struct numbered {
  std::int64_t n = 0;
  Entry entry;
};

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Every entry of the pharmacy's log, newest first. One entry that does not decode fails the read.
Result<std::vector<numbered>> prints(const Context& ctx, store::Store& s, const tenant::ID& tenant) {
  std::vector<std::pair<std::int64_t, store::Record>> kept;
  store::ListQuery q;
  q.Limit = kListPage;
  for (;;) {
    auto page = s.Documents().List(ctx, tenant, store::kPrintLog, q);
    if (!page) return Fail(apperr::Internal(page.error()));
    for (store::Record& r : page->Records) {
      // The counter lives in the same collection and drops out here, because its ID does not parse
      // as an entry's.
      if (auto n = parseEntryID(r.ID)) kept.emplace_back(*n, std::move(r));
    }
    // The check for an empty page ends the walk even if the store still hands out a cursor.
    if (page->NextCursor.empty() || page->Records.empty()) break;
    q.After = page->NextCursor;
  }
  // recordIn takes the highest number from the front and trim deletes from the back, so both
  // depend on this order.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<numbered> out;
  out.reserve(kept.size());
  for (auto& [n, r] : kept) {
    auto e = decodeEntry(r.ID, r.Payload);
    if (!e) return Fail(apperr::Internal(e.error()));
    out.push_back(numbered{n, std::move(*e)});
  }
  return out;
}

// version is the stored document's version at the time of reading; saveSequence hands it back as
// the expected one.
struct counterState {
  std::int64_t seq = 0;
  std::int64_t version = 0;
};

// The counter document; nullopt when there is none yet.
Result<std::optional<counterState>> readCounter(const Context& ctx, store::Store& tx, const tenant::ID& tenant) {
  auto rec = tx.Documents().Get(ctx, tenant, store::kPrintLog, kCounterID);
  if (!rec) {
    // A missing counter is the normal state of a new log. Any other failure must not look like it,
    // or numbering would start over from a full read.
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<counterState>();
    return Fail(apperr::Internal(rec.error()));
  }
  counterDoc c;
  // Failing here stops the recording before anything is written, so a damaged counter stays as it
  // was found.
  if (Error err = json::Unmarshal(rec->Payload, c)) {
    return Fail(apperr::Internal(errors::Errorf("printing: decode the counter: %w", err)));
  }
  return std::optional<counterState>(counterState{c.seq, rec->Version});
}

// The listing of entries newest first, without the counter.
store::ListQuery newestFirst(int limit) {
  store::ListQuery q;
  q.Limit = limit;
  q.Descending = true;
  // Without this the counter could take the only row when the limit is 1, and newestWritten would
  // report 0.
  q.ExcludeIDPrefixes = {std::string(kCounterID)};
  return q;
}

// The number of the entry written last (0 when there is none): one row of the store's newest-first
// listing, so a counter left behind by entries written past it still yields a fresh number.
Result<std::int64_t> newestWritten(const Context& ctx, store::Store& tx, const tenant::ID& tenant) {
  auto page = tx.Documents().List(ctx, tenant, store::kPrintLog, newestFirst(1));
  if (!page) return Fail(apperr::Internal(page.error()));
  if (page->Records.empty()) return std::int64_t{0};
  return parseEntryID(page->Records.front().ID).value_or(0);
}

// Writes the counter against the version read earlier in the transaction, or 0 when there was
// none, so a counter changed in between is not silently overwritten.
Error saveSequence(const Context& ctx, store::Store& tx, const tenant::ID& tenant, std::int64_t n,
                   std::int64_t version) {
  auto payload = json::Marshal(counterDoc{n});
  if (!payload) return apperr::Internal(payload.error());
  store::PutRequest req;
  req.ID = std::string(kCounterID);
  req.Payload = std::move(*payload);
  req.ExpectedVersion = version;
  if (auto put = tx.Documents().Put(ctx, tenant, store::kPrintLog, req); !put) return apperr::Internal(put.error());
  return Error();
}

// The latest label-date row of the order; zero values when there is none.
Result<std::pair<time::Time, shelflife::Period>> originalLabelBasisIn(const Context& ctx, store::Store& s,
                                                                      const tenant::ID& tenant,
                                                                      std::string_view order) {
  auto row = s.Journal().LatestByRef(ctx, tenant, std::string(kLabelDateRefPrefix) + std::string(order));
  if (!row) {
    if (errors::Is(row.error(), store::kErrNotFound)) return std::pair<time::Time, shelflife::Period>{};
    return Fail(apperr::Internal(row.error()));
  }
  labelDateRow r;
  if (Error err = json::Unmarshal(row->Payload, r)) return Fail(apperr::Internal(err));
  // A row that fails any of these checks is an error and not "no date". The zero-date check
  // matters because callers read a zero date as "no label printed yet".
  if (r.kind != kLabelDateKind || r.version != 1 || r.orderNumber != order || r.producedAt.IsZero()) {
    return Fail(apperr::Internal(kErrInvalidLabelDate));
  }
  return std::pair<time::Time, shelflife::Period>{r.producedAt, r.shelfLife};
}

// Accepts both the type's name and its stored key, so "label" and "etikett" give the same answer.
// Text that neither parser knows is simply not a patient label.
bool isPatientLabel(std::string_view docType) {
  auto t = documents::Parse(docType);
  if (!t) t = documents::ParseStoredKey(docType);
  return t && *t == documents::kLabel;
}

// Appends a label-date row when this print is the order's first successful patient label, or shows an
// earlier date than the one kept; the latest row is therefore always the earliest date.
Error retainOriginalLabelDate(const Context& ctx, store::Store& tx, const tenant::ID& tenant, const Attempt& a,
                              time::Time at) {
  // Failed prints, other documents and prints without an order leave the journal untouched, and
  // that counts as success.
  if (!isPatientLabel(a.DocType) || !a.OK || blank(a.OrderNumber)) return Error();
  // An attempt that brings no production date counts as produced when it was recorded.
  const time::Time candidate = a.LabelProducedAt.IsZero() ? at : a.LabelProducedAt;
  auto basis = originalLabelBasisIn(ctx, tx, tenant, a.OrderNumber);
  if (!basis) return basis.error();
  // An equal date adds no row either. With 10 May kept, a reprint of 11 May changes nothing, while
  // a label dated 8 May appends a row that becomes the latest.
  if (!basis->first.IsZero() && !candidate.Before(basis->first)) return Error();
  // The shelf life is stored with the date it came with, so a later read returns a matching pair.
  labelDateRow row{std::string(kLabelDateKind), 1, a.OrderNumber, candidate.UTC(), a.LabelShelfLife};
  auto payload = json::Marshal(row);
  if (!payload) return apperr::Internal(payload.error());
  if (auto appended = tx.Journal().Append(ctx, tenant, std::string(kLabelDateRefPrefix) + a.OrderNumber, *payload);
      !appended) {
    return apperr::Internal(appended.error());
  }
  return Error();
}

// Drops every entry but the newest kMaxEntries - 1 of those read, so that with the new one at most
// kMaxEntries remain.
Error trim(const Context& ctx, store::Store& tx, const tenant::ID& tenant, const std::vector<numbered>& read) {
  // The list is newest first, so indexes 0 to 498 stay, 499 entries in all, and the new one makes
  // 500. With 500 read, only index 499 is deleted.
  for (std::size_t i = kMaxEntries - 1; i < read.size(); ++i) {
    Error err = tx.Documents().Delete(ctx, tenant, store::kPrintLog, read[i].entry.ID);
    // An entry that is already gone is what the trim wanted, so not-found is no failure.
    if (err && !errors::Is(err, store::kErrNotFound)) return apperr::Internal(err);
  }
  return Error();
}

// Once the log is numbered by its counter, entry n leaves room for itself by dropping entry n - 500.
Error trimBefore(const Context& ctx, store::Store& tx, const tenant::ID& tenant, std::int64_t n) {
  // Entry 501 gives 1 and drops "pl-1"; entry 500 gives 0, and nothing is dropped yet.
  const std::int64_t oldest = n - static_cast<std::int64_t>(kMaxEntries);
  if (oldest < 1) return Error();
  Error err = tx.Documents().Delete(ctx, tenant, store::kPrintLog, entryID(oldest));
  if (err && !errors::Is(err, store::kErrNotFound)) return apperr::Internal(err);
  return Error();
}

// Zero and negative limits mean the default of 100; 1000 is cut to 500.
int pageLimit(int limit) {
  if (limit < 1) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("printing: nil store");
}

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store) {
  return std::make_shared<Repository>(std::move(store));
}

// Does all its reads and writes through tx, so the caller can add further writes and undo the
// entry with them by returning an error. It checks neither the tenant nor the document type;
// Record does that before it opens the transaction.
Result<Entry> Repository::recordIn(const Context& ctx, store::Store& tx, const tenant::ID& tenant, time::Time at,
                                   const Attempt& attempt) {
  auto counter = readCounter(ctx, tx, tenant);
  if (!counter) return Fail(counter.error());
  // A log without its counter (never recorded here) is read whole once, to number and trim it.
  std::optional<std::vector<numbered>> read;
  std::int64_t next = 0;
  if (*counter) {
    auto newest = newestWritten(ctx, tx, tenant);
    if (!newest) return Fail(newest.error());
    // The larger of the two wins: counter 5 with newest entry 9 gives 10, counter 20 with newest
    // entry 1 gives 21.
    next = std::max((*counter)->seq, *newest) + 1;
  } else {
    auto all = prints(ctx, tx, tenant);
    if (!all) return Fail(all.error());
    next = (all->empty() ? 0 : all->front().n) + 1;
    // Kept for the trim below. It was read before the new entry is put, so it does not contain it.
    read = std::move(*all);
  }

  Entry e;
  // Copies the attempt part of the entry in one assignment; only the ID and the time are left to
  // fill in.
  static_cast<Attempt&>(e) = attempt;
  e.ID = entryID(next);
  e.At = at.UTC();
  auto payload = encodeEntry(e);
  if (!payload) return Fail(apperr::Internal(payload.error()));
  store::PutRequest req;
  req.ID = e.ID;
  req.Payload = std::move(*payload);
  req.ExpectedVersion = 0;
  // A competitor that took the same number makes this fail with the store's already-exists error,
  // which stays reachable under the internal error.
  if (auto put = tx.Documents().Put(ctx, tenant, store::kPrintLog, req); !put) {
    return Fail(apperr::Internal(put.error()));
  }
  // Saves the number actually used, which brings a counter that lagged behind the entries up to
  // date.
  if (Error err = saveSequence(ctx, tx, tenant, next, *counter ? (*counter)->version : 0)) return Fail(err);
  if (Error err = retainOriginalLabelDate(ctx, tx, tenant, attempt, at)) return Fail(err);
  // After a full read the list itself shows what is surplus; otherwise the number alone tells
  // which entry to drop.
  if (Error err = read ? trim(ctx, tx, tenant, *read) : trimBefore(ctx, tx, tenant, next)) return Fail(err);
  // This value still carries the attempt's LabelShelfLife, unlike the same entry read back from
  // the store.
  return e;
}

Result<Entry> Repository::Record(const Context& ctx, const tenant::ID& tenant, const Attempt& attempt,
                                 time::Time at) const {
  if (blank(attempt.DocType)) return Fail(repoerr::MissingField(apperr::MustField("docType")));
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  Entry recorded;
  // Returning the error from the callback makes the transaction fail as a whole. The entry is
  // handed out only after InTx has reported success, since the commit can still fail.
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto e = recordIn(ctx, tx, tenant, at, attempt);
    if (!e) return e.error();
    recorded = std::move(*e);
    return Error();
  });
  if (err) return Fail(err);
  return recorded;
}

Result<Entry> Repository::Get(const Context& ctx, const tenant::ID& tenant, std::string_view id) const {
  if (blank(id)) return Fail(repoerr::MissingField(apperr::MustField("entryId")));
  // A malformed ID gets the same answer as an unknown one, and the counter cannot be fetched as if
  // it were an entry.
  if (!parseEntryID(id)) return Fail(apperr::NotFound("resource.not_found"));
  auto rec = store_->Documents().Get(ctx, tenant, store::kPrintLog, id);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return Fail(apperr::NotFound("resource.not_found"));
    return Fail(apperr::Internal(rec.error()));
  }
  auto e = decodeEntry(rec->ID, rec->Payload);
  if (!e) return Fail(apperr::Internal(e.error()));
  return e;
}

Result<Page> Repository::List(const Context& ctx, const tenant::ID& tenant, const Query& q) const {
  std::optional<std::int64_t> cursor;
  if (!q.After.empty()) {
    // Only the cursor's number is used, so paging goes on even if the entry it names has been
    // trimmed meanwhile.
    cursor = parseEntryID(q.After);
    if (!cursor) return Fail(apperr::InvalidParameter("after"));
  }
  const std::size_t size = static_cast<std::size_t>(pageLimit(q.Limit));
  // One more than the page to know whether another follows; with a cursor or the failed-only filter
  // the listing goes on until that many entries pass.
  std::vector<numbered> kept;
  store::ListQuery lq = newestFirst(static_cast<int>(size) + 1);
  for (;;) {
    auto page = store_->Documents().List(ctx, tenant, store::kPrintLog, lq);
    if (!page) return Fail(apperr::Internal(page.error()));
    for (store::Record& r : page->Records) {
      const auto n = parseEntryID(r.ID);
      // This test comes before decoding, so a damaged entry at or above the cursor does not fail
      // the page.
      if (!n || (cursor && *n >= *cursor)) continue;
      // The outcome is inside the payload, so the failed-only filter has to decode entries that it
      // then skips.
      auto e = decodeEntry(r.ID, r.Payload);
      if (!e) return Fail(apperr::Internal(e.error()));
      if (q.OnlyFailed && e->OK) continue;
      kept.push_back(numbered{*n, std::move(*e)});
      if (kept.size() > size) break;
    }
    if (kept.size() > size || page->NextCursor.empty() || page->Records.empty()) break;
    lq.After = page->NextCursor;
  }
  // Entries written in the same instant come in the store's order of their IDs, not their numbers.
  std::sort(kept.begin(), kept.end(), [](const numbered& a, const numbered& b) { return a.n > b.n; });
  Page page;
  const bool more = kept.size() > size;
  // After the sort the surplus entry is the one with the lowest number, so cutting the end removes
  // the right one.
  if (more) kept.resize(size);
  page.Entries.reserve(kept.size());
  for (numbered& n : kept) page.Entries.push_back(std::move(n.entry));
  // The next page starts strictly below the last entry shown. With failed entries 99, 96 and 93
  // kept for a page of two, 93 is cut and the cursor is "pl-96".
  if (more) page.NextCursor = page.Entries.back().ID;
  return page;
}

Result<Summary> Repository::Summary(const Context& ctx, const tenant::ID& tenant) const {
  auto all = prints(ctx, *store_, tenant);
  if (!all) return Fail(all.error());
  // The qualified name is needed because inside this member function plain Summary means the
  // function.
  printing::Summary s;
  s.Total = static_cast<std::int64_t>(all->size());
  for (const numbered& n : *all) {
    if (!n.entry.OK) ++s.Failed;
  }
  s.OK = s.Total - s.Failed;
  return s;
}

Result<std::pair<time::Time, shelflife::Period>> Repository::OriginalLabelBasis(const Context& ctx,
                                                                                const tenant::ID& tenant,
                                                                                std::string_view order) const {
  if (Error err = store::RequireTenant(tenant)) return Fail(apperr::Internal(err));
  return originalLabelBasisIn(ctx, *store_, tenant, order);
}

}  // namespace veltrano::repository::printing
