// Document operations: versioned documents of one pharmacy and collection, their blind-index entries,
// paged listing and lookups by index value. Every statement names the tenant; the scoped transaction sets
// the row-level security scope as well.
#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/store/postgres/internal.h"

namespace veltrano::store::postgres {
namespace {

constexpr int kDefaultPageSize = 100;
constexpr int kFindLimit = 100;
constexpr std::string_view kUniqueViolation = "23505";

// Columns id, payload, version, created_at, updated_at of one row.
Result<Record> RowRecord(const Store& s, const tenant::ID& tenant, const Collection& c, const Rows& rows, int i) {
  return s.ToRecord(tenant, c, rows.Text(i, 0), rows.Int(i, 2), rows.ByteaView(i, 1), rows.UnixMicros(i, 3),
                    rows.UnixMicros(i, 4));
}

}  // namespace

// The index rows drive the lookup, whatever the statistics say. Without statistics every index that
// starts with tenant and collection looks equally cheap, and the wrong ones walk the pharmacy's whole
// collection. So the index rows are read through a subquery that needs their row address: that rules
// out document_index_pkey's index-only scan, leaving document_index_lookup, which binds all four
// columns. Each row then seeks its document in primary key order: a lateral subquery with LIMIT is
// never pulled up (the join cannot be turned around), and an ORDER BY on all key columns is served only
// by documents_pkey, never by documents_by_age. The outer conditions keep the row only if it is the
// document itself.
const std::string_view kFindByIndexQuery =
    "SELECT d.id, d.payload, d.version, d.created_at, d.updated_at "
    "FROM (SELECT tenant, collection, id, ctid FROM document_index "
    "WHERE tenant = $1 AND collection = $2 AND field = $3 AND token = $4 OFFSET 0) i "
    "CROSS JOIN LATERAL ("
    "SELECT tenant, collection, id, payload, version, created_at, updated_at FROM documents "
    "WHERE (tenant, collection, id) >= (i.tenant, i.collection, i.id) "
    "ORDER BY tenant, collection, id LIMIT 1) d "
    "WHERE d.tenant = i.tenant AND d.collection = i.collection AND d.id = i.id "
    "ORDER BY d.created_at, d.id LIMIT $5";

// Without statistics, documents_by_age (tenant, collection, created_at, id) costs the same as the
// primary key for an equality on tenant, collection and id, and the planner takes it: it walks the
// pharmacy's whole collection for each row. A key range ordered by the key columns and cut to one row
// is served only by documents_pkey; its two bounds hold exactly the one document, so nothing else is
// read or locked. The bounds start at collection, after the equality on tenant: the scope's own
// equality on tenant would otherwise position the scan at the pharmacy's first key and walk from there.
#define VT_DOCUMENT_BY_KEY                                                               \
  "WHERE tenant = $1 AND (collection, id) >= ($2, $3) AND (collection, id) <= ($2, $3) " \
  "ORDER BY tenant, collection, id LIMIT 1"
const std::string_view kGetQuery = "SELECT payload, version, created_at, updated_at FROM documents " VT_DOCUMENT_BY_KEY;
const std::string_view kPutCurrentQuery =
    "SELECT version, created_at, updated_at FROM documents " VT_DOCUMENT_BY_KEY " FOR UPDATE";
// Writes find the row by its address, read through the key in the same statement.
const std::string_view kPutUpdateQuery =
    "UPDATE documents SET payload = $4, version = $5, updated_at = $6 "
    "WHERE ctid = (SELECT ctid FROM documents " VT_DOCUMENT_BY_KEY ") AND version = $7";
const std::string_view kDeleteQuery =
    "DELETE FROM documents WHERE ctid = (SELECT ctid FROM documents " VT_DOCUMENT_BY_KEY ")";
#undef VT_DOCUMENT_BY_KEY
// The wanted ids' key range in one walk along documents_pkey, cut at $4 rows; each row says whether it is
// wanted, and only the wanted ones carry their payload. Bounds and matching are the database's, in its
// collation. Plain conditions on the key columns keep the walk on the primary key without statistics (a
// row comparison there costs several times more per row), as does its order cut to a limit.
const std::string_view kGetManyRangeQuery =
    "SELECT d.id, CASE WHEN w.id IS NOT NULL THEN d.payload END, d.version, d.created_at, d.updated_at, "
    "w.id IS NOT NULL "
    "FROM (SELECT id, payload, version, created_at, updated_at FROM documents "
    "WHERE tenant = $1 AND collection = $2 AND id >= (SELECT min(k) FROM unnest($3::text[]) k) "
    "AND id <= (SELECT max(k) FROM unnest($3::text[]) k) "
    "ORDER BY tenant, collection, id LIMIT $4) d "
    "LEFT JOIN (SELECT DISTINCT k FROM unnest($3::text[]) k) w(id) ON w.id = d.id";
// Each id seeks its own row by primary key, as in Get.
const std::string_view kGetManyQuery =
    "SELECT d.id, d.payload, d.version, d.created_at, d.updated_at "
    "FROM unnest($3::text[]) AS k(id) CROSS JOIN LATERAL ("
    "SELECT id, payload, version, created_at, updated_at FROM documents "
    "WHERE tenant = $1 AND (collection, id) >= ($2, k.id) AND (collection, id) <= ($2, k.id) "
    "ORDER BY tenant, collection, id LIMIT 1) d";
// A document's index entries, one step at a time along document_index_pkey (tenant, collection, id,
// field, token): each step takes the next key in the index's own order and cut to one row, which only
// document_index_pkey serves (document_index_lookup would serve an equality on tenant and collection as
// cheaply on small tables, and read every entry of the collection). The outer conditions keep the row
// only while it is the document's own, so the step that ends the walk reads one key, where a bound
// inside the scan would have walked the pharmacy's later keys first.
const std::string_view kIndexEntriesQuery =
    "WITH RECURSIVE e AS (("
    "SELECT k.field, k.token, k.ctid FROM ("
    "SELECT tenant, collection, id, field, token, ctid FROM document_index "
    "WHERE tenant = $1 AND (collection, id) >= ($2, $3) "
    "ORDER BY tenant, collection, id, field, token LIMIT 1) k "
    "WHERE k.tenant = $1 AND k.collection = $2 AND k.id = $3) "
    "UNION ALL "
    "SELECT n.field, n.token, n.ctid FROM e CROSS JOIN LATERAL ("
    "SELECT tenant, collection, id, field, token, ctid FROM document_index "
    "WHERE tenant = $1 AND (collection, id, field, token) > ($2, $3, e.field, e.token) "
    "ORDER BY tenant, collection, id, field, token LIMIT 1) n "
    "WHERE n.tenant = $1 AND n.collection = $2 AND n.id = $3) "
    "SELECT field, token, ctid::text FROM e";
// One entry by its address, read under the document's row lock: a single address is always a TID scan,
// where a list of them may be planned as a walk of the pharmacy's entries.
const std::string_view kDeleteIndexEntryQuery = "DELETE FROM document_index WHERE ctid = $1::tid";
const std::string_view kInsertIndexEntryQuery =
    "INSERT INTO document_index (tenant, collection, id, field, token) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";

Result<std::vector<IndexKey>> indexKeys(const Database& db, const tenant::ID& tenant,
                                        const std::vector<IndexEntry>& entries) {
  std::vector<IndexKey> keys;
  keys.reserve(entries.size());
  for (const IndexEntry& entry : entries) {
    auto token = db.cipher->BlindIndex(tenant, entry.Field, entry.Value);
    if (!token) return Fail(errors::Errorf("postgres: blind index %s: %w", entry.Field, token.error()));
    keys.emplace_back(entry.Field, std::move(*token));
  }
  return keys;
}

Result<std::string> indexEntriesStatement(const Context& ctx, Querier& q, Database& db) {
  if (db.indexTableCounted.load(std::memory_order_relaxed)) return std::string(kIndexEntriesQuery);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = db.indexTableCheckedAt.load(std::memory_order_relaxed);
  if ((last == std::numeric_limits<std::int64_t>::min() || now - last >= db.indexTableRecheck.count()) &&
      db.indexTableCheckedAt.compare_exchange_strong(last, now)) {
    // reltuples stays -1 until the first ANALYZE or VACUUM.
    auto r = q.Query(ctx,
                     "SELECT c.reltuples >= 0, pg_relation_size(c.oid) / current_setting('block_size')::bigint "
                     "FROM pg_class c WHERE c.oid = to_regclass('document_index')");
    if (!r) return Fail(errors::Errorf("read the size of document_index: %w", r.error()));
    if (!r->empty()) {
      if (r->Bool(0, 0)) {
        db.indexTableCounted.store(true, std::memory_order_relaxed);
        return std::string(kIndexEntriesQuery);
      }
      db.indexTableSize.store(std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(r->Int(0, 1), 0))),
                              std::memory_order_relaxed);
    }
  }
  return std::string(kIndexEntriesQuery) + " /* pages < 2^" +
         std::to_string(db.indexTableSize.load(std::memory_order_relaxed)) + " */";
}

Error setIndexEntries(const Context& ctx, Querier& q, const Params& key, bool stored, std::vector<IndexKey> wanted,
                      std::string_view entriesQuery) {
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<bool> present(wanted.size(), false);
  if (stored) {
    auto have = q.Query(ctx, entriesQuery, key);
    if (!have) return errors::Errorf("read entries: %w", have.error());
    for (int i = 0; i < have->size(); ++i) {
      const IndexKey entry{have->Text(i, 0), have->Text(i, 1)};
      if (auto at = std::lower_bound(wanted.begin(), wanted.end(), entry); at != wanted.end() && *at == entry) {
        present[static_cast<std::size_t>(at - wanted.begin())] = true;
        continue;
      }
      if (auto del = q.Exec(ctx, kDeleteIndexEntryQuery, {have->Text(i, 2)}); !del) {
        return errors::Errorf("remove entry: %w", del.error());
      }
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (present[i]) continue;
    Params row = key;
    row.emplace_back(wanted[i].first);
    row.emplace_back(wanted[i].second);
    if (auto ins = q.Exec(ctx, kInsertIndexEntryQuery, row); !ins) return errors::Errorf("add entry: %w", ins.error());
  }
  return Error();
}

Result<Record> DocumentsView::Get(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                  std::string_view id) {
  if (Error e = CheckDocumentScope(ctx, tenant, c)) return Fail(e);
  Record out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto rows = q.Query(ctx, kGetQuery, {tenant.String(), c.String(), Param::Text(id)});
    if (!rows) return errors::Errorf("postgres: get %s/%q: %w", c.String(), id, rows.error());
    if (rows->empty()) return errors::Errorf("%w: %s/%q", kErrNotFound, c.String(), id);
    auto rec = s_->ToRecord(tenant, c, std::string(id), rows->Int(0, 1), rows->ByteaView(0, 0), rows->UnixMicros(0, 2),
                            rows->UnixMicros(0, 3));
    if (!rec) return rec.error();
    out = std::move(*rec);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<std::map<std::string, Record>> DocumentsView::GetMany(const Context& ctx, const tenant::ID& tenant,
                                                             const Collection& c, const std::vector<std::string>& ids) {
  if (Error e = CheckDocumentScope(ctx, tenant, c)) return Fail(e);
  std::map<std::string, Record> out;
  if (ids.empty()) return out;
  // Ids read in key order (a batch of a collection) lie close together, and one walk over their key range
  // reads them where a seek per id costs several times more. The walk stops at twice as many rows as ids,
  // so that ids spread over a large collection read little more than they would alone: the ids it did not
  // find are then sought one by one.
  const std::int64_t walkLimit = 2 * static_cast<std::int64_t>(ids.size());
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    const auto keep = [&](const Rows& rows, int i) -> Error {
      auto rec = RowRecord(*s_, tenant, c, rows, i);
      if (!rec) return rec.error();
      std::string id = rec->ID;
      out.insert_or_assign(std::move(id), std::move(*rec));
      return Error();
    };
    auto walked =
        q.Query(ctx, kGetManyRangeQuery, {tenant.String(), c.String(), Param::TextArray(ids), Param::Int(walkLimit)});
    if (!walked) return errors::Errorf("postgres: get many %s: %w", c.String(), walked.error());
    for (int i = 0; i < walked->size(); ++i) {
      if (!walked->Bool(i, 5)) continue;
      if (Error e = keep(*walked, i)) return e;
    }
    if (walked->size() < walkLimit) return Error();
    std::vector<std::string> rest;
    for (const std::string& id : ids) {
      if (!out.contains(id)) rest.push_back(id);
    }
    if (rest.empty()) return Error();
    auto rows = q.Query(ctx, kGetManyQuery, {tenant.String(), c.String(), Param::TextArray(rest)});
    if (!rows) return errors::Errorf("postgres: get many %s: %w", c.String(), rows.error());
    for (int i = 0; i < rows->size(); ++i) {
      if (Error e = keep(*rows, i)) return e;
    }
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<Record> DocumentsView::Put(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                  const PutRequest& req) {
  if (Error e = CheckDocumentScope(ctx, tenant, c)) return Fail(e);
  if (req.ID.empty()) return Fail(errors::Errorf("%w: empty id", kErrNotFound));
  const std::shared_ptr<Database>& db = s_->db();
  const std::string& id = req.ID;
  Record out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    const Params key = {tenant.String(), c.String(), id};
    auto cur = q.Query(ctx, kPutCurrentQuery, key);
    if (!cur) return errors::Errorf("postgres: put %s/%q: %w", c.String(), id, cur.error());
    const bool exists = !cur->empty();
    const std::int64_t stored = exists ? cur->Int(0, 0) : 0;
    if (Error e = CheckVersion(req.ExpectedVersion, stored, exists)) return e;
    if (exists && stored > kMaxIncreasableVersion) {
      return errors::Errorf("%w: %s/%q is at version %d", kErrVersionExhausted, c.String(), id, stored);
    }

    auto sealed = db->Seal(tenant, c, req.Payload);
    if (!sealed) return sealed.error();

    const time::Time now = db->Now();
    time::Time created = now;
    time::Time updated = now;
    std::int64_t version = 1;
    if (!exists) {
      auto ins = q.Exec(ctx,
                        "INSERT INTO documents (tenant, collection, id, payload, version, created_at, updated_at) "
                        "VALUES ($1, $2, $3, $4, 1, $5, $5)",
                        {tenant.String(), c.String(), id, Param::Bytes(*sealed), Param::UnixMicros(now.UnixMicro())});
      if (!ins) {
        if (SQLStateOf(ins.error()) == kUniqueViolation) {
          return errors::Errorf("%w: %s/%q", kErrAlreadyExists, c.String(), id);
        }
        return errors::Errorf("postgres: insert %s/%q: %w", c.String(), id, ins.error());
      }
    } else {
      created = StoredTimeMicros(cur->UnixMicros(0, 1));
      const time::Time before = StoredTimeMicros(cur->UnixMicros(0, 2));
      // updated_at moves strictly forward even when the clock stands still or steps back.
      if (!now.After(before)) updated = before.Add(std::chrono::microseconds(1));
      version = stored + 1;
      auto upd = q.Exec(ctx, kPutUpdateQuery,
                        {tenant.String(), c.String(), id, Param::Bytes(*sealed), Param::Int(version),
                         Param::UnixMicros(updated.UnixMicro()), Param::Int(stored)});
      if (!upd) return errors::Errorf("postgres: update %s/%q: %w", c.String(), id, upd.error());
      if (*upd == 0) return errors::Errorf("%w: %s/%q changed under the write", kErrVersionConflict, c.String(), id);
    }

    // The index set is exactly the entries of this write, in the same transaction as the payload.
    auto wanted = indexKeys(*db, tenant, req.Indexes);
    if (!wanted) return wanted.error();
    // Before document_index has statistics, a plan cached while it was small can take
    // document_index_lookup with a sort, which walks every entry of the pharmacy's collection on each
    // step once the table has grown, and nothing replaces it until the first ANALYZE.
    std::string entriesQuery;
    if (exists) {
      auto stmt = indexEntriesStatement(ctx, q, *db);
      if (!stmt) return errors::Errorf("postgres: index %s/%q: %w", c.String(), id, stmt.error());
      entriesQuery = std::move(*stmt);
    }
    if (Error e = setIndexEntries(ctx, q, key, exists, std::move(*wanted), entriesQuery)) {
      return errors::Errorf("postgres: index %s/%q: %w", c.String(), id, e);
    }
    out = Record{c, id, req.Payload, version, created, updated};
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Error DocumentsView::Delete(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) {
  if (Error e = CheckDocumentScope(ctx, tenant, c)) return e;
  // A store bound to a transaction runs it serializable: a row another transaction changed or removed
  // since the snapshot fails the delete with a serialization failure, and the transaction is retried, so
  // one statement does it. A delete of its own runs at read committed, where the row is locked first, so
  // that a write committed meanwhile cannot move it away and leave the delete matching nothing.
  const bool lockFirst = !s_->BoundToTransaction();
  return s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    const Params key = {tenant.String(), c.String(), Param::Text(id)};
    if (lockFirst) {
      auto cur = q.Query(ctx, kPutCurrentQuery, key);
      if (!cur) return errors::Errorf("postgres: delete %s/%q: %w", c.String(), id, cur.error());
      if (cur->empty()) return errors::Errorf("%w: %s/%q", kErrNotFound, c.String(), id);
    }
    // The document's index entries go with it: the foreign key cascades.
    auto r = q.Exec(ctx, kDeleteQuery, key);
    if (!r) return errors::Errorf("postgres: delete %s/%q: %w", c.String(), id, r.error());
    if (*r == 0) return errors::Errorf("%w: %s/%q", kErrNotFound, c.String(), id);
    return Error();
  });
}

Result<Page> DocumentsView::List(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                 const ListQuery& query) {
  if (Error e = CheckDocumentScope(ctx, tenant, c)) return Fail(e);
  auto from = DecodeCursor(query.After);
  if (!from) return Fail(from.error());
  const int size = query.Limit > 0 ? query.Limit : kDefaultPageSize;

  static constexpr std::string_view kAscending =
      "SELECT id, payload, version, created_at, updated_at FROM documents "
      "WHERE tenant = $1 AND collection = $2 "
      "AND ($3::boolean OR (created_at, id) > ($4::timestamptz, $5::text)) "
      "AND NOT (id ^@ ANY($6::text[])) "
      "ORDER BY created_at, id LIMIT $7";
  static constexpr std::string_view kDescending =
      "SELECT id, payload, version, created_at, updated_at FROM documents "
      "WHERE tenant = $1 AND collection = $2 "
      "AND ($3::boolean OR (created_at, id) < ($4::timestamptz, $5::text)) "
      "AND NOT (id ^@ ANY($6::text[])) "
      "ORDER BY created_at DESC, id DESC LIMIT $7";

  Page page;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto rows =
        q.Query(ctx, query.Descending ? kDescending : kAscending,
                {tenant.String(), c.String(), Param::Bool(from->start), Param::UnixMicros(from->created.UnixMicro()),
                 from->id, Param::TextArray(query.ExcludeIDPrefixes), Param::Int(static_cast<std::int64_t>(size) + 1)});
    if (!rows) return errors::Errorf("postgres: list %s: %w", c.String(), rows.error());
    for (int i = 0; i < rows->size(); ++i) {
      if (i == size) {
        // The extra row only says that another page follows; it is never opened.
        const Record& last = page.Records.back();
        page.NextCursor = EncodeCursor(last.CreatedAt, last.ID);
        break;
      }
      auto rec = RowRecord(*s_, tenant, c, *rows, i);
      if (!rec) return rec.error();
      page.Records.push_back(std::move(*rec));
    }
    return Error();
  });
  if (err) return Fail(err);
  return page;
}

Result<std::vector<Record>> DocumentsView::FindByIndex(const Context& ctx, const tenant::ID& tenant,
                                                       const Collection& c, std::string_view field,
                                                       std::string_view value) {
  if (Error e = CheckDocumentScope(ctx, tenant, c)) return Fail(e);
  auto token = s_->db()->cipher->BlindIndex(tenant, field, value);
  if (!token) return Fail(errors::Errorf("postgres: blind index %s: %w", field, token.error()));
  std::vector<Record> out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto rows = q.Query(ctx, kFindByIndexQuery,
                        {tenant.String(), c.String(), Param::Text(field), *token, Param::Int(kFindLimit)});
    if (!rows) return errors::Errorf("postgres: find by index %s.%s: %w", c.String(), field, rows.error());
    for (int i = 0; i < rows->size(); ++i) {
      auto rec = RowRecord(*s_, tenant, c, *rows, i);
      if (!rec) return rec.error();
      out.push_back(std::move(*rec));
    }
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace veltrano::store::postgres
