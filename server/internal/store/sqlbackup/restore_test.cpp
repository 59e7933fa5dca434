// Restores from one migrated database into another whose cipher has a key of its own, against the
// PostgreSQL server of scripts/test.
#include "server/internal/store/sqlbackup/restore.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/sqlbackup/filetest.h"
#include "server/internal/store/sqlbackup/rules.h"

namespace veltrano::store::sqlbackup {
namespace {

using filetest::renew;
using filetest::replaceOnce;
using filetest::stringReader;
using filetest::stringWriter;

// Each open hands out the next file of the list (the last one again once the list is used up) and
// counts what is opened and closed.
struct opener {
  // Needs at least one entry, because func picks an index up to size() - 1.
  std::vector<std::string> files;
  int opened = 0;
  int closed = 0;

  // Reports its close to the opener through a reference, so the opener has to outlive the streams
  // it hands out.
  class stream : public stringReader {
   public:
    stream(std::string text, int& closed) : stringReader(std::move(text)), closed_(closed) {}
    Error Close() override {
      ++closed_;
      return Error();
    }

   private:
    int& closed_;
  };

  // The returned function holds this opener's address; the opener must stay in place while a
  // restore uses it.
  OpenFunc func() {
    return [this]() -> Result<std::unique_ptr<ReadCloser>> {
      // With two files, the opens pick index 0, then 1, then min(2, 1) = 1 again. The restore's
      // first read thus gets the first file, and a repeated transaction body still gets the
      // second.
      const std::string& f = files[std::min<std::size_t>(static_cast<std::size_t>(opened), files.size() - 1)];
      ++opened;
      return std::make_unique<stream>(f, closed);
    };
  }
};

// The source store is filled and exported, the target store is restored into. Tests take fresh
// pharmacies, so what one leaves behind does not count as data of another.
class Restore : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or fatal failure in the base class returns from its SetUp alone, so it has to be
    // asked for here before the stores are opened.
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = OpenApp();
    ASSERT_TRUE(source_);
    target_ = OpenTarget(targetCipher_);
    ASSERT_TRUE(target_);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when one or both stores are still null.
    if (source_) (void)source_->Close();
    if (target_) (void)target_->Close();
  }

  static void Put(store::Store& s, const tenant::ID& t, const Collection& c, std::string id, std::string payload,
                  std::vector<IndexEntry> indexes = {}) {
    auto r = s.Documents().Put(Context(), t, c, PutRequest{std::move(id), std::move(payload), std::move(indexes), -1});
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with the
    // record missing.
    ASSERT_TRUE(r) << r.error().Text();
  }

  // A pharmacy in the source database, exported.
  std::string Backup(const tenant::ID& t) {
    // The credentials carry the word SECRET, so a test can search a restored payload for that one
    // word to see whether any of them came through.
    Put(*source_, t, kSettings, "settings",
        R"({"hub":{"key":"SECRET-hub","url":"https://source-hub"},"pharmacy":{"name":"Apotheke"},)"
        R"("users":[{"id":"u1","passwordHash":"SECRET-u1"}]})");
    Put(*source_, t, kStations, "workstation-claim", R"({"room":"Labor"})");
    Put(*source_, t, kStaff, "anna", R"({"username":"anna.m","pinHash":"SECRET"})", {{"username", "anna.m"}});
    Put(*source_, t, kBatches, "b1", R"({"orderNumber":"A-7"})", {{"order-number", "A-7"}});
    // The explicit length of 8 keeps the NUL in the middle, where a plain C string would end. With
    // the byte 0xff the payload is not valid UTF-8 either, so it has to travel as raw bytes.
    Put(*source_, t, kProducts, "p1", std::string("bin\0ary\xff", 8));
    // One entry is JSON and the other plain text, so the journal is tried with both.
    // RefusalsUndoEverything looks for the second by its exact words.
    for (std::string payload : {R"({"kind":"fill","n":1})", "weighed 10 g"}) {
      auto e = source_->Journal().Append(Context(), t, "fill:7", payload);
      EXPECT_TRUE(e) << e.error().Text();
    }
    return Export(t);
  }
  std::string Export(const tenant::ID& t) {
    Source src;
    src.Pharmacy = t;
    src.PharmacyName = "Apotheke";
    src.Program = "veltrano-server 1.4.0";
    // The fixed time gives two exports of one pharmacy the same creation time, so a test that
    // swaps them relies on their contents to differ.
    src.Now = time::Date(2026, 2, 3, 4, 5, 6, 0);
    stringWriter out;
    auto h = sqlbackup::Export(Context(), source_.get(), &out, src);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(h) << h.error().Text();
    return out.text;
  }

  // Nothing of the backup reached the target.
  void ExpectUntouched(const tenant::ID& t, std::int64_t journalEntries = 0) {
    auto b = target_->Documents().Get(Context(), t, kBatches, "b1");
    EXPECT_TRUE(!b && errors::Is(b.error(), kErrNotFound));
    auto p = target_->Documents().Get(Context(), t, kProducts, "p1");
    EXPECT_TRUE(!p && errors::Is(p.error(), kErrNotFound));
    auto v = target_->Journal().Verify(Context(), t);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Entries, journalEntries);
  }

  // A key of the target's own means that a payload it can open there was sealed again on the way
  // in, not copied in sealed form.
  std::shared_ptr<storetest::TestCipher> targetCipher_ = std::make_shared<storetest::TestCipher>("restore-target-key");
  std::shared_ptr<store::postgres::Store> source_;
  std::shared_ptr<store::postgres::Store> target_;
};

TEST_F(Restore, AcrossDatabases) {
  const tenant::ID t = FreshTenant();
  opener files{{Backup(t)}};
  // Staff, workstation claims and settings may be in the target beforehand without making it count
  // as holding data. This record has another ID than the backup's anna, so both end up in the
  // collection.
  Put(*target_, t, kStaff, "berta", R"({"username":"berta"})");
  // The same ID as in the backup, with another room: this is the collision that has to be counted
  // as kept.
  Put(*target_, t, kStations, "workstation-claim", R"({"room":"Kasse"})");
  Put(*target_, t, kSettings, "settings", R"({"hub":{"url":"https://target-hub"},"users":[{"id":"u2"}]})");

  int afterRuns = 0;
  auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func(),
                              [&](const Context&, store::Store& tx, const Header& h) -> Error {
                                ++afterRuns;
                                EXPECT_EQ(h.Pharmacy, t.String());
                                // Runs inside the transaction: the restored rows are visible there.
                                auto b = tx.Documents().Get(Context(), t, kBatches, "b1");
                                // Returning the lookup's error makes the whole restore fail if the
                                // batch is not visible yet, so the assertion on the result catches
                                // it.
                                return b ? Error() : b.error();
                              });
  ASSERT_TRUE(r) << r.error().Text();
  // A lower bound, because the store may run the transaction body, and the hook with it, more than
  // once.
  EXPECT_GE(afterRuns, 1);
  // One open for the check and one for the import, with a further one for each repeat of the body.
  EXPECT_GE(files.opened, 2);
  EXPECT_EQ(files.closed, files.opened);
  // The header's five documents split into these three, the workstation claim that was kept, and
  // the settings, which are merged and counted in neither.
  const std::map<std::string, std::int64_t> restored = {{"batches", 1}, {"products", 1}, {"staff", 1}};
  EXPECT_EQ(r->Restored, restored);
  EXPECT_EQ(r->Kept, 1);
  EXPECT_EQ(r->JournalEntries, 2);
  EXPECT_EQ(r->Header.Documents, 5);

  // Every carried document as the source has it, opened under the target's own key.
  for (const auto& [c, id] : std::vector<std::pair<Collection, std::string>>{{kBatches, "b1"}, {kProducts, "p1"}}) {
    auto want = source_->Documents().Get(Context(), t, c, id);
    auto got = target_->Documents().Get(Context(), t, c, id);
    ASSERT_TRUE(want && got) << c.String() << "/" << id;
    EXPECT_EQ(got->Payload, want->Payload);
    // Version and both times belong to the row and must survive, where an ordinary write would
    // have given the record new ones.
    EXPECT_EQ(got->Version, want->Version);
    EXPECT_EQ(got->CreatedAt, want->CreatedAt);
    EXPECT_EQ(got->UpdatedAt, want->UpdatedAt);
  }
  auto anna = target_->Documents().Get(Context(), t, kStaff, "anna");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->Payload.find("SECRET"), std::string::npos);
  auto station = target_->Documents().Get(Context(), t, kStations, "workstation-claim");
  ASSERT_TRUE(station);
  // The target's own claim wins over the backup's Labor.
  EXPECT_EQ(station->Payload, R"({"room":"Kasse"})");
  auto settings = target_->Documents().Get(Context(), t, kSettings, "settings");
  ASSERT_TRUE(settings) << settings.error().Text();
  // The backup's settings with this installation's connections and both user lists.
  for (const char* part : {"Apotheke", "target-hub", R"("u1")", R"("u2")"}) {
    EXPECT_NE(settings->Payload.find(part), std::string::npos) << part << " in " << settings->Payload;
  }
  // The source's hub address is in the backup file but must not be merged; the hub key and the
  // password hash are already stripped at export.
  for (const char* part : {"source-hub", "SECRET"}) {
    EXPECT_EQ(settings->Payload.find(part), std::string::npos) << part << " in " << settings->Payload;
  }

  // Blind-index tokens derived anew under the target's key.
  auto found = target_->Documents().FindByIndex(Context(), t, kBatches, "order-number", "A-7");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ID, "b1");
  // One hit shows that anna's index entry came along and that berta, stored without an index
  // entry, does not match.
  auto staff = target_->Documents().FindByIndex(Context(), t, kStaff, "username", "anna.m");
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->size(), 1u);

  auto want = source_->Journal().Read(Context(), t, 0, 10);
  auto got = target_->Journal().Read(Context(), t, 0, 10);
  ASSERT_TRUE(want && got);
  ASSERT_EQ(got->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*got)[i].Seq, (*want)[i].Seq);
    EXPECT_EQ((*got)[i].Ref, (*want)[i].Ref);
    EXPECT_EQ((*got)[i].Payload, (*want)[i].Payload);
    // Equal hashes under two different keys show that the chain is carried over as it was and does
    // not hang on the key that seals the rows.
    EXPECT_EQ((*got)[i].Hash, (*want)[i].Hash);
    EXPECT_EQ((*got)[i].CreatedAt, (*want)[i].CreatedAt);
  }
  auto v = target_->Journal().Verify(Context(), t);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->OK());
  EXPECT_EQ(v->Entries, 2);
}

TEST_F(Restore, AnotherPharmacyIsRefusedBeforeAnyTransaction) {
  // The file belongs to t, while the restore is asked for u.
  const tenant::ID t = FreshTenant(), u = FreshTenant();
  opener files{{Backup(t)}};
  auto r = sqlbackup::Restore(Context(), target_.get(), u, files.func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrOtherPharmacy);
  // The single open is the first read's. A second would mean that the transaction had begun.
  EXPECT_EQ(files.opened, 1);
  EXPECT_EQ(files.closed, 1);
  ExpectUntouched(u);

  // A null store is refused before the file is opened at all.
  auto none = sqlbackup::Restore(Context(), nullptr, t, files.func());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "sqlbackup: nothing to restore into or from");
}

TEST_F(Restore, WithoutProtocol) {
  const tenant::ID t = FreshTenant();
  // With neither journal entries nor settings, this also takes the restore through a merge that
  // gets no settings document.
  Put(*source_, t, kProducts, "p1", "only a product");
  opener files{{Export(t)}};
  auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func());
  ASSERT_TRUE(r) << r.error().Text();
  // An empty journal verifies with zero entries, which equals the header's count, so the chain
  // check passes.
  EXPECT_EQ(r->JournalEntries, 0);
  EXPECT_EQ(r->Restored, (std::map<std::string, std::int64_t>{{"products", 1}}));
  auto v = target_->Journal().Verify(Context(), t);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Entries, 0);
  // The pharmacy is no longer empty: a second restore is refused.
  auto again = sqlbackup::Restore(Context(), target_.get(), t, files.func());
  ASSERT_FALSE(again);
  // The journal is still empty, so the refusal has to come from the scan of the collections, which
  // names the one that holds something.
  EXPECT_EQ(again.error().Text(), std::string(kErrNotEmpty.Text()) + ": products holds records");
}

TEST_F(Restore, TargetThatIsNotEmpty) {
  const tenant::ID t = FreshTenant();
  opener files{{Backup(t)}};
  // A single journal entry is enough, and it is tested before the collections, so the message
  // speaks of the protocol although no document exists.
  auto e = target_->Journal().Append(Context(), t, "x", "earlier");
  ASSERT_TRUE(e);
  auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrNotEmpty));
  EXPECT_EQ(r.error().Text(), std::string(kErrNotEmpty.Text()) + ": the protocol has entries");
  // The one entry is the target's own from above; none of the backup's two may have joined it.
  ExpectUntouched(t, 1);

  const tenant::ID t2 = FreshTenant();
  opener files2{{Backup(t2)}};
  // The ID does not occur in the backup. A record in such a collection blocks the restore even
  // where no row would collide.
  Put(*target_, t2, kBatches, "other", "{}");
  r = sqlbackup::Restore(Context(), target_.get(), t2, files2.func());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrNotEmpty));
  EXPECT_EQ(r.error().Text(), std::string(kErrNotEmpty.Text()) + ": batches holds records");
  EXPECT_EQ(files2.closed, files2.opened);
  ExpectUntouched(t2);
  // An Error is true when it holds a failure, so false here means that an unused pharmacy passes.
  EXPECT_FALSE(RequireEmpty(Context(), *target_, FreshTenant()));
}

TEST_F(Restore, VersionsAreRestoredOnlyWhereWritesCanFollow) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Both ends of the range and their inner neighbours: 0 and the maximum are refused, 1 and the
  // maximum less one are accepted.
  for (const std::int64_t v : {std::int64_t{0}, std::int64_t{1}, max - 1, max}) {
    SCOPED_TRACE(v);
    const tenant::ID t = FreshTenant();
    Put(*source_, t, kProducts, "p1", "a product");
    // The version is the field after the ID in the tab-separated row. The digest is renewed after
    // the edit, so the version itself is what gets judged and not a digest that no longer fits.
    opener files{{renew(replaceOnce(Export(t), "products\tp1\t1\t", "products\tp1\t" + std::to_string(v) + "\t"))}};
    auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func());
    // A record at the maximum could not be written again, because the next version would overflow;
    // versions start at 1, so 0 is out as well.
    if (v < 1 || v == max) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), kErrNotComplete)) << r.error().Text();
      EXPECT_NE(r.error().Text().find("invalid version"), std::string::npos) << r.error().Text();
      ExpectUntouched(t);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto got = target_->Documents().Get(Context(), t, kProducts, "p1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Version, v);
    // The restored record can be written again.
    auto next = target_->Documents().Put(Context(), t, kProducts, PutRequest{"p1", "changed", {}, v});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->Version, v + 1);
  }
}

TEST_F(Restore, RefusalsUndoEverything) {
  const tenant::ID t = FreshTenant();
  const std::string good = Backup(t);

  // A document no backup carries, in an otherwise sound file written by some other program.
  Contents foreign;
  store::PlainDocument batch{
      kBatches, "b1", "{}", 1, time::Date(2025, 1, 1, 0, 0, 0, 0), time::Date(2025, 1, 1, 0, 0, 0, 0), {}};
  store::PlainDocument cached = batch;
  cached.Collection = kOrderCache;
  cached.ID = "o1";
  // A batch that backups do carry stands beside the cached order, so the refusal has to be about
  // the one document and not the whole file.
  foreign.Documents = {batch, cached};
  stringWriter foreignFile;
  // Written with Write directly, because the contents are made up here and do not come from a
  // store.
  ASSERT_TRUE(Write(&foreignFile, "other", time::Date(2026, 1, 1, 0, 0, 0, 0), t, "A", "", foreign));

  // The same pharmacy with one more product: a complete backup, but not the one checked.
  Put(*source_, t, kProducts, "p9", "later");
  const std::string later = Export(t);

  const Error afterFailure = errors::New("recording the attestations failed");
  struct refusal {
    std::string name;
    // A single file serves both reads; with two, the second read gets the other one.
    std::vector<std::string> files;
    std::string text;  // empty: afterFailure
    AfterFunc after;
  };
  const std::string notComplete(kErrNotComplete.Text());
  // The last two cases start with a sound file, so they get past the first read and fail inside
  // the transaction. The text for the damaged file stops at the word line, as the comparison is by
  // prefix and leaves the line number open.
  const std::vector<refusal> cases = {
      {"uncarried document", {foreignFile.text}, notComplete + ": order-cache/o1 is nothing a backup carries", nullptr},
      {"protocol payload changed, digest renewed",
       {renew(replaceOnce(good, "weighed 10 g", "weighed 99 g"))},
       "",
       nullptr},
      {"after fails", {good}, "", [&](const Context&, store::Store&, const Header&) { return afterFailure; }},
      {"another backup on the second read",
       {good, later},
       notComplete + ": the file changed between its two reads",
       nullptr},
      {"damaged on the second read",
       {good, replaceOnce(good, R"({"orderNumber":"A-7"})", R"({"orderNumber":"A-8"})")},
       notComplete + ": line ",
       nullptr},
  };
  // All cases share one pharmacy in the target. That works because a refused restore leaves it
  // empty; a leftover row would make the next case fail with kErrNotEmpty instead of its own
  // error.
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    opener files{c.files};
    auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func(), c.after);
    ASSERT_FALSE(r);
    if (c.after) {
      // The hook's error has to come back through the transaction as it was given.
      EXPECT_EQ(r.error(), afterFailure);
    } else if (c.text.empty()) {
      // The case with neither text nor hook is the changed protocol payload. Its file is complete
      // in form, so the refusal must not be reported as an incomplete backup.
      EXPECT_FALSE(errors::Is(r.error(), kErrNotComplete)) << r.error().Text();
    } else {
      EXPECT_TRUE(errors::Is(r.error(), kErrNotComplete));
      EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
    }
    EXPECT_EQ(files.closed, files.opened);
    ExpectUntouched(t);
    // When the hook fails, the settings merge has already run, so this shows that the merge is
    // undone along with the rows.
    auto s = target_->Documents().Get(Context(), t, kSettings, "settings");
    EXPECT_TRUE(!s && errors::Is(s.error(), kErrNotFound));
  }
}

TEST_F(Restore, TheInstallationsOwnSettingsNeverComeFromTheBackup) {
  const tenant::ID t = FreshTenant();
  opener files{{Backup(t)}};
  auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func());
  ASSERT_TRUE(r) << r.error().Text();
  auto settings = target_->Documents().Get(Context(), t, kSettings, "settings");
  ASSERT_TRUE(settings) << settings.error().Text();
  // The target had no settings, so there is no hub to keep, and the backup's hub must not fill the
  // gap. The pharmacy name and the user come over, the user without the password hash.
  EXPECT_EQ(settings->Payload, R"({"pharmacy":{"name":"Apotheke"},"users":[{"id":"u1"}]})");
  auto anna = target_->Documents().Get(Context(), t, kStaff, "anna");
  ASSERT_TRUE(anna) << anna.error().Text();
  EXPECT_EQ(anna->Payload, R"({"username":"anna.m"})");
}

// Backups edited from a real export, the digest renewed: each is refused as not complete, and the
// target, with or without settings of its own, keeps what it held.
TEST_F(Restore, EditedBackupsAreRefused) {
  // The settings as an export of Backup's data writes them: the hub key and the password hash are
  // gone, the hub address is still there.
  const std::string settingsRow =
      R"({"hub":{"url":"https://source-hub"},"pharmacy":{"name":"Apotheke"},"users":[{"id":"u1"}]})";
  const std::string strips = "holds what a backup strips";
  struct refusal {
    std::string name;
    // Replacements made in order on the whole file. The added index row needs three, because the
    // count of index entries, 2 for anna.m and A-7, stands in two other places that must both say
    // 3.
    std::vector<std::pair<std::string, std::string>> changes;
    std::string says;
  };
  // Replaces the complete settings text and not just the fragment, so a short fragment such as the
  // user's object cannot hit another row.
  const auto inSettings = [&](std::string_view from, std::string_view to) {
    return std::vector<std::pair<std::string, std::string>>{{settingsRow, replaceOnce(settingsRow, from, to)}};
  };
  // Cases that end in strips are caught by the visitor, since stripping would change the payload
  // or cannot handle it. The literals with \0 and \xff are split before the 1, which would
  // otherwise be read as part of the escape; the first has an explicit length of 13 so that its
  // NUL does not end it.
  const std::vector<refusal> cases = {
      {"a staff PIN hash",
       {{R"({"username":"anna.m"})", R"({"pinHash":"$argon2id$planted","username":"anna.m"})"}},
       "staff/anna " + strips},
      {"a tool password hash", inSettings(R"("pharmacy")", R"("toolPasswordHash":"planted","pharmacy")"),
       "settings/settings " + strips},
      {"a user's password hash", inSettings(R"({"id":"u1"})", R"({"id":"u1","passwordHash":"planted"})"),
       "settings/settings " + strips},
      {"a user added with a password",
       inSettings(R"({"id":"u1"})", R"({"id":"u1"},{"id":"mallory","password":"planted"})"),
       "settings/settings " + strips},
      {"a hub key", inSettings(R"({"url":"https://source-hub"})", R"({"key":"planted","url":"https://source-hub"})"),
       "settings/settings " + strips},
      {"settings that are no object", inSettings(settingsRow, "[1]"), "settings/settings " + strips},
      {"an index value that is not in its document",
       {{"staff\tanna\tusername\tanna.m\n", "staff\tanna\tusername\tanna.m\nstaff\tanna\tusername\tmallory\n"},
        {"-- document-index: 2\n", "-- document-index: 3\n"},
        {"document-index\t2\n", "document-index\t3\n"}},
       "index value not in its document"},
      {"a NUL in an id",
       {{"products\tp1\t", std::string("products\tp\0"
                                       "1\t",
                                       13)}},
       "invalid document identity"},
      {"an id that is not UTF-8",
       {{"products\tp1\t",
         "products\tp\xff"
         "1\t"}},
       "invalid document identity"},
  };
  const std::string targetSettings = R"({"hub":{"url":"https://target-hub"},"users":[{"id":"u2"}]})";
  for (const bool withSettings : {false, true}) {
    // One pharmacy for each pass, shared by the cases in it, which again relies on every refusal
    // leaving the target as it was.
    const tenant::ID t = FreshTenant();
    const std::string good = Backup(t);
    // Makes sure that the expected settings row really is in the export, as the edits below look
    // for exactly this text.
    ASSERT_NE(good.find("\tjson\t" + settingsRow + "\n"), std::string::npos) << good;
    if (withSettings) Put(*target_, t, kSettings, "settings", targetSettings);
    for (const refusal& c : cases) {
      SCOPED_TRACE(c.name + (withSettings ? " (target with settings)" : ""));
      std::string file = good;
      for (const auto& [from, to] : c.changes) file = replaceOnce(file, from, to);
      // Without a renewed digest the edit would be noticed as damage, and the rule under test
      // would not be reached.
      opener files{{renew(file)}};
      auto r = sqlbackup::Restore(Context(), target_.get(), t, files.func());
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), kErrNotComplete)) << r.error().Text();
      EXPECT_NE(r.error().Text().find(c.says), std::string::npos) << r.error().Text();
      EXPECT_EQ(files.closed, files.opened);
      ExpectUntouched(t);
      // The planted index row would make anna findable under a name that is not in her record. The
      // lookup itself has to succeed and find nothing.
      auto staff = target_->Documents().FindByIndex(Context(), t, kStaff, "username", "mallory");
      ASSERT_TRUE(staff) << staff.error().Text();
      EXPECT_TRUE(staff->empty());
      auto s = target_->Documents().Get(Context(), t, kSettings, "settings");
      if (withSettings) {
        ASSERT_TRUE(s) << s.error().Text();
        // Compared as a whole, so even a partial merge of the refused settings would show.
        EXPECT_EQ(s->Payload, targetSettings);
      } else {
        EXPECT_TRUE(!s && errors::Is(s.error(), kErrNotFound));
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::store::sqlbackup
