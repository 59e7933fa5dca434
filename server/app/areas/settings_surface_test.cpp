/*
 * Checks the partner connection tests, the pharmacy sync and the assembly of the settings area
 * against a recorder that stands in for the outside calls. A test fills a recordingProbes, hands
 * its probes to the object under test, then reads back the call count, the values received and the
 * context used. The probes point back at the recorder, so it has to outlive the objects built from
 * them. The PartnerChecks tests run without a database; the OpenSettings test needs one for all
 * but its first refusal.
 */
#include "server/app/areas/settings_surface.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Probes that record what reached them and the context they ran under.
struct recordingProbes {
  // These fields describe the latest call only, apart from calls, which adds up over the
  // recorder's whole life. A test that reuses a recorder must allow for that.
  int calls = 0;
  std::vector<std::string> seen;
  Context last;
  bool stall = false;
  std::vector<shop::PartnerPharmacy> pharmacies;

  Error answer(const Context& ctx) {
    ++calls;
    // The copy outlives the call, so a test can ask after the check has returned whether its
    // context was ended.
    last = ctx;
    if (stall) {
      // Blocks until the context ends and returns its reason, which makes a stalled partner finish
      // only through the deadline or a cancellation.
      ctx.Wait();
      return ctx.Err();
    }
    return Error();
  }

  // Each lambda captures this, so the returned probes write into this recorder. Every call to
  // probes builds a fresh set over the same counters.
  partnerCheckProbes probes(time::Duration deadline = kPartnerCheckDeadline) {
    partnerCheckProbes p;
    p.deadline = deadline;
    p.apiKey = [this](const Context& ctx, const tenant::ID&, std::string_view base, std::string_view key) {
      seen = {std::string(base), std::string(key)};
      return answer(ctx);
    };
    p.login = [this](const Context& ctx, const tenant::ID&, const setup::Interim& l) {
      // The order matters to the tests, which compare the whole list: host, e-mail, password, then
      // the two site login values.
      seen = {l.Host, l.Email, l.Password, l.SiteUser, l.SitePassword};
      return answer(ctx);
    };
    p.pharmacies = [this](const Context& ctx, const tenant::ID&, std::string_view base,
                          std::string_view key) -> Result<std::vector<shop::PartnerPharmacy>> {
      seen = {std::string(base), std::string(key)};
      // The values are recorded before the answer is decided, so a stalled call still shows what
      // reached it. An error replaces the list of pharmacies.
      if (Error err = answer(ctx)) return Fail(err);
      return pharmacies;
    };
    return p;
  }
};

settings::Zerediva connection(std::string base, std::string key) {
  settings::Zerediva z;
  z.APIBase = std::move(base);
  z.PartnerAPIKey = std::move(key);
  return z;
}

settings::Interim login(std::string url, std::string email, std::string password) {
  settings::Interim i;
  i.URL = std::move(url);
  i.Email = std::move(email);
  i.Password = std::move(password);
  return i;
}

// A value of spaces or a tab counts as blank, just like an empty one. The zero call count proves
// that the check comes before the probe; the error code alone would not show that.
TEST(PartnerChecks, BlankValuesAreNotConfiguredWithoutAnOutsideCall) {
  struct Case {
    std::string name;
    std::function<Error(recordingProbes&)> run;
  };
  const std::vector<Case> cases = {
      {"key test, blank base",
       [](recordingProbes& r) {
         return storedPartnerAPIKeyTest(r.probes()).Test(Context(), kPharmacy, connection("  ", "key"));
       }},
      {"key test, blank key",
       [](recordingProbes& r) {
         return storedPartnerAPIKeyTest(r.probes()).Test(Context(), kPharmacy, connection("https://p.example", "\t"));
       }},
      {"login, blank password",
       [](recordingProbes& r) {
         return storedPartnerLoginTest(r.probes())
             .Test(Context(), kPharmacy, login("https://d.example", "a@example.de", " "));
       }},
      {"login, blank URL",
       [](recordingProbes& r) {
         return storedPartnerLoginTest(r.probes()).Test(Context(), kPharmacy, login("", "a@example.de", "pw"));
       }},
      {"login, blank e-mail",
       [](recordingProbes& r) {
         return storedPartnerLoginTest(r.probes()).Test(Context(), kPharmacy, login("https://d.example", "", "pw"));
       }},
      {"sync, blank key",
       [](recordingProbes& r) {
         auto got = partnerPharmacySync(r.probes()).Discover(Context(), kPharmacy, connection("https://p.example", ""));
         // Discover returns a pharmacy or an error, while the table wants an Error. An unexpected
         // success becomes the empty Error, which carries no code and so fails the expectation
         // below.
         return got ? Error() : got.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps a stray call in one from being counted in the next.
    recordingProbes r;
    Error err = c.run(r);
    EXPECT_TRUE(apperr::HasCode(err, "partner.not_configured")) << err.Text();
    EXPECT_EQ(r.calls, 0);
  }
}

TEST(PartnerChecks, TheProbesGetTheStoredValuesUnderAReleasedDeadline) {
  recordingProbes r;
  // An empty Error converts to false, so EXPECT_FALSE means here that the check succeeded.
  EXPECT_FALSE(
      storedPartnerAPIKeyTest(r.probes()).Test(Context(), kPharmacy, connection(" https://p.example ", " key ")));
  // The spaces around both values must survive: the key test hands them on untouched, whereas the
  // sync trims them.
  EXPECT_EQ(r.seen, (std::vector<std::string>{" https://p.example ", " key "})) << "as stored";
  EXPECT_TRUE(r.last.Done()) << "the deadline is released once the check answers";

  settings::Interim l = login("https://d.example", "a@example.de", "pw");
  EXPECT_FALSE(storedPartnerLoginTest(r.probes()).Test(Context(), kPharmacy, l)) << "site login may be empty";
  // The two empty strings at the end are the site login, which login() leaves unset. Unlike the
  // e-mail and the password, it is not required.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"https://d.example", "a@example.de", "pw", "", ""}));
  EXPECT_TRUE(r.last.Done());
}

TEST(PartnerChecks, AStallingProbeEndsWithTheDeadline) {
  recordingProbes r;
  r.stall = true;
  // One millisecond replaces the default deadline. If the check did not pass its deadline on to
  // the probe, the wait in answer would not end and the test would hang.
  Error err = storedPartnerAPIKeyTest(r.probes(std::chrono::milliseconds(1)))
                  .Test(Context(), kPharmacy, connection("https://p.example", "key"));
  EXPECT_TRUE(errors::Is(err, kDeadlineExceeded)) << err.Text();

  // stall is still set from above, so the sync meets the same silent partner. Its error must keep
  // the deadline as a recognisable cause, not just as text.
  auto synced = partnerPharmacySync(r.probes(std::chrono::milliseconds(1)))
                    .Discover(Context(), kPharmacy, connection("https://p.example", "key"));
  ASSERT_FALSE(synced);
  EXPECT_TRUE(errors::Is(synced.error(), kDeadlineExceeded)) << synced.error().Text();
}

TEST(PartnerChecks, TheSyncDiscoversTheOwnPharmacy) {
  recordingProbes r;
  shop::PartnerPharmacy other;
  other.Name = "Stern-Apotheke";
  other.Domain = "stern.example";
  shop::PartnerPharmacy own;
  own.Name = "Apotheke am Markt";
  own.OfficialName = "Apotheke am Markt e.K.";
  own.Street = "Marktplatz 1";
  own.PostalCode = "20095";
  own.City = "Hamburg";
  own.PhoneNumber = "040 123";
  own.Email = "info@markt.example";
  own.Domain = "markt.example";
  // The foreign pharmacy comes first on purpose: code that simply took the first entry would
  // return Stern-Apotheke and fail. The own entry is the one whose domain, markt.example, is the
  // host of the connection's base address.
  r.pharmacies = {other, own};
  auto got =
      partnerPharmacySync(r.probes()).Discover(Context(), kPharmacy, connection(" https://markt.example ", " key "));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(r.seen, (std::vector<std::string>{"https://markt.example", "key"})) << "trimmed";
  EXPECT_EQ(got->Name, "Apotheke am Markt");
  // The partner's PostalCode and PhoneNumber arrive under the settings' names ZIP and Phone.
  EXPECT_EQ(got->ZIP, "20095");
  EXPECT_EQ(got->City, "Hamburg");
  EXPECT_EQ(got->Phone, "040 123");
  EXPECT_TRUE(r.last.Done());

  // With the own entry gone, the sync must refuse rather than settle for the one pharmacy left.
  r.pharmacies = {other};
  auto none = partnerPharmacySync(r.probes()).Discover(Context(), kPharmacy, connection("https://markt.example", "k"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(apperr::HasCode(none.error(), "order.source_mismatch")) << none.error().Text();
}

// The fixture supplies store_ and tenant_. store_ is null when no PostgreSQL is available, so a
// test has to check it before use.
class OpenSettings : public store::postgres::fixture::AppStoreTest {};

class listedStaff final : public httpapi::StaffRecords {
 public:
  Result<std::vector<httpapi::StaffEntry>> Entries(const Context&, const tenant::ID&) override {
    return std::vector<httpapi::StaffEntry>{};
  }
};

TEST_F(OpenSettings, TheAreaOverTheRepository) {
  // Placed before the skip, so this refusal is tested even on a machine without a database.
  auto none = openSettings(nullptr, time::SystemClock(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "app: the settings surface needs the settings repository");
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto repository = std::make_shared<repository::settings::Repository>(store_);
  auto clockless = openSettings(repository, nullptr, nullptr);
  ASSERT_FALSE(clockless);
  EXPECT_EQ(clockless.error().Text(), "app: the settings surface needs a clock");

  recordingProbes r;
  auto staff = std::make_shared<listedStaff>();
  auto deps = openSettings(repository, time::SystemClock(), nullptr, staff, r.probes());
  ASSERT_TRUE(deps) << deps.error().Text();
  // Compares the pointers: the area must hold the very object it was given.
  EXPECT_EQ(deps->Staff, staff) << "the staff records go with the settings";
  EXPECT_FALSE(deps->PartnerConnectionManaged || deps->PharmacyManaged || deps->SharedManaged);
  ASSERT_TRUE(deps->Service && deps->PartnerAPIKeyTest && deps->PartnerLoginTest && deps->PartnerPharmacySync &&
              deps->Logo);
  // A pharmacy with nothing stored reads the defaults; a patch is stored and read back.
  ASSERT_TRUE(deps->Service->Load(Context(), tenant_)) << "an empty document at version 0";
  // The patch names the base address only, so the key stays empty. The last check of this test
  // depends on that.
  auto patched = deps->Service->Patch(Context(), tenant_, R"({"zerediva":{"apiBase":"https://p.example"}})");
  ASSERT_TRUE(patched) << patched.error().Text();
  EXPECT_EQ(patched->Zerediva.APIBase, "https://p.example");
  // The key test reads what it is handed; it reaches the probe once a key is there too.
  EXPECT_TRUE(
      apperr::HasCode(deps->PartnerAPIKeyTest->Test(Context(), tenant_, patched->Zerediva), "partner.not_configured"));
  EXPECT_EQ(r.calls, 0);
}

}  // namespace
}  // namespace veltrano::app
