/*
 * Runs SharedSettings against the fixture's store, first as an unbound server and then, after
 * seedConfiguration and bind, as a bound one. Changes go through the service, while the helpers
 * read the management record and the settings document straight from the store, so the tests see
 * what was written and not just what was answered. A last test checks the error mapping without a
 * store.
 */
#include "server/internal/servermanagement/sharedsettings.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;

// Records the scopes it is asked for and answers fixed options or a fault.
class fakeCatalogue final : public DeliveryCatalogue {
 public:
  Result<std::vector<orders::DeliveryOption>> DeliveryOptions(const Context&, const tenant::ID& tenant) override {
    // Recorded before the fault is looked at, so a failing call leaves its scope in the list too.
    asked.push_back(tenant.String());
    if (fault) return Fail(fault);
    return options;
  }
  std::vector<orders::DeliveryOption> options{{"dhl", "DHL"}, {"pickup", "Abholung"}};
  Error fault;
  std::vector<std::string> asked;
};

class SharedSettingsStore : public smtest::BoundTest {
 protected:
  // EXPECT does not stop the helper, so after a failed read it goes on with -1; the other helpers
  // fall back to empty values in the same way.
  std::int64_t managementVersion() {
    auto r = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kManagementID);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Version : -1;
  }
  std::string managementPayload() {
    auto r = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kManagementID);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Payload : "";
  }
  repository::settings::Document document() {
    auto doc = repository::settings::Repository(store_).Load(Context(), tenant_);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? *doc : repository::settings::Document();
  }
  // Reads through the service, so this is the string a client would send back with its change.
  std::string revision(SharedSettings& s) {
    auto read = s.Read(Context());
    EXPECT_TRUE(read) << read.error().Text();
    return read ? read->Revision : "";
  }

  // Without a gate updates take no hold, and without a catalogue the delivery options are empty.
  // All state sits in the store, so several services can work on it in turn.
  SharedSettings shared() const { return SharedSettings(store_, nullptr); }
};

TEST_F(SharedSettingsStore, UnboundUpdatesAccumulateInTheDraft) {
  auto service = shared();
  const std::int64_t v = managementVersion();
  auto read = service.Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  // While unbound the revision reads unbound, management version, 0. Each update writes the
  // management record once, so the middle number goes from v to v + 1 and v + 2 below while the
  // last stays 0.
  EXPECT_EQ(read->Revision, "unbound:" + std::to_string(v) + ":0");
  auto encoded = json::Marshal(*read);
  ASSERT_TRUE(encoded);
  // An absent catalogue has to show as an empty list in the JSON, not as null or a missing member.
  EXPECT_NE(encoded->find(R"("deliveryOptions":[])"), std::string::npos) << *encoded;

  auto first = service.Update(Context(), read->Revision, R"({"cannabis":{"haNumber":"HA-1"}})");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Revision, "unbound:" + std::to_string(v + 1) + ":0");
  auto second = service.Update(Context(), first->Revision, R"({"watermark":{"text":"Muster"}})");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Revision, "unbound:" + std::to_string(v + 2) + ":0");

  // Both patches stand in one draft and nothing else does: the second did not replace the first,
  // and no defaults were written with them.
  EXPECT_NE(managementPayload().find(
                R"("sharedDraft":{"settings":{"cannabis":{"haNumber":"HA-1"},"watermark":{"text":"Muster"}}})"),
            std::string::npos)
      << managementPayload();
  auto resolved = service.Resolved(Context());
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Cannabis.HANumber, "HA-1");
  EXPECT_EQ(resolved->Watermark.Text, "Muster");
  read = service.Read(Context());
  ASSERT_TRUE(read);
  // The view Update built inside its transaction has to match what a later Read answers.
  EXPECT_EQ(read->Settings.text, second->Settings.text);
  EXPECT_NE(read->Settings.text.find(R"("haNumber":"HA-1")"), std::string::npos);
}

TEST_F(SharedSettingsStore, NormalisedValuesAreStoredNormalised) {
  auto service = shared();
  // The blanks around the value are the point: they have to be gone from the draft in the first
  // half and from the document in the second.
  constexpr std::string_view patch = R"({"cannabis":{"shippedOrderCompletion":"  immediate "}})";
  auto unbound = service.Update(Context(), revision(service), patch);
  ASSERT_TRUE(unbound) << unbound.error().Text();
  EXPECT_NE(managementPayload().find(R"({"cannabis":{"shippedOrderCompletion":"immediate"}})"), std::string::npos)
      << managementPayload();

  // Replaces the whole configuration, the draft from the first half included; a draft left in it
  // would make every bound read fail with internal.unavailable.
  seedConfiguration(smtest::pharmacyConfiguration());
  bind();
  const std::string before = revision(service);
  // Once bound, the revision reads pharmacy, management version, document version. The management
  // version is read anew on both sides, so what is pinned here is the document counter, which goes
  // from 1 to 2 with the update.
  EXPECT_EQ(before, tenant_.String() + ":" + std::to_string(managementVersion()) + ":1");
  auto bound = service.Update(Context(), before, patch);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->Revision, tenant_.String() + ":" + std::to_string(managementVersion()) + ":2");
  // Compares the whole document, so a default written beside the submitted member would fail the
  // test.
  EXPECT_EQ(document().JSON(), R"({"cannabis":{"shippedOrderCompletion":"immediate"}})");
}

// Every refusal leaves the draft and the document as they were.
TEST_F(SharedSettingsStore, RefusalsWriteNothing) {
  auto service = shared();
  // Stores a rule that still needs "Beutel". The case below that cuts the options down to "Dose"
  // names no rule itself, so it can be refused only after merging with this draft.
  const std::string rules =
      R"({"cannabis":{"packmittelOptions":["Dose","Beutel"],"packmittelRules":[{"maxGrams":5,"packmittel":"Dose"},{"packmittel":"Beutel"}]}})";
  auto seeded = service.Update(Context(), revision(service), rules);
  ASSERT_TRUE(seeded) << seeded.error().Text();
  const std::string stale = revision(service);
  // Uses up the revision just read, which makes it the stale one for the conflict cases.
  ASSERT_TRUE(service.Update(Context(), stale, R"({"watermark":{"text":"A"}})"));
  const std::string current = revision(service);
  const std::int64_t version = managementVersion();
  const std::string payload = managementPayload();

  struct refusal {
    std::string revision, patch, code;
  };
  // The first three cases fail on the patch alone, the fourth against the stored rules, and the
  // last two carry a valid patch with a revision that does not match; an empty revision counts as
  // stale, not as a wish to skip the check.
  for (const refusal& c : std::vector<refusal>{
           {current, R"({"theme":"dark"})", "request.invalid_parameter"},
           {current, "null", "request.invalid_parameter"},
           {current, R"({"dataRefresh":{"intervalMinutes":2}})", "validation.failed"},
           {current, R"({"cannabis":{"packmittelOptions":["Dose"]}})", "validation.failed"},
           {stale, R"({"watermark":{"text":"B"}})", "resource.conflict"},
           {"", R"({"watermark":{"text":"B"}})", "resource.conflict"},
       }) {
    EXPECT_EQ(codeOf(service.Update(Context(), c.revision, c.patch)), c.code) << c.patch;
    // The version is compared as well as the payload, since rewriting the same content would show
    // only there.
    EXPECT_EQ(managementVersion(), version) << c.patch;
    EXPECT_EQ(managementPayload(), payload) << c.patch;
  }

  seedConfiguration(smtest::pharmacyConfiguration());
  bind();
  const std::string bound = revision(service);
  ASSERT_TRUE(service.Update(Context(), bound, R"({"watermark":{"text":"A"}})"));
  const auto doc = document();
  // The update above has already used this revision, so its second use has to conflict and leave
  // version and text of the document alone.
  EXPECT_EQ(codeOf(service.Update(Context(), bound, R"({"watermark":{"text":"B"}})")), "resource.conflict");
  EXPECT_EQ(document().Version(), doc.Version());
  EXPECT_EQ(document().JSON(), doc.JSON());
}

TEST_F(SharedSettingsStore, BoundRecordWithADraftIsUnavailable) {
  auto service = shared();
  Configuration c = smtest::pharmacyConfiguration();
  c.SharedDraft = SharedDraft{json::RawMessage(R"({"cannabis":{"haNumber":"1"}})"), {}};
  seedConfiguration(c);
  // The same record is readable before binding; bind leaves the draft in place, and that alone
  // turns the next reads into refusals.
  EXPECT_TRUE(service.Read(Context()));
  bind();
  EXPECT_EQ(codeOf(service.Read(Context())), "internal.unavailable");
  EXPECT_EQ(codeOf(service.Resolved(Context())), "internal.unavailable");
}

TEST_F(SharedSettingsStore, DeliveryOptionsComeFromTheCatalogueOfTheScope) {
  auto catalogue = std::make_shared<fakeCatalogue>();
  auto shared = NewSharedSettings(store_, nullptr);
  shared->WithDeliveryCatalogue(catalogue);
  auto read = shared->Read(Context());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->DeliveryOptions, catalogue->options);
  auto updated = shared->Update(Context(), read->Revision, R"({"wawi":{"writeEnabled":true}})");
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->DeliveryOptions, catalogue->options);
  seedConfiguration(smtest::pharmacyConfiguration());
  bind();
  ASSERT_TRUE(shared->Read(Context()));
  // One entry for each call: the unbound Read, the Update and the bound Read. Update takes several
  // snapshots but asks the catalogue once.
  EXPECT_EQ(catalogue->asked, (std::vector<std::string>{"__platform__", "__platform__", tenant_.String()}));

  // The wrapped detail stands for something internal: the code has to reach the caller, the
  // wrapped text must not.
  catalogue->fault = apperr::New("partner.unavailable").Wrap(errors::New("secret detail"));
  auto failed = shared->Read(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(codeOf(failed), "partner.unavailable");
  EXPECT_EQ(failed.error().Text().find("secret detail"), std::string::npos);
}

TEST(SharedSettingsError, MapsTransactionErrors) {
  Error validation = stations::ValidationError("validation.required", "statuses");
  EXPECT_NE(errors::As<stations::ValidationError>(sharedSettingsError(validation)), nullptr);
  stations::RoomError room;
  room.Code = "station.room_offers_no_such_document";
  EXPECT_NE(errors::As<stations::RoomError>(sharedSettingsError(room)), nullptr);
  // The wrapped conflict shows that the mapping looks through the error chain and does not compare
  // just the outermost error.
  EXPECT_EQ(codeOf(sharedSettingsError(errors::Wrap("put", store::kErrVersionConflict))), "resource.conflict");
  EXPECT_EQ(codeOf(sharedSettingsError(store::kErrAlreadyExists)), "resource.conflict");
  // An application error keeps its code, while a plain error with no code is answered as
  // internal.unavailable.
  EXPECT_EQ(codeOf(sharedSettingsError(apperr::New("validation.failed"))), "validation.failed");
  EXPECT_EQ(codeOf(sharedSettingsError(errors::New("disk on fire"))), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::servermanagement
