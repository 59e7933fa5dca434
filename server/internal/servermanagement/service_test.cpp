#include "server/internal/servermanagement/service.h"

#include <gtest/gtest.h>

#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;

class noProofs final : public setup::PartnerVerification {
 public:
  Result<setup::DiscoveredPharmacy> Check(const Context&, const setup::Partner&) override {
    return Fail(errors::New("unused"));
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Require(const setup::Partner&) override {
    return Fail(errors::New("unused"));
  }
};

class SetupService : public smtest::PlatformTest {
 protected:
  Result<std::shared_ptr<Service>> make(std::shared_ptr<setup::PartnerVerification> proof) {
    return New(
        store_, rand::SystemSource(), [] { return smtest::kMark; }, std::move(proof));
  }
};

TEST_F(SetupService, AnswersTheThreeQuestionsOnTheStore) {
  auto s = make(std::make_shared<noProofs>());
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->clients());
  EXPECT_EQ((*s)->Required(Context()).value_or(false), true);
  EXPECT_EQ(codeOf((*s)->Load(Context())), "setup.incomplete");
  EXPECT_EQ(codeOf((*s)->Authenticate(Context(), "admin", "correct horse battery")), "setup.incomplete");

  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  EXPECT_EQ((*s)->Required(Context()).value_or(true), false);
  EXPECT_EQ((*s)->Load(Context()).value_or(Configuration{}), smtest::pharmacyConfiguration());
  EXPECT_FALSE((*s)->Authenticate(Context(), "admin", "correct horse battery"));
  EXPECT_EQ(codeOf((*s)->Authenticate(Context(), "Admin", "correct horse battery")), "auth.invalid_credentials");
  EXPECT_EQ(codeOf((*s)->Authenticate(Context(), "admin", "wrong horse battery")), "auth.invalid_credentials");
}

TEST_F(SetupService, EveryPartIsRequired) {
  EXPECT_EQ(codeOf(make(nullptr)), "internal.unavailable") << "without a partner verification";
  EXPECT_EQ(codeOf(New(
                nullptr, rand::SystemSource(), [] { return smtest::kMark; }, std::make_shared<noProofs>())),
            "internal.unavailable");
  EXPECT_EQ(codeOf(New(
                store_, nullptr, [] { return smtest::kMark; }, std::make_shared<noProofs>())),
            "internal.unavailable");
  EXPECT_EQ(codeOf(New(store_, rand::SystemSource(), nullptr, std::make_shared<noProofs>())), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::servermanagement
