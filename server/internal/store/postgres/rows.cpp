// All rows of one pharmacy at once: raw (exactly as stored, sealed) and plain (opened with the store
// cipher, sealed again on import under the importing store's keys), and the purge of rows left under
// dropped collection names. Imports verify the journal entry by entry and never re-chain it.
#include <map>
#include <optional>
#include <utility>

#include "base/format.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/journal.h"

namespace veltrano::store::postgres {
namespace {

// The SQLSTATE of a violated unique constraint. The plain import turns it into kErrAlreadyExists
// for documents; the other inserts pass it on inside their own errors.
constexpr std::string_view kUniqueViolation = "23505";

// The collection of a stored row: declared, or dropped (the row is left out), or a failure of the phase.
struct parsedCollection {
  // Holds only a default value when dropped is set, so look at dropped first.
  Collection collection;
  bool dropped = false;
};
// Keeps an unknown name apart from a dropped one. A dropped collection is expected and its rows
// are skipped, whereas any other name that does not parse stops the export instead of losing rows
// silently.
Result<parsedCollection> storedCollection(std::string_view name) {
  auto c = ParseCollection(name);
  if (c) return parsedCollection{*c, false};
  if (errors::Is(c.error(), kErrDroppedCollection)) return parsedCollection{{}, true};
  return Fail(c.error());
}

// Every row of a phase is read before the sink sees the first, so that the sink may use the same
// transaction while it is fed.
template <class Row>
Result<std::vector<Row>> drained(const Context& ctx, Querier& q, std::string_view sql, const tenant::ID& tenant,
                                 const std::function<Result<std::optional<Row>>(const Rows&, int)>& scan) {
  // The scan function has three outcomes: a row, which is kept in the order of the query; an empty
  // optional, which leaves the row out; or an error, which ends the phase and discards what was
  // read. The query must take the tenant as its only parameter.
  std::vector<Row> out;
  auto rows = q.Query(ctx, sql, {tenant.String()});
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->size(); ++i) {
    auto row = scan(*rows, i);
    if (!row) return Fail(row.error());
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

// Names the phase and the tenant and wraps the cause, so that callers can still match the original
// error.
Error phaseError(std::string_view phase, const tenant::ID& tenant, const Error& err) {
  return errors::Errorf("postgres: export %s of %s: %w", phase, tenant.String(), err);
}

// Collects a raw export in memory.
class rawCollection : public RawSink {
 public:
  // Copies, because the export hands out references to rows that it frees when the phase is over.
  // The lists keep the order in which the rows arrive.
  Error Document(const RawDocument& doc) override {
    documents.push_back(doc);
    return Error();
  }
  Error Index(const RawIndexEntry& entry) override {
    index.push_back(entry);
    return Error();
  }
  Error JournalRow(const RawJournalRow& row) override {
    journal.push_back(row);
    return Error();
  }

  std::vector<RawDocument> documents;
  std::vector<RawIndexEntry> index;
  std::vector<RawJournalRow> journal;
};

// Inserts rows exactly as given.
class rawWriter : public RawSink {
 public:
  // Keeps references to the context, the connection and the tenant, so a writer must not outlive
  // the import callback that creates it.
  rawWriter(const Context& ctx, Querier& q, const tenant::ID& tenant) : ctx_(ctx), q_(q), tenant_(tenant) {}

  Error Document(const RawDocument& doc) override {
    // The journal's rows go to the journal, never into documents.
    if (Error e = CheckDocumentScope(ctx_, tenant_, doc.Collection)) return e;
    // The payload is stored still sealed, with its version and times as given. There is no
    // conflict clause, so a repeated document is an error.
    auto r =
        q_.Exec(ctx_,
                "INSERT INTO documents (tenant, collection, id, payload, version, created_at, updated_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                {tenant_.String(), doc.Collection.String(), doc.ID, Param::Bytes(doc.Payload), Param::Int(doc.Version),
                 Param::UnixMicros(doc.CreatedAt.UnixMicro()), Param::UnixMicros(doc.UpdatedAt.UnixMicro())});
    if (!r) return errors::Errorf("postgres: import %s/%q: %w", doc.Collection.String(), doc.ID, r.error());
    return Error();
  }

  Error Index(const RawIndexEntry& entry) override {
    if (Error e = CheckDocumentScope(ctx_, tenant_, entry.Collection)) return e;
    // An entry that is already there is accepted silently, unlike a repeated document, because two
    // equal entries say the same thing.
    auto r = q_.Exec(ctx_,
                     "INSERT INTO document_index (tenant, collection, id, field, token) VALUES ($1, $2, $3, $4, $5) "
                     "ON CONFLICT DO NOTHING",
                     {tenant_.String(), entry.Collection.String(), entry.ID, entry.Field, entry.Token});
    if (!r) {
      return errors::Errorf("postgres: import the index of %s/%q: %w", entry.Collection.String(), entry.ID, r.error());
    }
    return Error();
  }

  Error JournalRow(const RawJournalRow& row) override {
    // Position, token and both hashes are written as they come. No link to the previous row is
    // computed here; that happens in plainWriter.
    auto r =
        q_.Exec(ctx_,
                "INSERT INTO journal (tenant, seq, ref_token, payload, prev_hash, hash, created_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                {tenant_.String(), Param::Int(row.Seq), row.RefToken, Param::Bytes(row.Payload),
                 Param::Bytes(row.PrevHash), Param::Bytes(row.Hash), Param::UnixMicros(row.CreatedAt.UnixMicro())});
    if (!r) return errors::Errorf("postgres: import protocol entry %d: %w", row.Seq, r.error());
    return Error();
  }

 private:
  const Context& ctx_;
  Querier& q_;
  const tenant::ID& tenant_;
};

// Seals and inserts, verifying the journal entry by entry from the position it starts at.
class plainWriter : public PlainSink {
 public:
  // The position and hash passed in are those of the last entry already stored, or 0 and the
  // genesis hash for an empty journal. The other arguments except the hash are kept by reference
  // and must outlive the writer.
  plainWriter(const Context& ctx, Querier& q, const Database& db, const tenant::ID& tenant, std::int64_t lastSeq,
              Bytes lastHash)
      : ctx_(ctx), q_(q), db_(db), tenant_(tenant), lastSeq_(lastSeq), lastHash_(std::move(lastHash)) {}

  Error Document(const PlainDocument& doc) override {
    const Collection& c = doc.Collection;
    if (Error e = CheckDocumentScope(ctx_, tenant_, c)) return e;
    // Sealing uses the importing store's keys, bound to the tenant and the collection, so the
    // stored bytes differ from those of the exporting store.
    auto sealed = db_.Seal(tenant_, c, doc.Payload);
    if (!sealed) return sealed.error();
    auto r = q_.Exec(ctx_,
                     "INSERT INTO documents (tenant, collection, id, payload, version, created_at, updated_at) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                     {tenant_.String(), c.String(), doc.ID, Param::Bytes(*sealed), Param::Int(doc.Version),
                      Param::UnixMicros(doc.CreatedAt.UnixMicro()), Param::UnixMicros(doc.UpdatedAt.UnixMicro())});
    if (!r) {
      // A document that already exists is told apart from other failures, so that a caller can
      // match kErrAlreadyExists.
      if (SQLStateOf(r.error()) == kUniqueViolation) {
        return errors::Errorf("%w: %s/%q", kErrAlreadyExists, c.String(), doc.ID);
      }
      return errors::Errorf("postgres: import %s/%q: %w", c.String(), doc.ID, r.error());
    }
    // As a document write does: one token per field and value, for a document that has no entries yet.
    auto keys = indexKeys(db_, tenant_, doc.Indexes);
    if (!keys) return keys.error();
    if (Error e = setIndexEntries(ctx_, q_, {tenant_.String(), c.String(), doc.ID}, false, std::move(*keys))) {
      return errors::Errorf("postgres: index %s/%q: %w", c.String(), doc.ID, e);
    }
    return Error();
  }

  // Checks the position first, then the link and the hash, and only then seals and inserts, so an
  // entry that does not fit never reaches the table.
  Error JournalEntry(const store::JournalEntry& entry) override {
    // With 41 as the last position only 42 is accepted; a repeated 41 or a 43 that skips one is
    // refused. In an empty journal the first entry must be 1.
    if (entry.Seq != lastSeq_ + 1) {
      return errors::Errorf("postgres: protocol entry %d does not continue the chain without gaps, expected %d",
                            entry.Seq, lastSeq_ + 1);
    }
    // The stated previous hash must equal the one remembered, and the entry's own hash is computed
    // again from that hash, the tenant and the entry. Any mismatch stops the import; a hash is
    // never replaced by the computed one.
    if (entry.PrevHash != lastHash_ || entry.Hash != chainHash(lastHash_, tenant_, entry)) {
      return errors::Errorf("%w: protocol entry %d", kErrJournalChainBroken, entry.Seq);
    }
    // The hash is checked over the opened entry, before sealing. That is why an entry can be
    // sealed again under other keys while its hashes are stored unchanged.
    auto sealed = sealJournalEntry(db_, tenant_, entry.Ref, entry.Payload);
    if (!sealed) return sealed.error();
    auto r = q_.Exec(ctx_,
                     "INSERT INTO journal (tenant, seq, ref_token, payload, prev_hash, hash, created_at) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                     {tenant_.String(), Param::Int(entry.Seq), sealed->refToken, Param::Bytes(sealed->sealed),
                      Param::Bytes(entry.PrevHash), Param::Bytes(entry.Hash),
                      Param::UnixMicros(StoredTime(entry.CreatedAt).UnixMicro())});
    if (!r) return errors::Errorf("postgres: import protocol entry %d: %w", entry.Seq, r.error());
    // Moved forward only once the row is inserted, so that the remembered position always
    // describes an entry that was written.
    lastSeq_ = entry.Seq;
    lastHash_ = entry.Hash;
    return Error();
  }

 private:
  const Context& ctx_;
  Querier& q_;
  const Database& db_;
  const tenant::ID& tenant_;
  // The end of the chain so far. These two change together, after each inserted entry.
  std::int64_t lastSeq_;
  Bytes lastHash_;
};

}  // namespace

// Feeds the sink in three phases: documents, then index entries, then the journal in order of
// position. Failures while reading are wrapped with the name of the phase, whereas an error of the
// sink is returned as it is and ends the export at once.
Error Store::ExportRaw(const Context& ctx, const tenant::ID& tenant, RawSink& sink) {
  if (Error e = CheckScope(ctx, tenant)) return e;
  return Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto documents = drained<RawDocument>(
        ctx, q,
        "SELECT collection, id, payload, version, created_at, updated_at FROM documents WHERE tenant = $1 "
        "ORDER BY collection, id",
        tenant, [](const Rows& r, int i) -> Result<std::optional<RawDocument>> {
          auto c = storedCollection(r.Text(i, 0));
          if (!c) return Fail(c.error());
          // An empty optional tells drained to leave out a row of a dropped collection.
          if (c->dropped) return std::optional<RawDocument>();
          return RawDocument{c->collection,
                             r.Text(i, 1),
                             r.Bytea(i, 2),
                             r.Int(i, 3),
                             StoredTimeMicros(r.UnixMicros(i, 4)),
                             StoredTimeMicros(r.UnixMicros(i, 5))};
        });
    if (!documents) return phaseError("documents", tenant, documents.error());
    for (const RawDocument& d : *documents) {
      // A failing sink may already have taken earlier rows. The export does not undo them, so the
      // sink has to discard partial results itself.
      if (Error e = sink.Document(d)) return e;
    }

    auto index = drained<RawIndexEntry>(ctx, q,
                                        "SELECT collection, id, field, token FROM document_index WHERE tenant = $1 "
                                        "ORDER BY collection, id, field, token",
                                        tenant, [](const Rows& r, int i) -> Result<std::optional<RawIndexEntry>> {
                                          auto c = storedCollection(r.Text(i, 0));
                                          if (!c) return Fail(c.error());
                                          // The same rule as for documents, so the export holds no
                                          // index entries of a collection whose documents were
                                          // left out.
                                          if (c->dropped) return std::optional<RawIndexEntry>();
                                          return RawIndexEntry{c->collection, r.Text(i, 1), r.Text(i, 2), r.Text(i, 3)};
                                        });
    if (!index) return phaseError("the index", tenant, index.error());
    for (const RawIndexEntry& e : *index) {
      if (Error err = sink.Index(e)) return err;
    }

    auto journal = drained<RawJournalRow>(
        ctx, q,
        "SELECT seq, ref_token, payload, prev_hash, hash, created_at FROM journal WHERE tenant = $1 ORDER BY seq",
        tenant, [](const Rows& r, int i) -> Result<std::optional<RawJournalRow>> {
          // Journal rows carry no collection, so none is left out here. A gap would break the
          // chain on import.
          return RawJournalRow{r.Int(i, 0),   r.Text(i, 1),  r.Bytea(i, 2),
                               r.Bytea(i, 3), r.Bytea(i, 4), StoredTimeMicros(r.UnixMicros(i, 5))};
        });
    if (!journal) return phaseError("the protocol", tenant, journal.error());
    for (const RawJournalRow& row : *journal) {
      if (Error e = sink.JournalRow(row)) return e;
    }
    return Error();
  });
}

// Accepts only a tenant without documents and without a journal. The test for that and all inserts
// share one transaction, so an error returned by the fill function undoes the whole import.
Error Store::ImportRaw(const Context& ctx, const tenant::ID& tenant, const std::function<Error(RawSink&)>& fill) {
  if (Error e = CheckScope(ctx, tenant)) return e;
  if (!fill) return errors::Errorf("postgres: import into %s: nothing to read from", tenant.String());
  return InTx(ctx, [&](store::Store& bound) -> Error {
    return dynamic_cast<Store&>(bound).Scoped(ctx, tenant, [&](Querier& q) -> Error {
      // The table names come from this fixed list, which is what allows them to be formatted into
      // the statement. The second part of each pair is only the wording for the error.
      for (auto [table, what] : {std::pair{"documents", "records"}, std::pair{"journal", "a protocol"}}) {
        auto hit =
            q.QueryRow(ctx, Sprintf("SELECT EXISTS (SELECT 1 FROM %s WHERE tenant = $1)", table), {tenant.String()});
        if (!hit) return errors::Errorf("postgres: check whether %s is empty: %w", tenant.String(), hit.error());
        if (hit->Bool(0, 0)) return errors::Errorf("%w: %s already holds %s", kErrTenantHasRows, tenant.String(), what);
      }
      rawWriter writer(ctx, q, tenant);
      // The writer exists only during this call, so the fill function must not keep a reference to
      // it.
      return fill(writer);
    });
  });
}

// Builds on the raw export: collects all rows, groups the index entries by document, then opens
// each document together with its entries, and the journal last. An error while opening can come
// after the sink has already received earlier documents.
Error Store::ExportPlain(const Context& ctx, const tenant::ID& tenant, PlainSink& sink) {
  if (Error e = CheckScope(ctx, tenant)) return e;
  // The whole pharmacy in memory; the raw export's transaction has ended before anything is opened.
  rawCollection raw;
  if (Error e = ExportRaw(ctx, tenant, raw)) return e;

  // Keyed by collection and ID together, since the same ID may occur in more than one collection.
  std::map<std::pair<std::string, std::string>, std::vector<RawIndexEntry>> byDocument;
  for (RawIndexEntry& e : raw.index) {
    // The key is built from the entry before its contents are moved, so moving it in the same
    // statement does no harm. raw.index must not be read after this loop.
    byDocument[{e.Collection.String(), e.ID}].push_back(std::move(e));
  }
  const Database& db = *db_;
  // The index stores tokens and not values. RecoverIndexValues is therefore given the opened
  // payload along with this function, which computes the token of a value under this tenant and
  // the store's cipher.
  const BlindFunc blind = [&](std::string_view field, std::string_view value) {
    return db.cipher->BlindIndex(tenant, field, value);
  };
  // Stands in for documents without index entries. Being a named object, it lets the conditional
  // below yield a reference, so the entries of other documents are not copied either.
  static const std::vector<RawIndexEntry> none;
  for (RawDocument& d : raw.documents) {
    auto payload = db.Unseal(tenant, d.Collection, d.Payload);
    if (!payload) return payload.error();
    // Has to come before the ID is moved into the plain document below, since the lookup needs it.
    auto found = byDocument.find({d.Collection.String(), d.ID});
    auto indexes = RecoverIndexValues(*payload, found == byDocument.end() ? none : found->second, blind);
    if (!indexes) return indexes.error();
    PlainDocument plain{d.Collection, std::move(d.ID), std::move(*payload), d.Version,
                        d.CreatedAt,  d.UpdatedAt,     std::move(*indexes)};
    if (Error e = sink.Document(plain)) return e;
  }
  for (const RawJournalRow& row : raw.journal) {
    // Rows were read in order of position, so the sink gets the entries in the order a plain
    // import demands.
    auto entry = journalEntry(db, tenant, row.Seq, row.Payload, row.PrevHash, row.Hash, row.CreatedAt.UnixMicro());
    if (!entry) return entry.error();
    if (Error e = sink.JournalEntry(*entry)) return e;
  }
  return Error();
}

// Unlike the raw import, this may add to a tenant that already has rows. Documents must be new and
// the journal must continue where the stored one ends. Everything runs in one transaction, so one
// refused entry undoes the documents before it.
Error Store::ImportPlain(const Context& ctx, const tenant::ID& tenant, const std::function<Error(PlainSink&)>& fill) {
  if (Error e = CheckScope(ctx, tenant)) return e;
  if (!fill) return errors::Errorf("postgres: import into %s: nothing to read from", tenant.String());
  return InTx(ctx, [&](store::Store& bound) -> Error {
    auto& s = dynamic_cast<Store&>(bound);
    return s.Scoped(ctx, tenant, [&](Querier& q) -> Error {
      // The starting point for an empty journal: the first entry must have position 1 and name the
      // genesis hash as its predecessor.
      std::int64_t seq = 0;
      Bytes hash = genesisHash();
      auto head = readHead(ctx, q, *db_, tenant);
      if (head) {
        // With a stored journal the import goes on from its last entry. If that is 40, the first
        // entry to arrive must be 41 and carry the hash of entry 40 as its previous hash.
        seq = head->Seq;
        hash = head->Hash;
      } else if (!errors::Is(head.error(), kErrNotFound)) {
        // Only a missing head means an empty journal. On any other error, starting from the
        // genesis values would check the entries against the wrong position.
        return head.error();
      }
      plainWriter writer(ctx, q, *db_, tenant, seq, std::move(hash));
      return fill(writer);
    });
  });
}

// Deletes the documents whose collection is among the dropped names, for this tenant alone, and
// returns how many there were. With nothing left to remove it returns 0, so it may be repeated.
Result<std::int64_t> Store::PurgeDropped(const Context& ctx, const tenant::ID& tenant) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  std::int64_t deleted = 0;
  Error err = Scoped(ctx, tenant, [&](Querier& q) -> Error {
    // Index rows go with their documents; the journal is not touched.
    auto r = q.Exec(ctx, "DELETE FROM documents WHERE tenant = $1 AND collection = ANY($2::text[])",
                    {tenant.String(), Param::TextArray(DroppedNames())});
    if (!r) return r.error();
    // Set only after the statement succeeded. It counts documents; index rows that go with them
    // are not included.
    deleted = *r;
    return Error();
  });
  if (err) return Fail(errors::Errorf("postgres: purge dropped collections of %s: %w", tenant.String(), err));
  return deleted;
}

}  // namespace veltrano::store::postgres
