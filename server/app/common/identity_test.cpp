/*
 * Exercises how a server learns which pharmacy it belongs to and for which one its background
 * cycles run. In-memory fakes stand in for the two stores, and a test changes a fake's public
 * fields between calls to act out a store that changes while the server runs. The first test takes
 * one native source through unbound, bound, rebound and failing states, so its steps depend on
 * their order. The others cover the source that reads the setup record and the choice between a
 * configured pharmacy and a bound one.
 */
#include "server/app/common/identity.h"

#include <gtest/gtest.h>

#include "server/app/cycles/periodic_cycle.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

const tenant::ID kA = tenant::MustParse("apotheke-nord");
const tenant::ID kB = tenant::MustParse("apotheke-sued");

// Answers from its fields as they are at the moment of the call: err wins over binding, and with
// neither set the flag in the pair is false, which stands for a readable store without a binding.
class FakeBound final : public servermanagement::ReadRepository {
 public:
  std::optional<servermanagement::BoundInstallation> binding;
  Error err;
  int reads = 0;
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    ++reads;
    if (err) return Fail(err);
    if (!binding) return std::pair{servermanagement::BoundInstallation{}, false};
    return std::pair{*binding, true};
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    return LoadBound(ctx);
  }
};

// With no record, Required is true and Load fails with the code setup.incomplete. A test sets
// record to reach the finished state, since Complete stores nothing.
class FakeSetup final : public setup::Repository {
 public:
  std::optional<setup::Config> record;
  Result<bool> Required(const Context&) override { return !record; }
  Result<setup::Config> Load(const Context&) override {
    if (!record) return Fail(apperr::New("setup.incomplete"));
    return *record;
  }
  Error Complete(const Context&, const setup::Config&) override { return Error(); }
  Result<bool> Demo(const Context&) override { return record && record->Demo; }
};

servermanagement::BoundInstallation binding(const tenant::ID& t, std::string name = "Löwen-Apotheke") {
  return {t, std::move(name), "https://accounts.example", "de", false};
}

TEST(InstallationIdentity, NativeServerPinsItsFirstBinding) {
  auto bound = std::make_shared<FakeBound>();
  installationIdentitySource source(true, nullptr, bound, nullptr);
  // Having no binding yet is a healthy state for a native server: setup is required, the language
  // is empty and the store still answers.
  EXPECT_TRUE(source.Required(Context()).value());
  EXPECT_EQ(source.language(Context()), "");
  EXPECT_TRUE(source.healthyUnbound(Context()));
  // The native flag makes the configured kA insufficient: without a binding there is no pharmacy
  // to run for.
  installationPharmacies pharmacies{kA, true, nullptr};
  EXPECT_EQ(pharmacies.current(Context()).error().Text(), "app: native server has no approved pharmacy binding");

  bound->binding = binding(kA);
  // This load is the first to see a binding and fixes it for the life of source; the later loads
  // are measured against it.
  auto found = source.load(Context());
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Tenant, kA);
  EXPECT_EQ((*found)->ReservedInstanceID, "");
  EXPECT_FALSE(source.Required(Context()).value());
  EXPECT_EQ(source.language(Context()), "de");
  EXPECT_FALSE(source.healthyUnbound(Context()));

  // Rebound without a restart: no part of the running server switches pharmacy.
  for (auto change : std::vector<servermanagement::BoundInstallation>{
           binding(kB),
           binding(kA, "Neu"),
           {kA, "Löwen-Apotheke", "https://other", "de", false},
           {kA, "Löwen-Apotheke", "https://accounts.example", "en", false},
           {kA, "Löwen-Apotheke", "https://accounts.example", "de", true}}) {
    // Each entry differs from the pinned binding in exactly one field: tenant, name, account
    // address, language or the last flag. A field left out of the comparison would let its entry
    // through.
    bound->binding = change;
    auto changed = source.load(Context());
    ASSERT_FALSE(changed);
    EXPECT_TRUE(apperr::HasCode(changed.error(), "internal.unavailable"));
  }
  // A refused load does not replace the pin, so the first binding is accepted again.
  bound->binding = binding(kA);
  EXPECT_TRUE(source.load(Context()));

  // An incomplete setup counts as no identity, even after a binding was pinned, while another
  // store error is passed on with its own text.
  bound->err = apperr::New("setup.incomplete");
  EXPECT_FALSE(source.load(Context()).value().has_value());
  bound->err = errors::New("store down");
  EXPECT_EQ(source.load(Context()).error().Text(), "store down");
  // With no repository to ask, the source does not claim to be healthy and unbound.
  EXPECT_FALSE(installationIdentitySource(true, nullptr, nullptr, nullptr).healthyUnbound(Context()));
  EXPECT_TRUE(apperr::HasCode(loadIdentity(nullptr, Context()).error(), "internal.unavailable"));
}

TEST(InstallationIdentity, OtherInstallationsReadTheSetupRecord) {
  auto legacy = std::make_shared<FakeSetup>();
  installationIdentitySource source(false, legacy, nullptr, nullptr);
  EXPECT_TRUE(source.Required(Context()).value());
  // Stays false although setup is still required: an unfinished setup record is not the native
  // unbound state.
  EXPECT_FALSE(source.healthyUnbound(Context()));
  setup::Config cfg;
  cfg.Identity = {kA, "Löwen-Apotheke"};
  cfg.AccountInstance = {"https://accounts.example", "inst-1", "secret"};
  cfg.Language = "de";
  cfg.Demo = true;
  legacy->record = cfg;
  auto found = source.load(Context());
  ASSERT_TRUE(found && found->has_value());
  // The third AccountInstance value is not among the fields of the identity compared here.
  EXPECT_EQ(**found, (installationIdentity{kA, "Löwen-Apotheke", "https://accounts.example", "inst-1", "de", true}));
  // With no setup repository the load succeeds and holds no identity.
  EXPECT_FALSE(installationIdentitySource(false, nullptr, nullptr, nullptr).load(Context()).value().has_value());
}

TEST(InstallationPharmacies, TheOnePharmacyTheCyclesRunFor) {
  const std::string none = "app: the background cycles need the pharmacy they run for (VELTRANO_PHARMACY)";
  EXPECT_EQ(installationPharmacies{}.current(Context()).error().Text(), none);
  EXPECT_EQ(currentPharmacy(nullptr, Context()).error().Text(), none);
  // The one sentinel the cycles look for.
  EXPECT_TRUE(errors::Is(installationPharmacies{}.current(Context()).error(), kErrNoCyclePharmacy));
  // A configured pharmacy is enough when the server is not native and there is no lookup for a
  // binding.
  EXPECT_EQ((installationPharmacies{kA, false, nullptr}).current(Context()).value(), kA);
  // Builds a binding lookup with a fixed answer; nullopt plays a store that can be read but holds
  // no binding.
  auto boundTo = [](std::optional<tenant::ID> t) {
    return [t](const Context&) -> Result<std::optional<tenant::ID>> { return t; };
  };
  EXPECT_EQ((installationPharmacies{tenant::ID(), false, boundTo(kB)}).current(Context()).value(), kB);
  EXPECT_EQ((installationPharmacies{kB, false, boundTo(kB)}).Pharmacies(Context()).value(),
            std::vector<tenant::ID>{kB});
  // The configured and the bound pharmacy disagree, so neither is used, and the message must name
  // the setting involved.
  auto mismatch = installationPharmacies{kA, false, boundTo(kB)}.current(Context());
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Text().find("VELTRANO_PHARMACY"), std::string::npos);
  EXPECT_EQ((installationPharmacies{kA, false, boundTo(std::nullopt)}).current(Context()).value(), kA);
  // Only the native flag differs from the check before, and it turns the fallback to the
  // configured kA into an error.
  EXPECT_EQ((installationPharmacies{kA, true, boundTo(std::nullopt)}).current(Context()).error().Text(),
            "app: native server has no approved pharmacy binding");
  // A failing lookup must not fall back to kA, because the binding that could not be read may name
  // another pharmacy.
  auto failing = [](const Context&) -> Result<std::optional<tenant::ID>> { return Fail(errors::New("no store")); };
  EXPECT_EQ((installationPharmacies{kA, false, failing}).current(Context()).error().Text(), "no store");
}

}  // namespace
}  // namespace veltrano::app
