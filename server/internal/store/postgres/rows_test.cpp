/*
 * Exercises moving a tenant's rows out of and into the PostgreSQL store, either raw (as stored,
 * still sealed) or plain (opened). Fill writes a known set of documents, index values and journal
 * entries; an export pushes them into a recorder, and what it recorded is replayed through the
 * sink that an import hands to its callback. Second databases come from OtherDatabase and stay
 * with the fixture until teardown, where their stores are closed before the databases are let go.
 * The other tests feed altered, misplaced or missing rows and pin the resulting errors and the
 * rollback.
 */
#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/journal.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::store::postgres {
namespace {

const Collection kStaff("staff");        // encrypted
const Collection kProducts("products");  // plain

// Records everything it is fed, in order.
class recorder : public RawSink, public PlainSink {
 public:
  // The payload is left out of the raw line, so equal logs mean equal keys in equal order; a
  // payload has to be compared through the raw vector.
  Error Document(const RawDocument& d) override {
    log.push_back("doc " + d.Collection.String() + "/" + d.ID);
    raw.push_back(d);
    return Error();
  }
  // The token is part of the line, so equal logs also mean equal tokens.
  Error Index(const RawIndexEntry& e) override {
    log.push_back("index " + e.Collection.String() + "/" + e.ID + " " + e.Field + " " + e.Token);
    rawIndex.push_back(e);
    return Error();
  }
  Error JournalRow(const RawJournalRow& r) override {
    log.push_back("journal " + std::to_string(r.Seq) + " " + r.RefToken);
    rawJournal.push_back(r);
    return Error();
  }
  // Index values follow the payload in the order in which they are delivered. A document "p" with
  // payload {} and no indexes becomes "doc products/p {}".
  Error Document(const PlainDocument& d) override {
    std::string line = "doc " + d.Collection.String() + "/" + d.ID + " " + d.Payload;
    for (const auto& i : d.Indexes) line += " " + i.Field + "=" + i.Value;
    log.push_back(line);
    plain.push_back(d);
    return Error();
  }
  // Hashes and time are not in the line; they survive in entries, which an import needs to rebuild
  // the chain.
  Error JournalEntry(const store::JournalEntry& e) override {
    log.push_back("entry " + std::to_string(e.Seq) + " " + e.Ref + " " + e.Payload);
    entries.push_back(e);
    return Error();
  }

  // The log serves comparisons of order and content. The typed vectors keep whole copies, because
  // a replay into another store happens after the export has ended and needs fields that the log
  // omits.
  std::vector<std::string> log;
  std::vector<RawDocument> raw;
  std::vector<RawIndexEntry> rawIndex;
  std::vector<RawJournalRow> rawJournal;
  std::vector<PlainDocument> plain;
  std::vector<store::JournalEntry> entries;
};

class RowsTest : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or a fatal failure inside the base SetUp does not end this function, so it has to be
    // asked for before a store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // Stores are closed first and others_ is cleared last, so that no store still holds
    // connections to a database that is going away.
    for (auto& s : extra_) (void)s->Close();
    extra_.clear();
    if (store_) (void)store_->Close();
    others_.clear();
  }

  // Another migrated database, and a store on it with the given cipher.
  std::shared_ptr<Store> OtherDatabase(std::shared_ptr<const Cipher> cipher) {
    // Failures here are reported with EXPECT and a null return, since ASSERT cannot be used in a
    // function that returns a value. Callers must therefore test the pointer.
    auto db = fixture::OwnedDatabase(server(), "vt_rows");
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return nullptr;
    // The owner login creates the tables and is told the role that will use them; the store handed
    // to the caller logs in as that app role instead.
    auto owner =
        Open(Context(), server().KeyValue(server().owner, (*db)->name()), cipher_, {WithAppRole(server().app.user)});
    EXPECT_TRUE(owner) << owner.error().Text();
    if (!owner) return nullptr;
    EXPECT_FALSE((*owner)->Migrate(Context()));
    (void)(*owner)->Close();
    auto s = Open(Context(), server().KeyValue(server().app, (*db)->name()), std::move(cipher));
    EXPECT_TRUE(s) << s.error().Text();
    // The move comes after both Open calls because they read the name through db. It precedes the
    // check of s, so the fixture owns the database even if the second Open failed.
    others_.push_back(std::move(*db));
    if (!s) return nullptr;
    extra_.push_back(*s);
    return *s;
  }

  // Writes three documents, four index rows and three journal entries. The ASSERTs end this helper
  // but not the calling test.
  void Fill(const tenant::ID& t) {
    // Staff goes in before products and "b" before "a", so a sorted export cannot be a by-product
    // of insertion order. The index text of "a" differs in case from its payload, and "n" is a
    // number in one document while "no" is a string in the other.
    for (auto [c, id, payload, idx] :
         {std::tuple{kStaff, "b", R"({"name":"Bea Brandt","n":7})", "Bea Brandt"},
          std::tuple{kStaff, "a", R"({"tags":["x",{"who":"Anna Ärger"}],"no":"7"})", "anna ärger"},
          std::tuple{kProducts, "p1", R"({"title":"Blüte"})", ""}}) {
      PutRequest req{id, payload, {}, -1};
      // Both staff documents get two index values, which makes four index rows; the product gets
      // none.
      if (*idx) req.Indexes = {{"customer-name", idx}, {"order-number", "7"}};
      auto r = store_->Documents().Put(Context(), t, c, req);
      ASSERT_TRUE(r) << r.error().Text();
    }
    // The references alternate: entries 1, 2 and 3 get order-1, order-0 and order-1.
    for (int i = 1; i <= 3; ++i) {
      auto e = store_->Journal().Append(Context(), t, "order-" + std::to_string(i % 2), "step " + std::to_string(i));
      ASSERT_TRUE(e) << e.error().Text();
    }
  }

  // Counts in the first database through the fixture's admin query and not through the store under
  // test, so a leftover row shows even if an export would skip it.
  std::string Count(std::string_view table, const tenant::ID& t) {
    return Admin("SELECT count(*) FROM " + std::string(table) + " WHERE tenant = '" + t.String() + "'");
  }

  std::shared_ptr<Store> store_;
  std::vector<std::shared_ptr<Store>> extra_;
  std::vector<std::unique_ptr<storetest::TempDatabase>> others_;
};

TEST_F(RowsTest, RawExportIsOrderedAndStable) {
  const tenant::ID t = FreshTenant();
  Fill(t);
  recorder first, second;
  ASSERT_FALSE(store_->ExportRaw(Context(), t, first));
  ASSERT_FALSE(store_->ExportRaw(Context(), t, second));
  EXPECT_EQ(first.log, second.log);
  // Three documents, then four index rows, then three journal entries: positions 0 to 2, 3 to 6
  // and 7 to 9 of the log.
  ASSERT_EQ(first.log.size(), 3u + 4u + 3u);
  EXPECT_EQ(first.log[0], "doc products/p1");
  EXPECT_EQ(first.log[1], "doc staff/a");
  EXPECT_EQ(first.log[2], "doc staff/b");
  for (int i = 3; i < 7; ++i) EXPECT_EQ(first.log[i].rfind("index staff/", 0), 0u) << first.log[i];
  // The lines hold collection, document, field and token in this order, so sorting the text checks
  // the order of the rows by these parts.
  EXPECT_TRUE(std::is_sorted(first.log.begin() + 3, first.log.begin() + 7));
  EXPECT_EQ(first.log[7].rfind("journal 1 ", 0), 0u);
  EXPECT_EQ(first.log[9].rfind("journal 3 ", 0), 0u);
  // Encrypted payloads leave sealed, plain ones as written; times are store times.
  EXPECT_EQ(first.raw[0].Payload, R"({"title":"Blüte"})");
  // Position 1 is staff/a, whose written payload contains "Anna"; finding the name here would mean
  // the payload left unsealed.
  EXPECT_EQ(first.raw[1].Payload.find("Anna"), std::string::npos);
  // StoredTime must leave the value as it is, which shows that it already has the precision the
  // store keeps.
  EXPECT_EQ(first.raw[1].CreatedAt, StoredTime(first.raw[1].CreatedAt));

  // A pharmacy without rows exports nothing.
  recorder nothing;
  ASSERT_FALSE(store_->ExportRaw(Context(), FreshTenant(), nothing));
  EXPECT_TRUE(nothing.log.empty());
}

TEST_F(RowsTest, RawAndPlainRoundTripsKeepTheJournalVerifiable) {
  const tenant::ID t = FreshTenant();
  Fill(t);
  recorder raw;
  ASSERT_FALSE(store_->ExportRaw(Context(), t, raw));

  // Raw rows go into a database whose store has the same keys.
  auto same = OtherDatabase(cipher_);
  ASSERT_TRUE(same);
  // The replay order matters: an index row needs its document to exist, and journal entries must
  // arrive without gaps from 1. An error from the sink is returned at once so that the import
  // fails with it.
  Error imported = same->ImportRaw(Context(), t, [&](RawSink& sink) -> Error {
    for (const auto& d : raw.raw) {
      if (Error e = sink.Document(d)) return e;
    }
    for (const auto& i : raw.rawIndex) {
      if (Error e = sink.Index(i)) return e;
    }
    // The same index row twice is kept once.
    if (Error e = sink.Index(raw.rawIndex.front())) return e;
    for (const auto& j : raw.rawJournal) {
      if (Error e = sink.JournalRow(j)) return e;
    }
    return Error();
  });
  ASSERT_FALSE(imported) << imported.Text();
  recorder again;
  ASSERT_FALSE(same->ExportRaw(Context(), t, again));
  // Besides the order, this shows that the index row fed twice came out once; otherwise the log
  // would have eleven lines and not ten.
  EXPECT_EQ(again.log, raw.log);
  auto verified = same->Journal().Verify(Context(), t);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_TRUE(verified->OK());
  EXPECT_EQ(verified->Entries, 3);

  // Plain rows are sealed again under other keys; lookups and the chain still hold.
  recorder plain;
  ASSERT_FALSE(store_->ExportPlain(Context(), t, plain));
  ASSERT_EQ(plain.plain.size(), 3u);
  // The index was written as "anna ärger" but is exported as "Anna Ärger", the spelling in the
  // payload: the value is recovered from there, even out of a nested array. The 7 is found as a
  // string here and as a number in staff/b.
  EXPECT_EQ(plain.log[1],
            R"(doc staff/a {"tags":["x",{"who":"Anna Ärger"}],"no":"7"} customer-name=Anna Ärger order-number=7)");
  EXPECT_EQ(plain.log[2], R"(doc staff/b {"name":"Bea Brandt","n":7} customer-name=Bea Brandt order-number=7)");
  EXPECT_EQ(plain.log[3], "entry 1 order-1 step 1");

  auto rekeyed = OtherDatabase(std::make_shared<storetest::TestCipher>("another-master-key"));
  ASSERT_TRUE(rekeyed);
  // Index rows are not fed separately as in the raw import; they travel inside the plain
  // documents, so the receiving store can derive tokens with its own cipher.
  imported = rekeyed->ImportPlain(Context(), t, [&](PlainSink& sink) -> Error {
    for (const auto& d : plain.plain) {
      if (Error e = sink.Document(d)) return e;
    }
    for (const auto& e : plain.entries) {
      if (Error err = sink.JournalEntry(e)) return err;
    }
    return Error();
  });
  ASSERT_FALSE(imported) << imported.Text();
  // The chain verifies under another cipher because chainHash takes the previous hash, the tenant
  // and the entry, and no key.
  verified = rekeyed->Journal().Verify(Context(), t);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_TRUE(verified->OK());
  EXPECT_EQ(verified->Entries, 3);
  // The spelling matches neither the payload nor the index text given to Put, so the lookup has to
  // ignore case, and the token must have been made anew with the second cipher.
  auto found = rekeyed->Documents().FindByIndex(Context(), t, kStaff, "customer-name", "ANNA ärger");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ID, "a");
  // Version and creation time must be those of the source; an import that wrote like an ordinary
  // Put would set its own.
  EXPECT_EQ((*found)[0].Version, plain.plain[1].Version);
  EXPECT_EQ((*found)[0].CreatedAt, plain.plain[1].CreatedAt);
  recorder back;
  ASSERT_FALSE(rekeyed->ExportPlain(Context(), t, back));
  EXPECT_EQ(back.log, plain.log);
}

TEST_F(RowsTest, TheSinkMayUseTheSameTransactionWhileItIsFed) {
  const tenant::ID t = FreshTenant();
  Fill(t);
  int readBack = 0;
  // Queries the same transaction from inside each document and journal callback. This works only
  // if the export leaves the connection free for other statements while it feeds the sink.
  class reader : public RawSink {
   public:
    // Keeps references, not copies: the transaction, tenant and counter must outlive the sink,
    // which holds here as it lives inside the InTx callback.
    reader(store::Store& tx, const tenant::ID& t, int& n) : tx_(tx), t_(t), n_(n) {}
    Error Document(const RawDocument& d) override {
      auto r = tx_.Documents().Get(Context(), t_, d.Collection, d.ID);
      if (!r) return r.error();
      ++n_;
      return Error();
    }
    Error Index(const RawIndexEntry&) override { return Error(); }
    Error JournalRow(const RawJournalRow& row) override {
      auto e = tx_.Journal().Read(Context(), t_, row.Seq, 1);
      return e ? Error() : e.error();
    }

   private:
    store::Store& tx_;
    const tenant::ID& t_;
    int& n_;
  };
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    reader sink(tx, t, readBack);
    // InTx hands out the general interface while ExportRaw is called on the PostgreSQL type. A
    // cast to a reference throws on a mismatch and so cannot yield null.
    return dynamic_cast<Store&>(tx).ExportRaw(Context(), t, sink);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(readBack, 3);

  // A sink's error ends the export, unchanged.
  const Error stop = errors::New("sink: full");
  class failing : public RawSink {
   public:
    explicit failing(Error e) : e_(std::move(e)) {}
    Error Document(const RawDocument&) override { return e_; }
    Error Index(const RawIndexEntry&) override { return Error(); }
    Error JournalRow(const RawJournalRow&) override { return Error(); }

   private:
    Error e_;
  } full(stop);
  // Comparing nodes checks identity and not text: the export has to return the very error of the
  // sink, without wrapping it. Fill wrote documents, so the first callback already fails.
  EXPECT_EQ(store_->ExportRaw(Context(), t, full).node(), stop.node());
}

TEST_F(RowsTest, RawImportOnlyIntoAnEmptyPharmacy) {
  // Writes nothing, so the refusals below come from the rows already present and not from a
  // collision with imported ones.
  auto noop = [](RawSink&) { return Error(); };
  const tenant::ID withDocument = FreshTenant();
  ASSERT_TRUE(store_->Documents().Put(Context(), withDocument, kProducts, {"p", "{}", {}, -1}));
  Error err = store_->ImportRaw(Context(), withDocument, noop);
  EXPECT_TRUE(errors::Is(err, kErrTenantHasRows)) << err.Text();
  EXPECT_EQ(err.Text(), "store: the pharmacy already holds rows: " + withDocument.String() + " already holds records");

  // A journal alone also makes a pharmacy non-empty, with its own wording in the message.
  const tenant::ID withProtocol = FreshTenant();
  ASSERT_TRUE(store_->Journal().Append(Context(), withProtocol, "r", "x"));
  err = store_->ImportRaw(Context(), withProtocol, noop);
  EXPECT_EQ(err.Text(),
            "store: the pharmacy already holds rows: " + withProtocol.String() + " already holds a protocol");

  // A failed fill leaves nothing behind.
  const tenant::ID fresh = FreshTenant();
  const Error late = errors::New("dump: truncated");
  // The document is accepted first and the callback fails afterwards, so the count of 0 below
  // proves a rollback and not just a refused row.
  err = store_->ImportRaw(Context(), fresh, [&](RawSink& sink) -> Error {
    if (Error e = sink.Document(
            RawDocument{kProducts, "p", "{}", 1, time::Time::FromUnixMicro(1), time::Time::FromUnixMicro(2)})) {
      return e;
    }
    return late;
  });
  EXPECT_EQ(err.node(), late.node());
  EXPECT_EQ(Count("documents", fresh), "0");

  // Rows the tables refuse: a gap in the protocol, an index of a missing document, an undeclared collection.
  err = store_->ImportRaw(Context(), fresh, [&](RawSink& sink) {
    return sink.JournalRow(RawJournalRow{2, "tok", "x", Bytes(32, 'a'), Bytes(32, 'b'), time::Time::FromUnixMicro(1)});
  });
  EXPECT_EQ(err.Text().rfind("postgres: import protocol entry 2: ", 0), 0u) << err.Text();
  err = store_->ImportRaw(Context(), fresh, [&](RawSink& sink) {
    return sink.Index(RawIndexEntry{kStaff, "nobody", "username", "t"});
  });
  EXPECT_EQ(err.Text().rfind("postgres: import the index of staff/\"nobody\": ", 0), 0u) << err.Text();
  err = store_->ImportRaw(Context(), fresh, [&](RawSink& sink) {
    return sink.Document(RawDocument{Collection("prescription-acceptance-audit"), "x", "{}", 1, {}, {}});
  });
  EXPECT_TRUE(errors::Is(err, kErrUnknownCollection)) << err.Text();
  // The journal's rows never enter the document tables.
  err = store_->ImportRaw(Context(), fresh, [&](RawSink& sink) {
    return sink.Document(RawDocument{kProtocol, "x", "{}", 1, {}, {}});
  });
  EXPECT_TRUE(errors::Is(err, kErrAppendOnly)) << err.Text();
  err = store_->ImportRaw(Context(), fresh, [&](RawSink& sink) {
    return sink.Index(RawIndexEntry{kProtocol, "x", "field", "t"});
  });
  EXPECT_TRUE(errors::Is(err, kErrAppendOnly)) << err.Text();
  EXPECT_EQ(Count("documents", fresh), "0");
  EXPECT_EQ(store_->ImportRaw(Context(), fresh, nullptr).Text(),
            "postgres: import into " + fresh.String() + ": nothing to read from");
}

TEST_F(RowsTest, DroppedAndUnknownCollections) {
  const tenant::ID t = FreshTenant();
  ASSERT_TRUE(store_->Documents().Put(Context(), t, kProducts, {"p", "{}", {}, -1}));
  // Written past the store, since the collection is no longer one it accepts; a raw import of such
  // a document is refused above.
  AdminExec("INSERT INTO documents VALUES ('" + t.String() +
            "', 'prescription-acceptance-audit', 'old', '\\x7b7d', 1, now(), now()); INSERT INTO document_index "
            "VALUES ('" +
            t.String() + "', 'prescription-acceptance-audit', 'old', 'username', 'tok')");
  recorder raw, plain;
  ASSERT_FALSE(store_->ExportRaw(Context(), t, raw));
  // The rows of the dropped collection are passed over silently in both exports, document and
  // index row alike.
  EXPECT_EQ(raw.log, std::vector<std::string>{"doc products/p"});
  ASSERT_FALSE(store_->ExportPlain(Context(), t, plain));
  EXPECT_EQ(plain.log, std::vector<std::string>{"doc products/p {}"});

  auto purged = store_->PurgeDropped(Context(), t);
  ASSERT_TRUE(purged) << purged.error().Text();
  // The result counts documents: one document and one index row were removed, and it says 1. A
  // second run finds nothing and returns 0, so purging can be repeated.
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(Count("document_index", t), "0");
  EXPECT_EQ(Count("documents", t), "1");
  purged = store_->PurgeDropped(Context(), t);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0);
  // Found through the capability, as callers reach it.
  store::Store* asStore = store_.get();
  EXPECT_NE(store::Find<store::RawRows>(asStore), nullptr);
  EXPECT_NE(store::Find<store::PlainRows>(asStore), nullptr);

  const tenant::ID u = FreshTenant();
  AdminExec("INSERT INTO documents VALUES ('" + u.String() + "', 'mystery', 'x', '\\x7b7d', 1, now(), now())");
  // "mystery" is neither declared nor known as dropped. Such rows stop the export with an error
  // instead of being passed over, so they cannot get lost unnoticed.
  Error err = store_->ExportRaw(Context(), u, raw);
  EXPECT_TRUE(errors::Is(err, kErrUnknownCollection)) << err.Text();
  EXPECT_EQ(err.Text(), "postgres: export documents of " + u.String() + ": store: unknown collection: \"mystery\"");
}

TEST_F(RowsTest, PlainImportChecksDocumentsAndTheChain) {
  const tenant::ID source = FreshTenant();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(store_->Journal().Append(Context(), source, "r", std::to_string(i)));
  recorder exported;
  ASSERT_FALSE(store_->ExportPlain(Context(), source, exported));
  const auto& e = exported.entries;
  ASSERT_EQ(e.size(), 4u);

  // Takes the entries and documents by value so that a test can pass altered copies while the
  // exported originals stay intact.
  auto import = [&](const tenant::ID& t, std::vector<store::JournalEntry> entries, std::vector<PlainDocument> docs) {
    return store_->ImportPlain(Context(), t, [&](PlainSink& sink) -> Error {
      for (const auto& d : docs) {
        if (Error err = sink.Document(d)) return err;
      }
      for (const auto& entry : entries) {
        if (Error err = sink.JournalEntry(entry)) return err;
      }
      return Error();
    });
  };
  // The chain covers the pharmacy: a plain export imports only under the same identifier.
  const tenant::ID fresh = FreshTenant();
  // The entry itself is unaltered, but its hash was made with the source tenant, so recomputing it
  // under another tenant gives a different value.
  EXPECT_TRUE(errors::Is(import(fresh, {e[0]}, {}), kErrJournalChainBroken));

  // Entries 1, 2, 4: 3 was expected.
  auto twin = OtherDatabase(cipher_);
  ASSERT_TRUE(twin);
  auto importInto = [&](Store& s, const tenant::ID& t, std::vector<store::JournalEntry> entries) {
    return s.ImportPlain(Context(), t, [&](PlainSink& sink) -> Error {
      for (const auto& entry : entries) {
        if (Error err = sink.JournalEntry(entry)) return err;
      }
      return Error();
    });
  };
  Error err = importInto(*twin, source, {e[0], e[1], e[3]});
  EXPECT_EQ(err.Text(), "postgres: protocol entry 4 does not continue the chain without gaps, expected 3");
  // The payload changes while the hash stays, so entry 1 passes and entry 2 is reported.
  store::JournalEntry altered = e[1];
  altered.Payload = "tampered";
  err = importInto(*twin, source, {e[0], altered});
  EXPECT_TRUE(errors::Is(err, kErrJournalChainBroken)) << err.Text();
  EXPECT_EQ(err.Text(), "store: journal hash chain broken: protocol entry 2");
  EXPECT_EQ(Count("journal", source), "4");  // the source itself is untouched

  // Continuing an existing protocol: the next entry must link to its head.
  ASSERT_FALSE(importInto(*twin, source, {e[0], e[1]}));
  EXPECT_EQ(importInto(*twin, source, {e[3]}).Text(),
            "postgres: protocol entry 4 does not continue the chain without gaps, expected 3");
  ASSERT_FALSE(importInto(*twin, source, {e[2], e[3]}));
  auto head = twin->Journal().Head(Context(), source);
  ASSERT_TRUE(head);
  // The time goes through StoredTime before hashing, so that the hash covers the value that is
  // read back later.
  store::JournalEntry next{5, "r", "5", head->Hash, {}, StoredTime(time::Time::FromUnixMicro(1'700'000'000'000'000))};
  next.Hash = chainHash(next.PrevHash, source, next);
  store::JournalEntry wrongLink = next;
  // Links to entry 3 instead of 4 and is hashed again with that link. Its own hash is therefore
  // right, and only the comparison with the head can refuse it.
  wrongLink.PrevHash = e[2].Hash;
  wrongLink.Hash = chainHash(wrongLink.PrevHash, source, wrongLink);
  EXPECT_TRUE(errors::Is(importInto(*twin, source, {wrongLink}), kErrJournalChainBroken));
  ASSERT_FALSE(importInto(*twin, source, {next}));
  auto verified = twin->Journal().Verify(Context(), source);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->OK());
  // Two entries, two more and the accepted fifth; the refused ones must not count.
  EXPECT_EQ(verified->Entries, 5);

  // Documents: never into the protocol, never over an existing one.
  const tenant::ID t = FreshTenant();
  ASSERT_TRUE(store_->Documents().Put(Context(), t, kProducts, {"p", "{}", {}, -1}));
  const PlainDocument existing{kProducts, "p", "{}", 1, time::Time::FromUnixMicro(1), time::Time::FromUnixMicro(1), {}};
  err = import(t, {}, {existing});
  EXPECT_TRUE(errors::Is(err, kErrAlreadyExists)) << err.Text();
  EXPECT_EQ(err.Text(), "store: already exists: products/\"p\"");
  // Collection is changed on a copy of a valid document, so the target alone causes the refusal.
  PlainDocument journalDoc = existing;
  journalDoc.Collection = Collection("protocol");
  EXPECT_TRUE(errors::Is(import(t, {}, {journalDoc}), kErrAppendOnly));
}

TEST_F(RowsTest, PlainExportNeedsTheValuesBehindItsTokens) {
  const tenant::ID t = FreshTenant();
  ASSERT_TRUE(store_->Documents().Put(Context(), t, Collection("products"),
                                      {"p", R"({"owner":"Carla"})", {{"customer-name", "Carla"}}, -1}));
  // The products collection is stored plain, so the payload can be replaced directly in SQL. The
  // index row still holds the token for "Carla", a value that the payload no longer contains.
  AdminExec("UPDATE documents SET payload = convert_to('{\"owner\":\"Dora\"}', 'UTF8') WHERE tenant = '" + t.String() +
            "'");
  recorder sink;
  Error err = store_->ExportPlain(Context(), t, sink);
  EXPECT_TRUE(errors::Is(err, kErrIndexValueUnrecoverable)) << err.Text();
  // The document is not handed on before its index values are recovered; a sink must not receive a
  // document with an index missing.
  EXPECT_TRUE(sink.log.empty());
}

}  // namespace
}  // namespace veltrano::store::postgres
