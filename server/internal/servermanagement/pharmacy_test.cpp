/*
 * Checks the pharmacy service by running its operations on the store of the fixture and reading
 * back what was stored, which code a refusal carries and whether the revision moved. A test
 * prepares records in the platform scope (unbound) or in the pharmacy's scope after bind(), reads
 * a revision, hands it to a write and compares the result. The partner and the logo download are
 * lambdas that return prepared values and often count their calls, so a test can also prove that
 * nothing was asked. Small builders make WebP, JPEG and PNG bytes whose headers name the
 * dimensions a rule needs. Revisions are compared as text, so a change to their format or to the
 * number of writes per operation shows up here first.
 */
#include "server/internal/servermanagement/pharmacy.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/platform/imagesanitize/codec.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::servermanagement {
namespace {

using repository::settings::Logo;
using smtest::codeOf;

// Exactly 32 bytes, the shortest key the constructor's contract admits. Services built by the
// fixture use it for source digests unless a test installs a key function.
const std::string kSourceKey(32, 'k');
// The fraction of a second is deliberately not zero: tests compare stored times with this value,
// so a record that dropped the nanoseconds would fail them.
const time::Time kNow = time::Date(2026, 5, 6, 7, 8, 9, 123456789);

// A gate that every reader passes.
class openGate final : public DataGate {
 public:
  // The release function does nothing, because these tests run one operation at a time and have
  // nobody to exclude. It must still be a callable function, not an empty one, since calling an
  // empty std::function throws.
  Result<std::function<void()>> Acquire(const Context&) override {
    return std::function<void()>([] {});
  }
  Result<std::function<void()>> Read(const Context&) override {
    return std::function<void()>([] {});
  }
  // Runs the work at once in the calling thread and hands its error back unchanged, so a test sees
  // the code the refresh itself produced.
  Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) override { return fn(ctx); }
};

// Writes the low bytes of v, least significant first, and drops the rest. For example le(9999, 3)
// gives 0f 27 00, since 9999 is 0x270f.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// An extended WebP file whose header names a canvas of w x h pixels.
std::string webp(std::uint32_t w, std::uint32_t h) {
  // The chunk's payload is 10 bytes: four of flags and padding, then three each for width and
  // height. The format stores each side minus one, so webp(10000, 10) writes 9999 and 9; a side of
  // 0 would wrap to the largest value.
  std::string chunk = "VP8X" + le(10, 4) + std::string(4, '\0') + le(w - 1, 3) + le(h - 1, 3);
  // The RIFF size counts what follows the size field: 4 bytes for "WEBP" plus the 18-byte chunk,
  // so 22 in a file of 30 bytes. There is no image data, so this serves checks that read the
  // header and would not survive a decoder.
  return "RIFF" + le(static_cast<std::uint32_t>(4 + chunk.size()), 4) + "WEBP" + chunk;
}

// The headers of a baseline JPEG of w x h pixels with one empty scan.
std::string jpegHeader(std::uint16_t w, std::uint16_t h) {
  std::string j = "\xff\xd8";
  // The literals contain zero bytes, so their lengths are passed explicitly; without them the
  // string would end at the first zero. The segment length 0x43 is 67: two length bytes, one table
  // byte and 64 entries.
  j += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
  // Height comes before width, high byte first: 5000 is 0x1388 and becomes 13 88. The segment
  // length of 11 covers a single component, so adding a component means raising it by three.
  j += std::string("\xff\xc0\x00\x0b\x08", 5) + char(h >> 8) + char(h & 0xff) + char(w >> 8) + char(w & 0xff) +
       std::string("\x01\x01\x11\x00", 4);
  // Two Huffman tables, one for DC and one for AC, each with a single code of length one. The
  // length 0x14 is 20: two length bytes, the table byte, 16 counts and one symbol.
  for (char table : {'\x00', '\x10'})
    j += std::string("\xff\xc4\x00\x14", 4) + table + '\x01' + std::string(15, '\0') + '\0';
  // The scan header is followed by one zero byte of data and the end marker, enough for a reader
  // that walks the segments to find a complete file.
  j += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10) + std::string("\x00\xff\xd9", 3);
  return j;
}

// The source address is empty and the source is not the upload marker. After a sync the stored
// logo carries the address that was asked for, so the service and not the fetch function has to
// supply it. The default type fits webp(); other bodies must name their own.
Logo fetched(std::string body, std::string type = "image/webp") {
  return Logo{std::move(type), std::move(body), "", time::Date(2026, 1, 1, 0, 0, 0), ""};
}

class PharmacyData : public smtest::BoundTest {
 protected:
  // Each call builds a new service over the same store_, so two services in one test share nothing
  // but the stored records. Leaving out the probe or the fetch suits tests that must not reach the
  // partner; an operation that does need the fetch then fails with "internal.unavailable".
  Pharmacy service(PharmacyProbe probe = nullptr, PharmacyLogoFetch fetch = nullptr) {
    return Pharmacy(store_, std::make_shared<openGate>(), std::move(probe), std::move(fetch), kSourceKey,
                    [] { return kNow; });
  }

  // Gives the number that forms the second part of a revision. On a failed read it answers -1,
  // which keeps the helper from dereferencing an error; the expectation has already failed the
  // test by then.
  std::int64_t managementVersion() {
    auto r = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kManagementID);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Version : -1;
  }

  repository::settings::Repository settings() { return repository::settings::Repository(store_); }

  // Loads first so that the save builds on the current version, and raises the document's version
  // by one: the record bind() leaves at 1 is at 2 after one call. A fatal assertion in here leaves
  // only this helper, so the calling test goes on after a failure.
  void writeSettings(const std::string& text) {
    auto doc = settings().Load(Context(), tenant_);
    ASSERT_TRUE(doc) << doc.error().Text();
    auto next = doc->With(text);
    ASSERT_TRUE(next) << next.error().Text();
    auto saved = settings().Save(Context(), tenant_, *next);
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  // Reads through the settings merge, as the service does, so the values compared are the
  // effective ones and not the raw text of the document.
  settings::Pharmacy storedPharmacy() {
    auto doc = settings().Load(Context(), tenant_);
    EXPECT_TRUE(doc);
    auto merged = settings::Merge(doc->JSON());
    EXPECT_TRUE(merged);
    return merged->Pharmacy;
  }

  PharmacyEdit editOf(const settings::Pharmacy& p) {
    // The order must match the declaration of PharmacyEdit: all nine members are strings, so a
    // swapped pair would compile and silently exchange two fields. The logo address and the brand
    // colour are no part of an edit.
    return {p.Name, p.OfficialName, p.Street, p.ZIP, p.City, p.LicenseNumber, p.Phone, p.Email, p.LogoText};
  }
};

TEST_F(PharmacyData, RevisionFollowsRecordDocumentAndLogo) {
  auto pharmacy = service();
  const std::string v = std::to_string(managementVersion());
  auto read = pharmacy.Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  // The parts are the scope, the version of the configuration record, the version of the settings
  // document and the logo. Unbound there is no settings document and no logo yet, hence the two
  // zeros.
  EXPECT_EQ(read->Revision, "unbound:" + v + ":0:0");
  EXPECT_EQ(read->Pharmacy.Name, "Stern-Apotheke");
  EXPECT_FALSE(read->LogoUploaded);

  // Two saves bring the logo record to version 2, so the expected text below cannot be confused
  // with a first write. The second one carries the upload marker, which is what turns LogoUploaded
  // on.
  ASSERT_FALSE(settings().SaveLogo(Context(), tenant::PlatformScope, fetched(webp(8, 8))));
  ASSERT_FALSE(settings().SaveLogo(Context(), tenant::PlatformScope,
                                   Logo{"image/png", "x", "", kNow, std::string(repository::settings::kUploadSource)}));
  auto rec = store_->Documents().Get(Context(), tenant::PlatformScope, store::kPharmacyLogo, kLogoID);
  ASSERT_TRUE(rec);
  read = pharmacy.Read(Context());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Revision, "unbound:" + v + ":0:2." + std::to_string(rec->UpdatedAt.UnixNano()));
  EXPECT_TRUE(read->LogoUploaded);

  bind();
  read = pharmacy.Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  const std::string boundRevision = read->Revision;
  // Once bound, document and logo are looked up in the pharmacy's own scope. The settings document
  // is at version 1 there, and the logo part falls back to 0 although an upload was saved in the
  // platform scope before.
  EXPECT_EQ(boundRevision, tenant_.String() + ":" + std::to_string(managementVersion()) + ":1:0");
  writeSettings(R"({"pharmacy":{"name":"Neu"}})");
  read = pharmacy.Read(Context());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Revision, tenant_.String() + ":" + std::to_string(managementVersion()) + ":2:0");
  EXPECT_EQ(read->Pharmacy.Name, "Neu");

  // Any other write of the configuration record changes it as well.
  seedConfiguration(smtest::pharmacyConfiguration());
  auto again = pharmacy.Read(Context());
  ASSERT_TRUE(again);
  // The settings document was not touched, so the difference comes from the configuration record's
  // version alone. An administrator holding the earlier revision is therefore refused even though
  // no pharmacy field was edited in between.
  EXPECT_NE(again->Revision, read->Revision);
  EXPECT_EQ(codeOf(pharmacy.Update(Context(), read->Revision, editOf(read->Pharmacy))), "resource.conflict");
}

// Unbound, the shown values may come from the discovered data instead of a draft. The first save
// has to turn them into a draft even when the edit equals what is shown; after that an equal edit
// is a no-op. The revision shows both: v becomes v + 1 on the first save and stays there on the
// second.
TEST_F(PharmacyData, FirstUnboundEditStoresTheDraftEvenWhenNothingChanged) {
  auto pharmacy = service();
  const std::int64_t v = managementVersion();
  auto read = pharmacy.Read(Context());
  ASSERT_TRUE(read);
  auto written = pharmacy.Update(Context(), read->Revision, editOf(read->Pharmacy));
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(written->Revision, "unbound:" + std::to_string(v + 1) + ":0:0");
  auto config = inSnapshot(Context(), store_.get(), [](const Context& c, store::Store& tx) { return load(c, tx); });
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->PharmacyDraft);
  EXPECT_EQ(config->PharmacyDraft->Name, "Stern-Apotheke");
  // The draft lives in the same record as the partner connection, so writing it must carry the
  // connection over unchanged.
  EXPECT_EQ(config->Partner, smtest::pharmacyConfiguration().Partner);

  // With a draft, an equal edit writes nothing.
  auto same = pharmacy.Update(Context(), written->Revision, editOf(written->Pharmacy));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Revision, written->Revision);
}

TEST_F(PharmacyData, BoundEditsWriteOnlyChangesAndKeepLogoAddressAndColour) {
  bind();
  writeSettings(R"({"pharmacy":{"name":"Stern","logoUrl":"https://logo.example/a.png","brandColor":"#AABBCC"}})");
  auto pharmacy = service();
  auto read = pharmacy.Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  // The colour was stored in upper case and is shown in lower case, so the merge normalises it.
  // The unchanged edit that follows must still count as equal, without a write just to store the
  // normalised form.
  EXPECT_EQ(read->Pharmacy.BrandColor, "#aabbcc");

  auto same = pharmacy.Update(Context(), read->Revision, editOf(read->Pharmacy));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Revision, read->Revision);

  PharmacyEdit edit = editOf(read->Pharmacy);
  // An empty name is a value and replaces "Stern"; it does not mean "leave as it is". The phone
  // number keeps its blanks, since an edit is stored as entered.
  edit.Name = "";
  edit.Phone = "  030 1234  ";
  auto changed = pharmacy.Update(Context(), read->Revision, edit);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_NE(changed->Revision, read->Revision);
  settings::Pharmacy stored = storedPharmacy();
  EXPECT_EQ(stored.Name, "");
  EXPECT_EQ(stored.Phone, "  030 1234  ");
  EXPECT_EQ(stored.LogoURL, "https://logo.example/a.png");
  EXPECT_EQ(stored.BrandColor, "#aabbcc");

  // A stale revision writes nothing.
  edit.Name = "Stale";
  EXPECT_EQ(codeOf(pharmacy.Update(Context(), read->Revision, edit)), "resource.conflict");
  EXPECT_EQ(storedPharmacy().Name, "");
}

// Calls snapshot and commit directly to place another write exactly between them, which Update
// gives no opening for. The commit must compare the stored versions with those of the snapshot;
// otherwise "Mine" would overwrite "Other" without notice.
TEST_F(PharmacyData, ConcurrentWriteBetweenSnapshotAndCommitConflicts) {
  bind();
  auto pharmacy = service();
  auto snap = pharmacy.snapshot(Context());
  ASSERT_TRUE(snap) << snap.error().Text();
  writeSettings(R"({"pharmacy":{"name":"Other"}})");
  settings::Pharmacy next = snap->shown();
  next.Name = "Mine";
  EXPECT_EQ(codeOf(pharmacy.commit(Context(), std::nullopt, time::Time(), *snap, next)), "resource.conflict");
  EXPECT_EQ(storedPharmacy().Name, "Other");
}

TEST_F(PharmacyData, SyncKeepsEnteredValuesAndFollowsTheLogoAddress) {
  bind();
  writeSettings(R"({"pharmacy":{"name":"Meine Apotheke","phone":"030"}})");
  int fetches = 0;
  // The blank phone number must not count as a found value, and the name competes with one already
  // entered. That leaves six of the eight values to apply, in the order the expected list names
  // them.
  settings::Discovered found{"Partner-Name", "Offiziell GmbH",
                             "Hauptstr. 1",  "10115",
                             "Berlin",       "   ",
                             "a@b.de",       "https://logo.example/new.webp"};
  auto pharmacy = service([&](const Context&, const tenant::ID&, const settings::Zerediva&) { return found; },
                          [&](const Context&, std::string_view) -> Result<Logo> {
                            ++fetches;
                            return fetched(webp(64, 32));
                          });
  auto read = pharmacy.Read(Context());
  ASSERT_TRUE(read);
  auto synced = pharmacy.Sync(Context(), read->Revision);
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(synced->AppliedFields,
            (std::vector<std::string>{"officialName", "street", "zip", "city", "email", "logoUrl"}));
  EXPECT_EQ(synced->View.Pharmacy.Name, "Meine Apotheke");
  EXPECT_EQ(synced->View.Pharmacy.Phone, "030");
  EXPECT_EQ(synced->View.Pharmacy.LogoURL, "https://logo.example/new.webp");
  EXPECT_EQ(fetches, 1);
  auto logo = settings().Logo(Context(), tenant_);
  ASSERT_TRUE(logo && *logo);
  EXPECT_EQ((*logo)->Body, webp(64, 32));
  // The address recorded with the logo is what later decides whether it is still current, so it
  // has to equal the address now stored in the settings.
  EXPECT_EQ((*logo)->SourceURL, "https://logo.example/new.webp");

  // Nothing left to take: the time is still recorded and the list is empty, not null.
  auto again = pharmacy.Sync(Context(), synced->View.Revision);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->AppliedFields.empty());
  auto text = json::Marshal(*again);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"appliedFields\":[]"), std::string::npos) << *text;
  auto status = pharmacy.SourceStatus(Context(), tenant_);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->FetchedAt, kNow);

  // A changed API key makes the record count as never fetched.
  writeSettings(R"({"zerediva":{"apiBase":"https://partner.example","partnerApiKey":"other"}})");
  status = pharmacy.SourceStatus(Context(), tenant_);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->FetchedAt.IsZero());
  EXPECT_EQ(codeOf(pharmacy.SourceStatus(Context(), smtest::staging())), "authz.forbidden");
}

// Each scope has its own key, as the installation's keyring gives them.
Result<std::string> scopeKey(const Context&, const tenant::ID& scope) {
  // The prefix takes 7 of the 32 bytes, and resize pads with dots or cuts, so the first 25
  // characters of the scope's text tell two keys apart. The result depends on the scope alone,
  // which lets a second service arrive at the same key.
  std::string key = "key of " + scope.String();
  key.resize(32, '.');
  return key;
}

// The first service starts unbound and lives through the binding, then writes the sync record; the
// second one is created bound and reads it. Were the key still that of the scope at start, the
// digests would differ and FetchedAt would come back zero.
TEST_F(PharmacyData, SourceKeyFollowsABindingWhileRunningAcrossARestart) {
  const auto found = [](const Context&, const tenant::ID&, const settings::Zerediva&) {
    return settings::Discovered{"N", "", "", "", "", "", "", ""};
  };
  auto running = service(found);
  running.WithSourceKeys(scopeKey);
  ASSERT_TRUE(running.Read(Context())) << "started unbound";
  bind();
  auto read = running.Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(running.Sync(Context(), read->Revision));

  auto restarted = service(found);
  restarted.WithSourceKeys(scopeKey);
  auto status = restarted.SourceStatus(Context(), tenant_);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->FetchedAt, kNow);
}

TEST_F(PharmacyData, ADemonstrationIsNeverSynchronised) {
  // A completed demonstration needs three records here: the finished setup, the configuration with
  // the same flag, and a settings document in the demo scope.
  setup::Config completed;
  completed.Demo = true;
  completed.Language = "de";
  ASSERT_FALSE(setup::NewRepository(store_)->Complete(Context(), completed));
  Configuration demo;
  demo.Demo = true;
  demo.Language = "de";
  demo.CompletedAt = time::Date(2026, 3, 4, 5, 6, 7);
  seedConfiguration(demo);
  Seed(tenant::Demo(), store::kSettings, "settings", "{}");
  int probes = 0;
  auto pharmacy = service([&](const Context&, const tenant::ID&, const settings::Zerediva&) {
    ++probes;
    return settings::Discovered{"N", "", "", "", "", "", "", ""};
  });
  auto read = pharmacy.Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(codeOf(pharmacy.Sync(Context(), read->Revision)), "authz.forbidden");
  // The refusal comes before the partner is asked, not merely before the write.
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant::Demo(), store::kSettings, kPharmacySyncID));
  auto after = pharmacy.Read(Context());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Revision, read->Revision) << "nothing was written";
}

// The refresh still takes over the new logo address, but an upload wins over any fetched picture,
// so the download is skipped altogether and not fetched and thrown away.
TEST_F(PharmacyData, UploadedLogoIsNeverFetchedOver) {
  bind();
  ASSERT_FALSE(settings().SaveLogo(
      Context(), tenant_, Logo{"image/png", "up", "", kNow, std::string(repository::settings::kUploadSource)}));
  bool fetchedAny = false;
  auto pharmacy = service(
      [](const Context&, const tenant::ID&, const settings::Zerediva&) {
        return settings::Discovered{"N", "", "", "", "", "", "", "https://logo.example/x.png"};
      },
      [&](const Context&, std::string_view) -> Result<Logo> {
        fetchedAny = true;
        return fetched(webp(1, 1));
      });
  ASSERT_FALSE(pharmacy.RefreshHeld(Context(), tenant_));
  EXPECT_FALSE(fetchedAny);
  EXPECT_EQ(storedPharmacy().LogoURL, "https://logo.example/x.png");
  EXPECT_EQ(codeOf(pharmacy.RefreshHeld(Context(), smtest::staging())), "authz.forbidden");
}

TEST_F(PharmacyData, ThreeConflictsEndTheRefresh) {
  bind();
  auto pharmacy = service([](const Context&, const tenant::ID&, const settings::Zerediva&) {
    return settings::Discovered{"N", "", "", "", "", "", "", ""};
  });
  int applies = 0;
  // Every apply reads the clock before its commit: a concurrent writer lands there.
  pharmacy.WithClock([&] {
    // The counter stands for the attempts, as long as an attempt reads the clock once and before
    // its transaction. Reading the clock inside commit would make this write collide with the open
    // transaction, and reading it twice would double the count.
    ++applies;
    // The write raises the version of the settings document after the snapshot was taken, so each
    // attempt's commit finds a version other than the one it expects. The refresh retries with a
    // new snapshot and gives up after the third conflict.
    writeSettings(R"({"pharmacy":{"city":")" + std::to_string(applies) + R"("}})");
    return kNow;
  });
  EXPECT_EQ(codeOf(pharmacy.RefreshHeld(Context(), tenant_)), "resource.conflict");
  EXPECT_EQ(applies, 3);
}

TEST_F(PharmacyData, FetchedLogosOutsideTheBoundsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    Logo logo;
    const char* code;
  };
  // The first body is a PNG signature followed by 3 MiB of zeros: it must fail on its size, since
  // no header could be read from it. The others are small files that merely claim large
  // dimensions, so the bounds have to be checked without decoding.
  const std::vector<Case> cases = {
      {"3 MiB PNG", fetched("\x89PNG\r\n\x1a\n" + std::string(3 << 20, '\0'), "image/png"), "media.too_large"},
      {"JPEG of 5000x5000", fetched(jpegHeader(5000, 5000), "image/jpeg"), "media.dimensions_out_of_range"},
      {"WebP canvas of 10000", fetched(webp(10000, 10)), "media.dimensions_out_of_range"},
      {"WebP over the area", fetched(webp(4096, 4096)), "media.dimensions_out_of_range"},
  };
  bind();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(checkFetchedLogo(c.logo)), c.code);
  }
  // This has 4096 x 2048 = 8,388,608 pixels and passes. The last case above has the same width but
  // 16,777,216 pixels, so it is the area that rules it out, a limit separate from that of the
  // sides.
  EXPECT_FALSE(checkFetchedLogo(fetched(webp(4096, 2048))));

  const std::string before = settings().Load(Context(), tenant_)->JSON();
  auto pharmacy = service(
      [](const Context&, const tenant::ID&, const settings::Zerediva&) {
        return settings::Discovered{"N", "O", "", "", "", "", "", "https://logo.example/big.webp"};
      },
      [](const Context&, std::string_view) -> Result<Logo> { return fetched(webp(10000, 10)); });
  EXPECT_EQ(codeOf(pharmacy.RefreshHeld(Context(), tenant_)), "media.dimensions_out_of_range");
  // The found name and official name are not stored either. The logo is fetched and checked before
  // the write, so a refused picture stops the whole step and leaves no half-applied data.
  EXPECT_EQ(settings().Load(Context(), tenant_)->JSON(), before);
  auto logo = settings().Logo(Context(), tenant_);
  ASSERT_TRUE(logo);
  EXPECT_FALSE(*logo);
}

TEST_F(PharmacyData, FirstBindingMovesAnUploadAndDropsAStaleFetchedLogo) {
  struct Case {
    const char* name;
    Logo logo;
    bool moved;
  };
  // A fetched logo belongs to the address it came from. At the binding it moves only if that
  // address is the draft's; an upload has no address and moves regardless.
  const std::string draftURL = "https://logo.example/draft.png";
  const std::vector<Case> cases = {
      {"upload", Logo{"image/png", "up", "", kNow, std::string(repository::settings::kUploadSource)}, true},
      {"fetched from the draft's address", Logo{"image/png", "f", draftURL, kNow, ""}, true},
      {"fetched from another address", Logo{"image/png", "f", "https://logo.example/old.png", kNow, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    seedCredential();
    Configuration config = smtest::pharmacyConfiguration();
    config.PharmacyDraft.emplace().LogoURL = draftURL;
    seedConfiguration(config);
    const tenant::ID pharmacy = tenant_;
    // Empties the target scope, so that a logo or sync record found there afterwards can only have
    // come from the hand-over.
    remove(pharmacy, store::kPharmacyLogo, std::string(kLogoID));
    remove(pharmacy, store::kSettings, std::string(kPharmacySyncID));
    ASSERT_FALSE(settings().SaveLogo(Context(), tenant::PlatformScope, c.logo));
    ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) {
      return savePharmacySync(Context(), tx, tenant::PlatformScope, kNow, "source");
    }));
    Error err =
        store_->InTx(Context(), [&](store::Store& tx) { return adoptPharmacyDraft(Context(), tx, pharmacy, config); });
    ASSERT_FALSE(err) << err.Text();
    auto moved = settings().Logo(Context(), pharmacy);
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(moved->has_value(), c.moved);
    auto left = settings().Logo(Context(), tenant::PlatformScope);
    ASSERT_TRUE(left);
    // The platform scope ends up without a logo in all three cases: the stale one is dropped and
    // not left behind.
    EXPECT_FALSE(*left);
    // The sync record moves independently of the logo, also in the case where the logo is dropped.
    EXPECT_TRUE(store_->Documents().Get(Context(), pharmacy, store::kSettings, kPharmacySyncID));
    auto after =
        inSnapshot(Context(), store_.get(), [](const Context& ctx, store::Store& tx) { return load(ctx, tx); });
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->PharmacyDraft);
  }
}

TEST_F(PharmacyData, SnapshotWhileSetupIsOpenFails) {
  clear();
  EXPECT_EQ(codeOf(service().Read(Context())), "setup.incomplete");
}

TEST(PharmacySource, ChangesWithTrimmedHostOrKey) {
  struct Case {
    const char* host;
    const char* key;
    bool changed;
  };
  const Case cases[] = {
      {"https://dash.partner.example", "api-key", false},  {"  https://dash.partner.example//  ", " api-key ", false},
      {"https://dash.partner.example/x", "api-key", true}, {"https://dash.partner.example", "api-key-2", true},
      {"HTTPS://dash.partner.example", "api-key", true},
  };
  const setup::Partner before = smtest::pharmacyConfiguration().Partner;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "|" + c.key);
    setup::Partner after = before;
    after.Interim.Host = c.host;
    after.APIKey = c.key;
    EXPECT_EQ(changedPharmacySource(before, after), c.changed);
  }
  // The digest has to follow the same trimming rules as the comparison above. If the two drifted
  // apart, a connection saved with an extra blank would count as unchanged and yet make the sync
  // record look foreign.
  settings::Zerediva a;
  a.APIBase = "https://p.example/";
  a.PartnerAPIKey = " k ";
  settings::Zerediva b;
  b.APIBase = " https://p.example";
  b.PartnerAPIKey = "k";
  EXPECT_EQ(pharmacySourceKey(kSourceKey, a), pharmacySourceKey(kSourceKey, b));
  EXPECT_EQ(pharmacySourceKey(kSourceKey, a).size(), 64u);
  b.PartnerAPIKey = "k2";
  EXPECT_NE(pharmacySourceKey(kSourceKey, a), pharmacySourceKey(kSourceKey, b));
}

TEST_F(PharmacyData, SourceChangeEmptiesTheLogoAddressAndDropsLogoAndSync) {
  bind();
  // The member "other" means nothing to the pharmacy code; it is there to show that replacing the
  // pharmacy leaves the rest of the document alone.
  writeSettings(R"({"pharmacy":{"name":"Stern","logoUrl":"https://logo.example/a.png"},"other":1})");
  ASSERT_FALSE(settings().SaveLogo(Context(), tenant_, fetched(webp(2, 2))));
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    if (Error e = savePharmacySync(Context(), tx, tenant_, kNow, "s")) return e;
    auto snap = readPartnerSnapshot(Context(), tx);
    if (!snap) return snap.error();
    // The changed document is returned and checked here, not saved: writing it is left to the
    // caller. The logo and the sync record are already dropped within this transaction.
    auto doc = invalidatePharmacyLogo(Context(), tx, snap->configuration, snap->document.JSON(), *snap);
    if (!doc) return doc.error();
    auto merged = settings::Merge(*doc);
    EXPECT_TRUE(merged && merged->Pharmacy.LogoURL.empty() && merged->Pharmacy.Name == "Stern");
    EXPECT_NE(doc->find("\"other\":1"), std::string::npos) << *doc;
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  auto logo = settings().Logo(Context(), tenant_);
  ASSERT_TRUE(logo);
  EXPECT_FALSE(*logo);
  EXPECT_FALSE(store_->Documents().Get(Context(), tenant_, store::kSettings, kPharmacySyncID));
}

TEST(PharmacyDocument, ReplaceRefusesADocumentThatIsNoObject) {
  // The first three are valid JSON but no object, and the last is no JSON at all; they share one
  // code.
  for (const char* doc : {"null", "[]", "1", ""}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(codeOf(replacePharmacy(doc, settings::Pharmacy{})), "internal.unavailable");
  }
  settings::Pharmacy named;
  named.Name = "y";
  auto out = replacePharmacy(R"({"z":2,"a":1,"pharmacy":{"name":"x"}})", named);
  ASSERT_TRUE(out);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The input began with "z", which shows that the members are written in key order and not in the
  // order they were read.
  EXPECT_EQ(out->rfind(R"({"a":1,"pharmacy":{"name":"y",)", 0), 0u) << *out;
  EXPECT_NE(out->find(R"("z":2})"), std::string::npos) << *out;
}

// A reader over bytes held by the caller.
class bytesReader final : public io::Reader {
 public:
  explicit bytesReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Answers the end as an error and not as a read of zero bytes. With empty data this happens on
    // the first call, which is how an empty upload reaches the service.
    if (at_ == data_.size()) return Fail(errors::kEOF);
    std::size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

std::string grayPNG(std::uint32_t w, std::uint32_t h) {
  return signatures::testpng::Make(signatures::testpng::Form::kRGB8, w, h, [](std::uint32_t x, std::uint32_t) {
    // The value is cut to eight bits and so wraps: column 36 gives 252 and column 37 gives 3. The
    // three channels are equal, so the picture is gray although it is stored as RGB.
    const auto v = static_cast<std::uint8_t>(x * 7);
    return signatures::testpng::Pixel{v, v, v, 255};
  });
}

std::string jpegPicture(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 90);
  tjhandle tj = tjInitCompress();
  // With a null pointer the library allocates the output itself. The buffer therefore has to go
  // back through tjFree, and only after the bytes were copied into the string.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0), 0);
  std::string body(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return body;
}

class PharmacyLogo : public PharmacyData {
 protected:
  Result<PharmacyView> upload(Pharmacy& pharmacy, std::string_view revision, std::string picture) {
    // Taken before the move below, because the size of a moved-from string is unspecified.
    const auto declared = static_cast<std::int64_t>(picture.size());
    bytesReader reader(std::move(picture));
    return pharmacy.UploadLogo(Context(), revision, reader, declared);
  }
  std::int64_t logoVersion(const tenant::ID& scope) {
    auto rec = store_->Documents().Get(Context(), scope, store::kPharmacyLogo, kLogoID);
    // Answers 0 when no record can be read, which lets a test compare "nothing stored" like any
    // other version.
    return rec ? rec->Version : 0;
  }
  std::string revision(Pharmacy& pharmacy) {
    auto read = pharmacy.Read(Context());
    EXPECT_TRUE(read) << read.error().Text();
    return read ? read->Revision : "";
  }
};

TEST_F(PharmacyLogo, UploadIsSanitisedCheckedAsPictureFirstAndWrittenOnce) {
  auto pharmacy = service();
  const std::string before = revision(pharmacy);
  // A broken picture answers its media error even with a stale revision; a good one answers the conflict.
  EXPECT_EQ(codeOf(upload(pharmacy, "stale", "not a picture")), "media.unsupported_format");
  EXPECT_EQ(codeOf(upload(pharmacy, "stale", "")), "media.unreadable");
  EXPECT_EQ(codeOf(upload(pharmacy, "stale", grayPNG(4, 4))), "resource.conflict");
  EXPECT_EQ(logoVersion(tenant::PlatformScope), 0);

  auto up = upload(pharmacy, before, jpegPicture(3000, 2000));
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_TRUE(up->LogoUploaded);
  EXPECT_NE(up->Revision, before);
  auto shown = pharmacy.Logo(Context());
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_TRUE(shown->first);
  EXPECT_EQ(shown->second.ContentType, "image/png");
  EXPECT_EQ(shown->second.Source, "upload");
  EXPECT_EQ(shown->second.SourceURL, "");
  EXPECT_EQ(shown->second.FetchedAt, kNow);
  auto header = imagesanitize::detail::ReadPNGHeader(shown->second.Body);
  ASSERT_TRUE(header);
  // The upload is a JPEG of 3000 x 2000 and is stored as PNG. The longer side becomes 1024 and the
  // other 2000 * 1024 / 3000 = 682.67, cut to 682 and not rounded up.
  EXPECT_EQ(header->width, 1024);
  EXPECT_EQ(header->height, 682);

  // The same picture again changes nothing but would-be time.
  const std::int64_t version = logoVersion(tenant::PlatformScope);
  // Converting the same JPEG has to give the same bytes again, since the stored logo is compared
  // with the new one. Only then is the write skipped and the revision the administrator holds
  // stays valid.
  auto again = upload(pharmacy, up->Revision, jpegPicture(3000, 2000));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(logoVersion(tenant::PlatformScope), version);
  EXPECT_EQ(again->Revision, up->Revision);
}

// A JPEG whose comment repeats the scan marker, so that it counts pairs + 1 scans.
std::string jpegWithScans(int pairs) {
  std::string markers;
  for (int i = 0; i < pairs; ++i) markers += "\xff\xda";
  // The length counts its own two bytes: 64 pairs are 128 bytes, so 130. It has to fit 16 bits,
  // which limits pairs to 32766.
  const auto len = static_cast<std::uint16_t>(markers.size() + 2);
  const std::string jpeg = jpegPicture(16, 16);
  // The comment segment goes right after the two bytes of the start marker. A decoder skips it,
  // but a plain count of scan markers sees 64 there plus the picture's own.
  return jpeg.substr(0, 2) + "\xff\xfe" + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + markers +
         jpeg.substr(2);
}

TEST_F(PharmacyLogo, PicturesOutsideTheRulesStoreNothingAndTheRestAreScaledToTheLongerSide) {
  auto pharmacy = service();
  struct Case {
    const char* name;
    std::string picture;
    std::string code;  // "": stored at width x height
    int width = 0, height = 0;
  };
  const Case cases[] = {
      {"5000x10, refused from its header", grayPNG(5000, 10), "media.dimensions_out_of_range"},
      {"JPEG with 65 scans", jpegWithScans(64), "media.unsupported_format"},
      {"SVG text", "<svg xmlns='http://www.w3.org/2000/svg'><rect/></svg>", "media.vector_refused"},
      {"HTML text", "<!doctype html><html><body><img src=x></body></html>", "media.unsupported_format"},
      {"2000x2000", jpegPicture(2000, 2000), "", 1024, 1024},
      {"4096x2048, exactly the pixel limit", jpegPicture(4096, 2048), "", 1024, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t version = logoVersion(tenant::PlatformScope);
    // The revision is read anew for each case, because a stored picture changes it and the next
    // upload would otherwise end in a conflict instead of its own result.
    auto up = upload(pharmacy, revision(pharmacy), c.picture);
    if (!c.code.empty()) {
      EXPECT_EQ(codeOf(up), c.code);
      EXPECT_EQ(logoVersion(tenant::PlatformScope), version);
      continue;
    }
    ASSERT_TRUE(up) << up.error().Text();
    auto shown = pharmacy.Logo(Context());
    ASSERT_TRUE(shown && shown->first);
    auto header = imagesanitize::detail::ReadPNGHeader(shown->second.Body);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

TEST_F(PharmacyLogo, SyncWithANewAddressKeepsTheUploadAndOnlyUploadsAreRemoved) {
  bind();
  writeSettings(R"({"pharmacy":{"logoUrl":"https://logo.example/a.webp"}})");
  int fetches = 0;
  auto pharmacy = service(
      [](const Context&, const tenant::ID&, const settings::Zerediva&) {
        return settings::Discovered{"N", "", "", "", "", "", "", "https://logo.example/new.webp"};
      },
      [&](const Context&, std::string_view) -> Result<Logo> {
        ++fetches;
        return fetched(webp(4, 4));
      });
  // Only a fetched logo: not removable.
  ASSERT_FALSE(
      settings().SaveLogo(Context(), tenant_, Logo{"image/webp", webp(2, 2), "https://logo.example/a.webp", kNow, ""}));
  auto shown = pharmacy.Logo(Context());
  ASSERT_TRUE(shown);
  // The fetched logo is shown because its source address equals the one in the settings. Being
  // shown does not make it removable, as only uploads can be deleted.
  EXPECT_TRUE(shown->first);
  EXPECT_EQ(codeOf(pharmacy.RemoveLogo(Context(), revision(pharmacy))), "resource.not_found");
  EXPECT_EQ(logoVersion(tenant_), 1);

  auto up = upload(pharmacy, revision(pharmacy), grayPNG(20, 10));
  ASSERT_TRUE(up) << up.error().Text();
  auto synced = pharmacy.Sync(Context(), up->Revision);
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(synced->View.Pharmacy.LogoURL, "https://logo.example/new.webp");
  EXPECT_EQ(fetches, 0);
  shown = pharmacy.Logo(Context());
  ASSERT_TRUE(shown && shown->first);
  EXPECT_EQ(shown->second.Source, "upload");

  EXPECT_EQ(codeOf(pharmacy.RemoveLogo(Context(), "stale")), "resource.conflict");
  auto removed = pharmacy.RemoveLogo(Context(), synced->View.Revision);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(removed->LogoUploaded);
  EXPECT_EQ(removed->Revision, revision(pharmacy));
  shown = pharmacy.Logo(Context());
  ASSERT_TRUE(shown);
  // The upload had replaced the fetched logo in the same record, so removing it does not bring the
  // earlier picture back.
  EXPECT_FALSE(shown->first);
}

TEST_F(PharmacyLogo, UnboundRemovalWritesNoDraft) {
  auto pharmacy = service();
  auto up = upload(pharmacy, revision(pharmacy), grayPNG(4, 4));
  ASSERT_TRUE(up) << up.error().Text();
  // Taken after the upload, so the comparison covers the removal alone. Unlike a first edit,
  // removing a logo changes no pharmacy field and must not turn the discovered data into a draft.
  const std::int64_t management = managementVersion();
  auto removed = pharmacy.RemoveLogo(Context(), up->Revision);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(managementVersion(), management);
}

TEST_F(PharmacyLogo, EnsureFetchesAMissingOrStaleLogoOnceAndChecksIt) {
  bind();
  int fetches = 0;
  // Captured by reference, so assigning to it later changes what the next fetch returns without
  // building another service.
  std::string served = webp(16, 16);
  std::vector<std::string> asked;
  auto pharmacy = service(nullptr, [&](const Context&, std::string_view address) -> Result<Logo> {
    ++fetches;
    asked.emplace_back(address);
    return fetched(served);
  });
  // No logo address: nothing is missing.
  ASSERT_FALSE(pharmacy.EnsureLogo(Context(), tenant_));
  EXPECT_EQ(fetches, 0);

  writeSettings(R"({"pharmacy":{"logoUrl":"https://logo.example/a.webp"}})");
  ASSERT_FALSE(pharmacy.EnsureLogo(Context(), tenant_));
  // The second call finds the stored logo current for the address and does not fetch, so the count
  // stays at one.
  ASSERT_FALSE(pharmacy.EnsureLogo(Context(), tenant_));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"https://logo.example/a.webp"});
  auto shown = pharmacy.Logo(Context());
  ASSERT_TRUE(shown && shown->first);
  EXPECT_EQ(shown->second.SourceURL, "https://logo.example/a.webp");

  // A new address: the stale logo is not shown, and a logo out of bounds is never stored.
  writeSettings(R"({"pharmacy":{"logoUrl":"https://logo.example/b.webp"}})");
  shown = pharmacy.Logo(Context());
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->first);
  served = webp(5000, 10);
  EXPECT_EQ(codeOf(pharmacy.EnsureLogo(Context(), tenant_)), "media.dimensions_out_of_range");
  auto stored = settings().Logo(Context(), tenant_);
  ASSERT_TRUE(stored && *stored);
  // The refused download leaves the old record in place. It stays hidden, because its address is
  // no longer the one in the settings.
  EXPECT_EQ((*stored)->SourceURL, "https://logo.example/a.webp");

  EXPECT_EQ(codeOf(pharmacy.EnsureLogo(Context(), smtest::staging())), "authz.forbidden");
  // At this point the logo is still stale, so a fetch is needed and the service without a fetch
  // function has to fail. With a current logo the same call would have no reason to fetch.
  EXPECT_EQ(codeOf(service().EnsureLogo(Context(), tenant_)), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::servermanagement
