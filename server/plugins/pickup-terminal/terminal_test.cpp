/*
 * Checks the terminal plug-in from its declaration down to stored documents. The declaration and
 * status tests work without a stored document, comparing the collections' backup and retention
 * rules, the built routes and the job name with literal expectations. The tests on the Stored
 * fixture share its context, tenant, host and terminal, and write a settings document first,
 * because both loading settings and labelling an order depend on it.
 */
#include "server/plugins/pickup-terminal/terminal.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/rand.h"
#include "server/internal/store/retention/retention.h"
#include "server/internal/store/sqlbackup/rules.h"
#include "server/plugins/pickup-terminal/pluginfixture_test.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using namespace std::chrono_literals;

// The expectations are spelled out here instead of being taken from the declaration, so changing a
// data class, a backup reason, a retention bound or a route there fails until this table is
// changed too.
TEST(Declaration, CollectionsWithTheirDecisionsAndTheLabelDocument) {
  const auto& p = Declaration();
  EXPECT_EQ(p->ID, "pickup-terminal");
  EXPECT_FALSE(p->Requires.has_value());
  struct Case {
    std::string name;
    store::DataClass data;
    bool carried;
    std::string why;
    time::Duration maxAge;
    int maxEntries;
  };
  // The last two columns are the age and entry bounds. Events and codes are kept by age, 365 * 24h
  // = 8760 hours, with 0 entries expected, while status is the reverse: an age of 0s and 1 entry.
  const std::vector<Case> cases = {
      {"settings", store::DataClass::Encrypted, true,
       "the administrator's configuration of the terminal exists nowhere else", 0s, 0},
      {"events", store::DataClass::Encrypted, true,
       "the terminal's file is deleted once read, so the log exists nowhere else", 365 * 24h, 0},
      {"codes", store::DataClass::Encrypted, true,
       "the code is on a box in the terminal and leads its events to the order", 365 * 24h, 0},
      {"claims", store::DataClass::Plain, true, "a restored log keeps its events, so their next claim must follow them",
       0s, 0},
      {"status", store::DataClass::Plain, false, "the next pass writes it again", 0s, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::Collection collection = p->Collection(c.name);
    EXPECT_EQ(collection.String(), "plugin.pickup-terminal." + c.name);
    EXPECT_EQ(collection.DataClass(), c.data);
    // The rule is looked up by the full name, for example "plugin.pickup-terminal.events", so this
    // also covers that the declared decision reaches the backup rules. The assertion must precede
    // the dereferences, since reading an empty optional is undefined.
    auto rule = store::sqlbackup::ruleFor(collection.String());
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->carry, c.carried);
    EXPECT_EQ(rule->why, c.why);
    auto bound = store::retention::BoundOf(collection);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->MaxAge, c.maxAge);
    EXPECT_EQ(bound->MaxEntries, c.maxEntries);
  }
  // An assertion rather than an expectation, because the next line indexes the first document.
  ASSERT_EQ(p->Documents.size(), 1u);
  const plugin::Document& doc = p->Documents[0].Document;
  EXPECT_EQ(doc.Key, "terminal-label");
  EXPECT_EQ(doc.Caption, "Etikett Abholautomat");
  EXPECT_EQ(doc.Channels, std::vector<std::string>{"pickup"});
  // The host is built from null pointers and empty services, which is enough because the routes
  // are only built and their patterns read; no request is served.
  auto routes = p->Administration(plugin::NewHost(nullptr, p, nullptr, plugin::Services{}));
  ASSERT_TRUE(routes.has_value());
  std::vector<std::string> patterns;
  for (const plugin::Route& r : *routes) patterns.push_back(r.Pattern());
  // The vectors are compared element by element, so the order of the routes counts as well as
  // their prefix: administration lies under server-management, the workstation routes below do
  // not.
  EXPECT_EQ(patterns, (std::vector<std::string>{"GET /api/v1/server-management/plugins/pickup-terminal/settings",
                                                "PUT /api/v1/server-management/plugins/pickup-terminal/settings"}));
  auto desktop = p->Routes(plugin::NewHost(nullptr, p, nullptr, plugin::Services{}));
  ASSERT_TRUE(desktop.has_value());
  patterns.clear();
  for (const plugin::Route& r : *desktop) patterns.push_back(r.Pattern());
  EXPECT_EQ(patterns, (std::vector<std::string>{"GET /api/v1/plugins/pickup-terminal/log",
                                                "POST /api/v1/plugins/pickup-terminal/log/{id}/retry",
                                                "POST /api/v1/plugins/pickup-terminal/log/{id}/resend"}));
  auto jobs = p->Jobs(plugin::NewHost(nullptr, p, nullptr, plugin::Services{}));
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].Name, "read-event-file");
}

// The whole text is compared, which pins the field order and the UTC time format, and shows that
// an empty optional drops its key instead of writing null.
TEST(PassStatus, LeavesTheLastFileOutWhenNone) {
  EXPECT_EQ(*json::Marshal(PassStatus{time::Date(2026, 3, 5, 8, 0, 0), "ok", std::nullopt}),
            R"({"checkedAt":"2026-03-05T08:00:00Z","result":"ok"})");
}

class Stored : public testing::PluginStoreTest {};

// The payload is written as raw JSON rather than through saveSettings, so that it holds just two
// keys, as a partial document would.
TEST_F(Stored, SettingsDecodeOverTheDefaults) {
  ASSERT_TRUE(host_.Documents()
                  .Put(ctx_, tenant_, terminal_.settings,
                       store::PutRequest{.ID = "settings",
                                         .Payload = R"({"folder":"/srv/pickup","out":{"sendMail":true}})",
                                         .Indexes = {},
                                         .ExpectedVersion = 0})
                  .has_value());
  auto loaded = terminal_.loadSettings(ctx_, tenant_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  // Expected version 0 demanded a new document, and its first write yields version 1.
  EXPECT_EQ(loaded->first, 1);
  // Starting from a default Settings makes the comparison cover each field the payload leaves out,
  // including those beside sendMail within the nested out object.
  Settings want;
  want.Folder = "/srv/pickup";
  want.Out.SendMail = true;
  EXPECT_EQ(loaded->second, want);
}

// The label is made through the declared document and not through terminal_, so the function that
// builds a terminal from the given host is exercised too.
TEST_F(Stored, TheDeclaredDocumentLabelsThePharmacyOfTheContext) {
  Settings s;
  s.CustomerNumber = "12345";
  s.CustomerName = "Apotheke";
  ASSERT_TRUE(terminal_.saveSettings(ctx_, tenant_, 0, s).has_value());
  const plugin::Document& doc = Declaration()->Documents[0].Document;
  auto label =
      doc.Label(ctx_, plugin::DocumentOrder{.Number = "1001", .Value = 0.125, .ValueKnown = true, .PZNs = {}}, host_);
  ASSERT_TRUE(label.has_value()) << label.error().Text();
  // The value 0.125 is 12.5 cents, exactly representable in binary, so it is a true tie. The
  // printed text shows 0,12, whereas the code payload rounds half away from zero to 13; the empty
  // <> before it is the missing PZN list.
  EXPECT_EQ(label->Fields[2].Value, "0,12 EUR");
  EXPECT_TRUE(label->Code.ends_with("<><13><PTDMC>>")) << label->Code;
  // Another pharmacy has no customer entry.
  auto other = doc.Label(plugin::WithPharmacy(Context(), FreshTenant()),
                         plugin::DocumentOrder{.Number = "1001", .Value = 1, .ValueKnown = true, .PZNs = {}}, host_);
  // Both calls use the same host, so a label here would mean that the first pharmacy's settings
  // were used for the second.
  ASSERT_FALSE(other.has_value());
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
