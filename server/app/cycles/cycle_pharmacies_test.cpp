/*
 * Checks pharmacy resolution and gated retrieval against an in-memory server whose bound flag can
 * change in the middle of a fetch. The fixture's identity and its current-pharmacy resolver both
 * depend on that flag, so flipping it moves the following attempt from staging to the bound
 * pharmacy. The recorded fetches show which pharmacy each attempt was run for.
 */
#include "server/app/cycles/cycle_pharmacies.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::app {
namespace {

const tenant::ID kP = tenant::MustParse("apotheke-west");
const tenant::ID kQ = tenant::MustParse("apotheke-ost");
const Error kInterrupted = errors::New("partner connection changed");

// Serves as both repository and gate for the identity, so one flag decides what the lookups
// answer.
struct fakeServer final : servermanagement::ReadRepository, servermanagement::DataGate {
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    servermanagement::BoundInstallation b;
    if (bound) b.Tenant = kP;
    return std::make_pair(b, bound);
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    auto b = LoadBound(ctx);
    // Unbound, the record names staging but the flag in the pair stays false, so dataPharmacies
    // does not ask for the current pharmacy.
    if (!bound) b->first.Tenant = *tenant::ParseStored(servermanagement::kStagingTenant);
    return b;
  }
  Result<std::function<void()>> Acquire(const Context&) override {
    return std::function<void()>([] {});
  }
  Result<std::function<void()>> Read(const Context&) override {
    return std::function<void()>([] {});
  }
  // Runs fn again after an interruption, as a connection change does.
  Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) override {
    Error err = fn(ctx);
    // There is one rerun at most; a second interruption would be returned to the caller.
    if (errors::Is(err, kInterrupted)) err = fn(ctx);
    return err;
  }
  bool bound = false;
};

struct cyclePharmacies : ::testing::Test {
  // Declared before identity, whose initializer uses it.
  std::shared_ptr<fakeServer> server = std::make_shared<fakeServer>();
  installationIdentitySource identity{true, nullptr, server, server};
  // The resolver reads the flag when called, so a binding made during a test takes effect at the
  // next lookup.
  installationPharmacies pharmacies{tenant::ID(), true, [this](const Context&) -> Result<std::optional<tenant::ID>> {
                                      if (!server->bound) return std::optional<tenant::ID>();
                                      return std::optional<tenant::ID>(kP);
                                    }};
  std::vector<tenant::ID> fetched;
};

TEST_F(cyclePharmacies, AStagingRetrievalInterruptedByTheBindingGoesOnForTheBoundPharmacy) {
  const tenant::ID staging = *tenant::ParseStored(servermanagement::kStagingTenant);
  EXPECT_EQ(dataPharmacies(Context(), &identity, &pharmacies).value(), std::vector<tenant::ID>{staging});
  Error err = retrieveData(Context(), &identity, &pharmacies, staging, [&](const Context&, const tenant::ID& t) {
    fetched.push_back(t);
    if (fetched.size() > 1) return Error{};
    // Binding inside the first fetch makes the second attempt list kP instead of staging. It is
    // accepted because the attempt is a retry and staging was requested.
    server->bound = true;
    return kInterrupted;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(fetched, (std::vector<tenant::ID>{staging, kP}));
}

TEST_F(cyclePharmacies, AnotherPharmacyIsAConflictWithoutFetching) {
  server->bound = true;
  auto fetch = [&](const Context&, const tenant::ID& t) {
    fetched.push_back(t);
    return Error{};
  };
  // kP is listed but kQ was asked for, and this is a first attempt, so the callback returns the
  // conflict without touching fetched.
  EXPECT_TRUE(apperr::HasCode(retrieveData(Context(), &identity, &pharmacies, kQ, fetch), "resource.conflict"));
  EXPECT_TRUE(fetched.empty());
  EXPECT_FALSE(retrieveData(Context(), &identity, &pharmacies, kP, fetch));
  EXPECT_EQ(fetched, std::vector<tenant::ID>{kP});

  // The identity is native but has no gate, so retrieval stops before the pharmacy is resolved.
  installationIdentitySource gateless{true, nullptr, server, nullptr};
  EXPECT_TRUE(apperr::HasCode(retrieveData(Context(), &gateless, &pharmacies, kP, fetch), "internal.unavailable"));
}

}  // namespace
}  // namespace veltrano::app
