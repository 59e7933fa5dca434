// Helpers shared by the tests of this package: a store whose platform scope starts empty for every test,
// and stored records written as a completed installation holds them.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/serveradmin/credentials.h"
#include "server/internal/servermanagement/binding.h"
#include "server/internal/servermanagement/pool.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/recoverykeyrecord.h"
#include "server/internal/setup/partner.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement::smtest {

// A canonical Argon2id credential text.
inline constexpr std::string_view kCredential =
    "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$quyusfeeuAGbpiw09i+j4VKJ+I/5h3mugd4HghmS/x8";

inline std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}
template <class T>
std::string codeOf(const Result<T>& r) {
  return r ? "" : codeOf(r.error());
}

inline const time::Time kMark = time::Date(2026, 3, 4, 5, 6, 7, 123456700);
// Candidates expire ten minutes after they were created, a whole second.
inline const time::Time kCreated = time::Date(2026, 3, 4, 5, 0, 0);
inline constexpr std::string_view kOrigin = "https://accounts.example";

inline std::string hexOf(char fill, std::size_t n) { return std::string(2 * n, fill); }

inline storedCandidate candidate(std::string_view suffix, time::Time created = kCreated) {
  storedCandidate c;
  c.ExpiresAt = created + kCandidateLifetime;
  c.CreatedAt = created;
  c.ID = "v2." + std::to_string(c.ExpiresAt.Unix()) + "." + std::string(32 - suffix.size(), '0') + std::string(suffix);
  c.Device = {"", "dev-" + std::string(suffix), "inst-1", "Kasse 1", {}, std::nullopt};
  c.Tenant = "apo-berlin";
  c.PharmacyName = "Stern-Apotheke";
  c.UserID = "user-1";
  c.PollHash = pairingHash(kPurposePoll, "poll-secret");
  c.BearerHash = pairingHash(kPurposeBearer, "bearer-token");
  c.SecretHash = pairingHash(kPurposeInstance, std::string(32, '\x07'));
  return c;
}

inline networkpairing::Challenge challenge() {
  return {hexOf('a', 16), codec::Base64URLEncode(std::string(32, '\x01')),
          kCreated + std::chrono::seconds(300) + std::chrono::nanoseconds(120)};
}

inline tenant::ID staging() { return *tenant::ParseStored(kStagingTenant); }

// A completed real installation's configuration.
inline Configuration pharmacyConfiguration() {
  Configuration c;
  c.Language = "de";
  c.Partner = {"api-key", {"https://dash.partner.example", "apo@example.de", "pw", "", ""}};
  c.Discovered.Name = "Stern-Apotheke";
  c.CompletedAt = time::Date(2026, 3, 4, 5, 6, 7);
  return c;
}

// The platform records of this binary's database are shared by its tests: each test starts without any.
class PlatformTest : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clear();
  }

  void clear() {
    for (std::string_view id : {serveradmin::kCredentialID, kManagementID, setup::kRecordID, kPairingPoolID, kBindingID,
                                kPharmacySyncID, kRecoveryKeyID}) {
      remove(tenant::PlatformScope, store::kSettings, std::string(id));
    }
    remove(tenant::PlatformScope, store::kPharmacyLogo, std::string(kLogoID));
    remove(tenant::Demo(), store::kSettings, "settings");
    for (const store::Collection* c : {&store::kOrderCache, &store::kOfficeCache}) {
      for (;;) {
        store::ListQuery q;
        q.Limit = 100;
        auto page = store_->Documents().List(Context(), staging(), *c, q);
        ASSERT_TRUE(page) << page.error().Text();
        if (page->Records.empty()) break;
        for (const auto& r : page->Records) remove(staging(), *c, r.ID);
      }
    }
  }

  void remove(const tenant::ID& scope, const store::Collection& c, const std::string& id) {
    Error err = store_->Documents().Delete(Context(), scope, c, id);
    ASSERT_TRUE(!err || errors::Is(err, store::kErrNotFound)) << err.Text();
  }

  void seedPlatform(std::string_view id, const std::string& payload) {
    Seed(tenant::PlatformScope, store::kSettings, std::string(id), payload);
  }
  void seedCredential() { seedPlatform(serveradmin::kCredentialID, std::string(kCredential)); }
  void seedConfiguration(const Configuration& c) {
    auto text = encodeConfiguration(c);
    ASSERT_TRUE(text) << text.error().Text();
    seedPlatform(kManagementID, *text);
  }
  // A completed installation with the pharmacy's address, whose account service knows Anna of tenant_.
  Configuration seedPairingInstallation(accountservice::accountservicetest::FakeService& accounts) {
    seedCredential();
    Configuration c = pharmacyConfiguration();
    c.Discovered.Street = "Hauptstraße 1";
    c.Discovered.PostalCode = "10115";
    c.Discovered.City = "Berlin";
    seedConfiguration(c);
    auto anna = accountservice::accountservicetest::Anna();
    anna.pharmacyId = tenant_.String();
    accounts.AddAccount(anna);
    return c;
  }
};

// Collaborators of the setup service that a test does not reach.
class noProofs final : public setup::PartnerVerification {
 public:
  Result<setup::DiscoveredPharmacy> Check(const Context&, const setup::Partner&) override {
    return Fail(errors::New("unused"));
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Require(const setup::Partner&) override {
    return Fail(errors::New("unused"));
  }
};

// A completed real installation; bound() adds what the first binding writes.
class BoundTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seedCredential();
    seedConfiguration(pharmacyConfiguration());
  }

  pairingPool boundPool() const {
    pairingPool p;
    p.Bound = true;
    p.Origin = kOrigin;
    p.HighWater = kMark;
    p.Candidates.emplace().push_back(candidate("1"));
    p.Candidates->back().Tenant = tenant_.String();
    p.Candidates->back().Challenge = challenge();
    p.Candidates->back().Consumed = true;
    return p;
  }
  storedBinding record() const {
    return {kBindingSchema, tenant_.String(), "Stern-Apotheke", std::string(kOrigin), "de"};
  }

  template <class T>
  void seedRecord(std::string_view id, const T& value) {
    auto text = encodePairing(value);
    ASSERT_TRUE(text) << text.error().Text();
    seedPlatform(id, *text);
  }
  void bind() {
    seedRecord(kPairingPoolID, boundPool());
    seedRecord(kBindingID, record());
    Seed(tenant_, store::kSettings, "settings", "{}");
  }

  StoreReadRepository repo(std::shared_ptr<store::Store> s = nullptr) const {
    return StoreReadRepository(s ? s : store_);
  }
  BoundInstallation expected() const { return {tenant_, "Stern-Apotheke", std::string(kOrigin), "de", false}; }
};

}  // namespace veltrano::servermanagement::smtest
