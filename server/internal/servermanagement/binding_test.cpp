/*
 * Checks how LoadBound and LoadData read the binding of an installation out of its stored records.
 * The fixture seeds credential, configuration, pool, binding record and settings; a test then
 * changes or removes some of them and reads through a StoreReadRepository. Both calls return an
 * installation with a flag that tells whether it is bound, and a disagreement between the records
 * has to end in an error code instead of a partly filled result.
 */
#include "server/internal/servermanagement/binding.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::servermanagement {
namespace {

using smtest::candidate;
using smtest::codeOf;
using smtest::kMark;
using smtest::kOrigin;

using Loaded = std::pair<BoundInstallation, bool>;

class Binding : public smtest::BoundTest {
 protected:
  // A null argument selects the fixture's store, so the test of a repository without a store
  // constructs StoreReadRepository(nullptr) directly.
  StoreReadRepository repo(std::shared_ptr<store::Store> s = nullptr) const {
    return StoreReadRepository(s ? s : store_);
  }
};

TEST_F(Binding, UnboundInstallationRetrievesUnderTheStagingScope) {
  auto bound = repo().LoadBound(Context());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(*bound, (Loaded{BoundInstallation{}, false}));
  auto data = repo().LoadData(Context());
  ASSERT_TRUE(data) << data.error().Text();
  // Unlike LoadBound, which gives an empty installation while unbound, LoadData still names the
  // staging scope, pharmacy and language; the origin stays empty and the flag false.
  EXPECT_EQ(*data, (Loaded{{smtest::staging(), "Stern-Apotheke", "", "de", false}, false}));
}

TEST_F(Binding, BoundInstallationNamesItsPharmacy) {
  bind();
  auto text = encodePairing(record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"Schema":1,"Tenant":")" + tenant_.String() +
                       R"(","Name":"Stern-Apotheke","AccountOrigin":"https://accounts.example","Language":"de"})");
  EXPECT_EQ(repo().LoadBound(Context()).value_or(Loaded{}), (Loaded{expected(), true}));
  EXPECT_EQ(repo().LoadData(Context()).value_or(Loaded{}), (Loaded{expected(), true}));
}

TEST_F(Binding, EveryDisagreementReadsAsUnavailable) {
  const std::string canonical = encodePairing(record()).value_or("");
  // Swaps the first occurrence of a piece of the canonical text, for example "de" for "de-AT". The
  // piece must occur in it: otherwise find gives npos and replace throws std::out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = canonical;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"5: demo candidate on a real server",
       [&] {
         pairingPool p = boundPool();
         p.Candidates->back().Tenant = "demo";
         seedRecord(kPairingPoolID, p);
       }},
      {"7: pool bound without a record",
       [&] { remove(tenant::PlatformScope, store::kSettings, std::string(kBindingID)); }},
      {"8: consumed candidate without a record",
       [&] {
         remove(tenant::PlatformScope, store::kSettings, std::string(kBindingID));
         pairingPool p = boundPool();
         // With the flag still set this would repeat case 7; once it is cleared, the consumed
         // candidate is the only trace of a binding left in the pool.
         p.Bound = false;
         seedRecord(kPairingPoolID, p);
       }},
      {"10: member added", [&] { seedPlatform(kBindingID, replaced(R"(,"Language")", R"(,"Extra":1,"Language")")); }},
      {"10: member missing", [&] { seedPlatform(kBindingID, replaced(R"(,"Language":"de")", "")); }},
      {"10: language unsupported", [&] { seedPlatform(kBindingID, replaced(R"("de")", R"("de-AT")")); }},
      {"11: pool not bound",
       [&] {
         pairingPool p = boundPool();
         p.Bound = false;
         // Flag and candidate are both reset, so the pool agrees with itself and only the binding
         // record contradicts it.
         p.Candidates->back().Consumed = false;
         seedRecord(kPairingPoolID, p);
       }},
      {"11: no pool", [&] { remove(tenant::PlatformScope, store::kSettings, std::string(kPairingPoolID)); }},
      {"12: another origin",
       [&] {
         storedBinding b = record();
         // Port 443 is the https default, so this names the same origin in other text; it is
         // refused all the same.
         b.AccountOrigin = "https://accounts.example:443";
         seedRecord(kBindingID, b);
       }},
      {"13: the demonstration tenant",
       [&] {
         storedBinding b = record();
         b.Tenant = "demo";
         seedRecord(kBindingID, b);
       }},
      {"14: no settings document", [&] { remove(tenant_, store::kSettings, "settings"); }},
      {"15: settings that do not merge", [&] { Seed(tenant_, store::kSettings, "settings", "[]"); }},
  };
  for (const auto& [name, change] : cases) {
    // Each case starts from a freshly seeded and bound installation, so no earlier change can
    // cause a later refusal.
    clear();
    seedCredential();
    seedConfiguration(smtest::pharmacyConfiguration());
    bind();
    change();
    auto bound = repo().LoadBound(Context());
    EXPECT_EQ(codeOf(bound), "internal.unavailable") << name;
    EXPECT_EQ(codeOf(repo().LoadData(Context())), "internal.unavailable") << name;
  }
}

TEST_F(Binding, MembersReorderedAreRefusedToo) {
  bind();
  // The values are the bound ones and the JSON is valid; only Tenant standing before Schema
  // differs from the canonical text.
  seedPlatform(kBindingID, R"({"Tenant":")" + tenant_.String() +
                               R"(","Schema":1,"Name":"Stern-Apotheke","AccountOrigin":"https://accounts.example",)"
                               R"("Language":"de"})");
  EXPECT_EQ(codeOf(repo().LoadBound(Context())), "internal.unavailable");
}

TEST_F(Binding, StoreFaultsAndCancellationLeaveOnlyTheirClass) {
  bind();
  const Error fault = errors::New("store: connection reset");
  auto failing = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Get" && call.id == "settings") a.fail = fault;
    return a;
  });
  auto bound = repo(failing).LoadBound(Context());
  EXPECT_EQ(codeOf(bound), "internal.unavailable");
  // A plain store fault must not be reachable through the returned error, whereas a cancellation
  // below stays recognisable as kCanceled.
  EXPECT_FALSE(errors::Is(bound.error(), fault));

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  bound = repo().LoadBound(ctx);
  EXPECT_EQ(codeOf(bound), "internal.unavailable");
  EXPECT_TRUE(errors::Is(bound.error(), kCanceled)) << bound.error().Text();

  auto guarded = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Get" && call.id == kBindingID) a.fail = store::kErrExclusiveRuntimeUnavailable;
    return a;
  });
  EXPECT_EQ(codeOf(repo(guarded).LoadBound(Context())), "database.restart_required");
  EXPECT_EQ(codeOf(StoreReadRepository(nullptr).LoadBound(Context())), "internal.unavailable");
}

TEST_F(Binding, FreshInstallationIsIncomplete) {
  clear();
  // An emptied store is an error here, not an unbound installation with a false flag.
  EXPECT_EQ(codeOf(repo().LoadBound(Context())), "setup.incomplete");
  EXPECT_EQ(codeOf(repo().LoadData(Context())), "setup.incomplete");
}

}  // namespace
}  // namespace veltrano::servermanagement
