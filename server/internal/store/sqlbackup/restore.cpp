/*
 * Restores a backup by reading its file twice: once before the store's transaction, writing
 * nothing, and once inside it, where a visitor passes rows to the import sink. The header from the
 * first read is the yardstick for the second, which has to report the same header, and for the
 * journal, which has to verify with the same entry count. The visitor holds the settings document
 * back, and Restore merges it after the import has returned. An error from a step inside the
 * transaction leaves its body as the return value, so rows already written are undone.
 */
#include "server/internal/store/sqlbackup/restore.h"

#include <optional>

#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/sqlbackup/rules.h"

namespace veltrano::store::sqlbackup {
namespace {

// Closes the stream on every way out; a read-only stream's close error tells nothing about the data.
struct closing {
  std::unique_ptr<ReadCloser> stream;
  ~closing() {
    // Moving a stream in leaves the giver's pointer null, so the close happens once, here, before
    // the unique_ptr frees the reader.
    if (stream) (void)stream->Close();
  }
};

// Turns a successful open that yields null into an error, so callers can dereference the stream
// without a test of their own.
Result<std::unique_ptr<ReadCloser>> openStream(const OpenFunc& open) {
  auto s = open();
  if (!s) return s;
  if (*s == nullptr) return Fail(errors::New("sqlbackup: the backup could not be opened"));
  return s;
}

// Counts alone would let a different backup of equal size through; the journal head and the
// creation time tell such files apart.
bool sameHeader(const Header& a, const Header& b) {
  return a.Format == b.Format && a.Program == b.Program && a.CreatedAt == b.CreatedAt && a.Pharmacy == b.Pharmacy &&
         a.PharmacyName == b.PharmacyName && a.MasterKeyID == b.MasterKeyID && a.Documents == b.Documents &&
         a.IndexEntries == b.IndexEntries && a.JournalEntries == b.JournalEntries && a.JournalHead == b.JournalHead &&
         a.Collections == b.Collections && a.Attestations == b.Attestations;
}

// Holds references to the transaction, the sink and the result, so it must not outlive the import
// callback that creates it.
class restoreVisitor : public Visitor {
 public:
  restoreVisitor(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy, store::PlainSink& sink,
                 RestoreResult& result)
      : ctx_(ctx), tx_(tx), pharmacy_(pharmacy), sink_(sink), result_(result) {}

  Error Document(const store::PlainDocument& doc) override {
    const std::string& name = doc.Collection.String();
    if (!Carried(name, doc.ID)) {
      return errors::Errorf("%w: %s/%s is nothing a backup carries", kErrNotComplete, name, doc.ID);
    }
    auto r = ruleFor(name);
    if (!r) return r.error();
    // The writer strips before it writes, so a payload that stripping still changes was edited in (a
    // credential, or a form the writer does not produce).
    if (r->strip) {
      // A staff payload with a pinHash beside the username strips to the username alone, differs
      // from what was read and is refused. A payload the rule cannot strip is refused too.
      auto stripped = r->strip(doc.Payload);
      if (!stripped || *stripped != doc.Payload) {
        return errors::Errorf("%w: %s/%s holds what a backup strips", kErrNotComplete, name, doc.ID);
      }
    }
    // Comes after the strip test, so edited settings are refused as well, and before the sink,
    // which never sees them.
    if (doc.Collection == store::kSettings) {
      settings = doc;
      return Error();
    }
    if (r->mayPreexist) {
      auto existing = tx_.Documents().Get(ctx_, pharmacy_, doc.Collection, doc.ID);
      if (existing) {
        ++result_.Kept;
        return Error();
      }
      // Not found is the one error that leads on to a write; another lookup failure ends the
      // import.
      if (!errors::Is(existing.error(), store::kErrNotFound)) return existing.error();
    }
    if (Error e = sink_.Document(doc)) return e;
    ++result_.Restored[name];
    return Error();
  }

  Error JournalEntry(const store::JournalEntry& entry) override {
    if (Error e = sink_.JournalEntry(entry)) return e;
    ++result_.JournalEntries;
    return Error();
  }

  // Stays empty when the backup has no settings document; Restore takes it out once the read has
  // succeeded.
  std::optional<store::PlainDocument> settings;

 private:
  const Context& ctx_;
  store::Store& tx_;
  const tenant::ID& pharmacy_;
  store::PlainSink& sink_;
  RestoreResult& result_;
};

}  // namespace

Result<Header> checkFile(const OpenFunc& open, const tenant::ID& pharmacy) {
  auto s = openStream(open);
  if (!s) return Fail(s.error());
  closing c{std::move(*s)};
  return Check(*c.stream, pharmacy);
}

Error RequireEmpty(const Context& ctx, store::Store& s, const tenant::ID& pharmacy) {
  auto head = s.Journal().Head(ctx, pharmacy);
  // Success is the bad case here: a journal head exists, so there is at least one entry.
  if (head) return errors::Errorf("%w: the protocol has entries", kErrNotEmpty);
  if (!errors::Is(head.error(), store::kErrNotFound)) return head.error();
  for (const store::Collection& c : store::AllCollections()) {
    if (c.DataClass() == store::DataClass::Journal) continue;
    auto r = ruleFor(c.String());
    if (!r) return r.error();
    if (r->mayPreexist) continue;
    store::ListQuery q;
    // One record is enough to refuse, so no more is fetched.
    q.Limit = 1;
    auto page = s.Documents().List(ctx, pharmacy, c, q);
    if (!page) return page.error();
    if (!page->Records.empty()) return errors::Errorf("%w: %s holds records", kErrNotEmpty, c.String());
  }
  return Error();
}

Result<RestoreResult> Restore(const Context& ctx, store::Store* s, const tenant::ID& pharmacy, const OpenFunc& open,
                              const AfterFunc& after) {
  if (s == nullptr || !open) return Fail(errors::New("sqlbackup: nothing to restore into or from"));
  if (Error e = store::RequireTenant(pharmacy)) return Fail(e);
  auto checked = checkFile(open, pharmacy);
  if (!checked) return Fail(checked.error());

  RestoreResult result;
  Error err = s->InTx(ctx, [&](store::Store& tx) -> Error {
    // The store may run the body again: start afresh each time.
    result = RestoreResult{};
    result.Header = *checked;
    // Tested through the transaction that also does the writing, not against an earlier view of
    // the store.
    if (Error e = RequireEmpty(ctx, tx, pharmacy)) return e;
    auto rows = PlainRowsOf(&tx);
    if (!rows) return rows.error();
    auto stream = openStream(open);
    if (!stream) return stream.error();
    closing c{std::move(*stream)};

    std::optional<store::PlainDocument> settings;
    Error imported = (*rows)->ImportPlain(ctx, pharmacy, [&](store::PlainSink& sink) -> Error {
      restoreVisitor visitor(ctx, tx, pharmacy, sink, result);
      auto second = Read(*c.stream, &visitor);
      if (!second) return second.error();
      // Whatever the first read verified must be what is imported.
      if (!sameHeader(*second, *checked)) {
        return errors::Errorf("%w: the file changed between its two reads", kErrNotComplete);
      }
      settings = std::move(visitor.settings);
      return Error();
    });
    if (imported) return imported;
    if (Error e = mergeSettings(ctx, tx, pharmacy, settings)) return e;

    auto verified = tx.Journal().Verify(ctx, pharmacy);
    if (!verified) return verified.error();
    // A chain can be intact and still too short, so the entry count has to match the checked
    // header too.
    if (!verified->OK() || verified->Entries != checked->JournalEntries) {
      return errors::Errorf("%w: the restored protocol does not verify", store::kErrJournalChainBroken);
    }
    if (after) return after(ctx, tx, result.Header);
    return Error();
  });
  if (err) return Fail(err);
  return result;
}

}  // namespace veltrano::store::sqlbackup
