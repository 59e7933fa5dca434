/*
 * Tests the setup records: which problems validation reports and in which order, the JSON form,
 * trimming, the scale confirmation, the tenant binding, the handling of secrets and the first
 * settings document. Problems are compared mostly as whole lists of "field:code" texts, so an
 * extra, missing or reordered problem fails the test. A returned Error converts to true when there
 * is a problem, so EXPECT_FALSE on a check means that it passed. The tests share no state and can
 * run in any order.
 */
#include "server/internal/setup/setup.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/setup/setuptest_test.h"

namespace veltrano::setup {
namespace {

using setuptest::problems;

TEST(Partner, SiteLoginComesInPairs) {
  Partner p{"key", {"https://dash.example", "a@b.example", "pw", "site", ""}};
  EXPECT_EQ(problems(p.Validate()), (std::vector<std::string>{"partner.interim.sitePassword:validation.required"}));
  p.Interim.SiteUser.clear();
  p.Interim.SitePassword = "x";
  EXPECT_EQ(problems(p.Validate()), (std::vector<std::string>{"partner.interim.siteUser:validation.required"}));
  p.Interim.SiteUser = "site";
  EXPECT_FALSE(p.Validate());
}

TEST(Config, DemonstrationChecksOnlyLanguageAndManagedStorage) {
  Config demo;
  demo.Demo = true;
  demo.Language = "de";
  EXPECT_FALSE(demo.Validate());
  // The empty DSN is not reported here: an unknown driver ends the storage check before the DSN is
  // looked at.
  EXPECT_EQ(problems(demo.WithManagedStorage({"sqlite", ""}).Validate()),
            (std::vector<std::string>{"database.driver:validation.malformed"}));
  EXPECT_FALSE(demo.WithManagedStorage({"postgres", ""}).Validate());  // the installation's own storage

  Config pharmacy;
  pharmacy.Language = "xx";
  // Index 4 follows from the order of the checks: the language comes first, the three account
  // service fields take 1 to 3, then the storage. The size is asserted first so that indexing
  // cannot run past the end.
  auto got = problems(pharmacy.Validate());
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "language:validation.malformed");
  EXPECT_EQ(got[4], "database.driver:validation.required");
}

// Compares the whole text, so names, order and omissions are all fixed. The demo flag, DSN,
// partner and devices are unset and must be missing, whereas empty account and pharmacy fields and
// the zero completion time are still written.
TEST(Config, WireForm) {
  Config c;
  c.Language = "de";
  c.Database = {"postgres", ""};
  EXPECT_EQ(json::Marshal(c).value(),
            R"({"language":"de","accountService":{"baseUrl":"","instanceId":"","instanceSecret":""},)"
            R"("database":{"driver":"postgres"},"pharmacy":{"street":"","postalCode":"","city":"",)"
            R"("licenseNumber":"","responsiblePharmacist":""},"completedAt":"0001-01-01T00:00:00Z"})");
  State s;
  s.SetupRequired = false;
  EXPECT_EQ(json::Marshal(s).value(), R"({"setupRequired":false})");
}

// A default configuration fails 14 checks: one for the language, three for the account service,
// one for the storage, five for the pharmacy and four for the partner. The DSN is not among them,
// as it is only demanded once the driver is postgres, and neither are the site login and the
// devices, which may stay empty.
TEST(Config, EmptyPharmacySetupListsEveryRequiredFieldInOrder) {
  EXPECT_EQ(problems(Config{}.Validate()), (std::vector<std::string>{
                                               "language:validation.required",
                                               "accountService.baseUrl:validation.required",
                                               "accountService.instanceId:validation.required",
                                               "accountService.instanceSecret:validation.required",
                                               "database.driver:validation.required",
                                               "pharmacy.street:validation.required",
                                               "pharmacy.postalCode:validation.required",
                                               "pharmacy.city:validation.required",
                                               "pharmacy.licenseNumber:validation.required",
                                               "pharmacy.responsiblePharmacist:validation.required",
                                               "partner.apiKey:validation.required",
                                               "partner.interim.host:validation.required",
                                               "partner.interim.email:validation.required",
                                               "partner.interim.password:validation.required",
                                           }));
}

TEST(Config, LanguagesAreComparedExactlyAndDevicesComeLast) {
  Config c = setuptest::pharmacySetup();
  EXPECT_FALSE(c.Validate());
  for (const char* ok : {"de", "en", "ar", "ar-eg", "ar-sy", "fr", "es", "it", "pl", "uk", "cs"}) {
    c.Language = ok;
    EXPECT_FALSE(c.Validate()) << ok;
  }
  for (const char* bad : {"AR-EG", "De", "de-DE", " de"}) {
    c.Language = bad;
    EXPECT_EQ(problems(c.Validate()), (std::vector<std::string>{"language:validation.malformed"})) << bad;
  }
  c.Language = "xx";
  c.Pharmacy.City = " ";  // not trimmed: present
  c.Devices.Scale = "";
  c.Devices.ScaleDialect = "SBI";
  EXPECT_EQ(problems(c.Validate()),
            (std::vector<std::string>{"language:validation.malformed", "devices.scale:validation.required",
                                      "devices.scaleDialect:validation.malformed"}));
}

TEST(Devices, Checks) {
  std::string name200;
  // 100 times two bytes gives exactly the limit of 200. name201 is one byte over; name202 has only
  // 101 characters and fails because bytes are counted.
  for (int i = 0; i < 100; ++i) name200 += "\xc3\xa4";  // "ä", two bytes
  const std::string name201 = name200 + "a";
  const std::string name202 = name200 + "\xc3\xa4";
  struct Case {
    std::string name;
    Devices d;
    std::vector<std::string> want;
  };
  const std::string addr = "/dev/ttyUSB0";
  // The last row breaks every check. The length loop runs first and finds the 201-byte reader,
  // then baud rate 1 is not listed, then dialect and rate stand without a scale, and last "Foo" is
  // no known dialect.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"full scale setting", {"Zebra", addr, "sbi", 9600, true, "Reader"}, {}},
      {"baud 0 means not set", {"", addr, "kcp", 0, false, ""}, {}},
      {"baud 14400", {"", addr, "kcp", 14400, false, ""}, {"devices.scaleBaud:validation.malformed"}},
      {"upper-case dialect", {"", addr, "SBI", 9600, false, ""}, {"devices.scaleDialect:validation.malformed"}},
      {"confirmation without a scale", {"", "", "", 0, true, ""}, {"devices.scale:validation.required"}},
      {"dialect and baud without a scale", {"", "  ", "sbi", 9600, false, ""}, {"devices.scale:validation.required"}},
      {"printer of 200 bytes", {name200, "", "", 0, false, ""}, {}},
      {"printer of 201 bytes", {name201, "", "", 0, false, ""}, {"devices.printer:validation.too_long"}},
      {"printer of 101 two-byte characters", {name202, "", "", 0, false, ""}, {"devices.printer:validation.too_long"}},
      {"200 bytes once trimmed", {"  " + name200 + "\t", "", "", 0, false, ""}, {}},
      {"every check, in order",
       {"", "", "Foo", 1, false, name201},
       {"devices.cardReader:validation.too_long", "devices.scaleBaud:validation.malformed",
        "devices.scale:validation.required", "devices.scaleDialect:validation.malformed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(problems(c.d.Validate()), c.want) << c.name;
}

TEST(Devices, NormalisedTrimsTheFourNames) {
  const Devices d{" Zebra ", "\t/dev/ttyUSB0 ", " sbi", 9600, true, "Reader\n"};
  EXPECT_EQ(d.Normalised(), (Devices{"Zebra", "/dev/ttyUSB0", "sbi", 9600, true, "Reader"}));
  EXPECT_TRUE(Devices{}.IsZero());
  EXPECT_FALSE((Devices{"", "", "", 0, true, ""}).IsZero());
}

TEST(Devices, ConfirmationOnlyForTheStoredScaleSetting) {
  const Devices confirmed{"", "COM3", "sbi", 9600, true, ""};
  Devices unconfirmedSame = confirmed;
  unconfirmedSame.ScaleConfirmed = false;
  Devices otherBaud = confirmed;
  otherBaud.ScaleBaud = 19200;
  Devices otherDialect = confirmed;
  otherDialect.ScaleDialect = "kcp";
  Devices spaced = confirmed;
  spaced.Scale = "  COM3 ";
  struct Case {
    std::string name;
    Devices next, previous;
    bool confirmed;
  };
  // The third row shows that the earlier block's own confirmation is not consulted: an identical
  // setting is enough. In the first row the earlier scale is empty, which withdraws the
  // confirmation.
  const Case cases[] = {
      {"no previous scale", confirmed, Devices{"Zebra", "", "", 0, false, ""}, false},
      {"same setting", confirmed, confirmed, true},
      {"previous unconfirmed but identical", confirmed, unconfirmedSame, true},
      {"baud changed", otherBaud, confirmed, false},
      {"dialect changed", otherDialect, confirmed, false},
      {"spaces are the same scale", spaced, confirmed, true},
      {"next not confirmed", unconfirmedSame, confirmed, false},
  };
  for (const Case& c : cases) {
    const Devices got = c.next.WithConfirmationFrom(c.previous);
    EXPECT_EQ(got.ScaleConfirmed, c.confirmed) << c.name;
    // Putting the flag back makes the rest comparable as a whole. For the spaced row this proves
    // that the result still holds "  COM3 " and not the trimmed name.
    Devices rest = got;
    rest.ScaleConfirmed = c.next.ScaleConfirmed;
    EXPECT_EQ(rest, c.next) << c.name << ": the other members stay as passed";
  }
}

TEST(PharmacyIdentity, StoredBindingAndCompletionCheck) {
  auto id = NewPharmacyIdentity("apo-berlin", "  Stern-Apotheke ");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->Tenant.String(), "apo-berlin");
  EXPECT_EQ(id->Name, "Stern-Apotheke");
  EXPECT_FALSE(CheckPharmacyIdentity(*id));
  // The name is valid throughout, so the tenant alone causes the refusal. Only the start of the
  // message is compared, since the rest is the wrapped error from parsing the tenant.
  for (const char* bad : {"", "demo", "__platform__", "Apo"}) {
    auto refused = NewPharmacyIdentity(bad, "Name");
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Text().starts_with("setup: the bound pharmacy's tenant is invalid: ")) << bad;
  }
  EXPECT_EQ(NewPharmacyIdentity("apo-berlin", " \t").error().Text(), "setup: the bound pharmacy has no name");

  // The demonstration tenant passes here although the text "demo" is refused above. The platform
  // scope, a default-constructed tenant and a blank name do not pass.
  EXPECT_FALSE(CheckPharmacyIdentity({tenant::Demo(), "Demo-Apotheke"})) << "reserved identifiers pass";
  EXPECT_TRUE(CheckPharmacyIdentity({tenant::PlatformScope, "Server"}));
  EXPECT_TRUE(CheckPharmacyIdentity({tenant::ID(), "Name"}));
  EXPECT_TRUE(CheckPharmacyIdentity({tenant::MustParse("apo-berlin"), "  "}));
}

TEST(Partner, RemoveSiteLoginIsNeverWrittenButCounts) {
  Partner p;
  // The flag alone makes both blocks non-zero, so the interim object appears with its three
  // always-written members empty. Without the flag the partner serialises to an empty object.
  p.Interim.RemoveSiteLogin = true;
  EXPECT_FALSE(p.Interim.IsZero());
  EXPECT_FALSE(p.IsZero());
  EXPECT_EQ(json::Marshal(p).value(), R"({"interim":{"host":"","email":"","password":""}})");
  Partner q;
  EXPECT_EQ(json::Marshal(q).value(), "{}");
  // Equality does see the flag, so a removal request differs from an unchanged partner even though
  // both can serialise to the same text, as the last two records show.
  EXPECT_NE(p, q);
  Partner full{"k", {"https://h", "e", "pw", "site", "sitepw"}};
  Partner removing = full;
  removing.Interim.RemoveSiteLogin = true;
  EXPECT_EQ(json::Marshal(full).value(), json::Marshal(removing).value());
}

TEST(Records, SecretsPrintRedacted) {
  Config c = setuptest::pharmacySetup();
  EXPECT_EQ(Sprintf("%v", c), "setup.Config(redacted)");
  EXPECT_EQ(Sprintf("%v", c.Partner), "setup.Partner(redacted)");
  EXPECT_EQ(Sprintf("%v", c.Partner.Interim), "setup.Interim(redacted)");
  std::ostringstream os;
  os << c << " " << c.Partner << " " << c.Partner.Interim;
  EXPECT_EQ(os.str(), "setup.Config(redacted) setup.Partner(redacted) setup.Interim(redacted)");

  WipeSecrets(c);
  // Wiping leaves zero bytes in place rather than an empty string, hence the comparison with 15
  // and 2 of them. A wiped secret that held text is therefore still not empty.
  EXPECT_EQ(c.AccountInstance.InstanceSecret, std::string(15, '\0'));
  EXPECT_EQ(c.Partner.Interim.Password, std::string(2, '\0'));
  EXPECT_EQ(c.Pharmacy.City, "Berlin") << "only secrets are wiped";
}

TEST(InitialSettingsPayload, PartnerPharmacy) {
  // The space before the postal code must survive, while the padded values in found must come out
  // trimmed.
  const Pharmacy block{"Hauptstraße 1", " 10115", "Berlin", "BE-1234", "Dr. Erika Muster"};
  DiscoveredPharmacy found;
  found.Name = "ignored";
  found.OfficialName = "  Stern-Apotheke e.K. ";
  found.Phone = " 030 123 ";
  found.Email = "\tinfo@stern.example";
  found.LogoURL = " https://cdn.example/logo.png ";
  // The padded host with two trailing slashes serves two checks: it is stored unchanged as the
  // interim host, but the API base derived from it is trimmed, loses the trailing slashes and
  // gains "/api/v1".
  const Partner partner{"api-key", {" https://h// ", "apo@example.de", "pw", "site", "sitepw"}};
  auto payload = InitialSettingsPayload("Stern-Apotheke", block, found, partner, false);
  ASSERT_TRUE(payload) << payload.error().Text();
  auto s = settings::Merge(*payload);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Pharmacy.Name, "Stern-Apotheke");
  EXPECT_EQ(s->Pharmacy.ZIP, " 10115") << "the setup's block as given";
  EXPECT_EQ(s->Pharmacy.Street, "Hauptstraße 1");
  EXPECT_EQ(s->Pharmacy.City, "Berlin");
  EXPECT_EQ(s->Pharmacy.LicenseNumber, "BE-1234");
  EXPECT_EQ(s->Pharmacy.OfficialName, "Stern-Apotheke e.K.");
  EXPECT_EQ(s->Pharmacy.Phone, "030 123");
  EXPECT_EQ(s->Pharmacy.Email, "info@stern.example");
  EXPECT_EQ(s->Pharmacy.LogoURL, "https://cdn.example/logo.png");
  EXPECT_EQ(s->Cannabis.ResponsiblePharmacist, "Dr. Erika Muster");
  EXPECT_EQ(s->Zerediva.Source, "partner-api");
  EXPECT_EQ(s->Zerediva.APIBase, "https://h/api/v1");
  EXPECT_EQ(s->Zerediva.PartnerAPIKey, "api-key");
  EXPECT_EQ(s->Interim, (settings::Interim{" https://h// ", "apo@example.de", "pw", "site", "sitepw"}));

  // The blocks and the field that the payload may set go back to their defaults, so whatever still
  // differs was written by mistake.
  settings::Settings rest = *s;
  rest.Pharmacy = settings::Defaults().Pharmacy;
  rest.Cannabis.ResponsiblePharmacist.clear();
  rest.Zerediva = settings::Defaults().Zerediva;
  rest.Interim = {};
  EXPECT_EQ(rest, settings::Defaults()) << "everything else is the defaults";
}

TEST(InitialSettingsPayload, DemonstrationSetsOnlyTheSource) {
  // Full credentials are passed although demo is set: they must be left out, so the API base, the
  // key and the interim login stay empty.
  const Partner partner{"api-key", {"https://h", "apo@example.de", "pw", "", ""}};
  auto payload = InitialSettingsPayload("Demo-Apotheke", OfferedDemo().Pharmacy, {}, partner, true);
  ASSERT_TRUE(payload) << payload.error().Text();
  auto s = settings::Merge(*payload);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Zerediva.Source, "demo");
  EXPECT_EQ(s->Zerediva.APIBase, "");
  EXPECT_EQ(s->Zerediva.PartnerAPIKey, "");
  EXPECT_EQ(s->Interim, settings::Interim{});
  EXPECT_EQ(s->Pharmacy.Name, "Demo-Apotheke");
  EXPECT_EQ(s->Pharmacy.City, "Demostadt");
}

}  // namespace
}  // namespace veltrano::setup
