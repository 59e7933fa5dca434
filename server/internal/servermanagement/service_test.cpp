#include "server/internal/servermanagement/service.h"

#include <gtest/gtest.h>

#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;
using smtest::noProofs;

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

TEST_F(SetupService, LoginIssuesTokensAndNeverLocksTheAdministratorOut) {
  auto s = make(std::make_shared<noProofs>());
  ASSERT_TRUE(s) << s.error().Text();
  auto sessions = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource());
  ASSERT_TRUE(sessions) << sessions.error().Text();
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "correct horse battery", sessions->get())), "setup.incomplete");

  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "wrong horse battery", sessions->get())),
            "auth.invalid_credentials");
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "correct horse battery", nullptr)), "internal.unavailable");
  // Ended sessions stay tracked until they expire; a full tracker must not refuse the next sign-in.
  std::string first;
  std::string last;
  for (std::int64_t i = 0; i <= serveradmin::kSessionCapacity + 1; ++i) {
    auto token = (*s)->Login(Context(), "admin", "correct horse battery", sessions->get());
    ASSERT_TRUE(token) << "sign-in " << i << ": " << token.error().Text();
    if (i == 0) first = *token;
    if (!last.empty()) (*sessions)->End(last);
    last = *token;
  }
  EXPECT_FALSE((*sessions)->Require(last, false));
  EXPECT_EQ(codeOf((*sessions)->Require(first, false)), "auth.required") << "the overflow ended every older session";
}

TEST_F(SetupService, PasswordChangeEndsEverySessionOnlyOnSuccess) {
  seedCredential();
  seedConfiguration(smtest::pharmacyConfiguration());
  auto s = make(std::make_shared<noProofs>());
  ASSERT_TRUE(s) << s.error().Text();
  auto sessions = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource());
  ASSERT_TRUE(sessions) << sessions.error().Text();
  auto token = (*s)->Login(Context(), "admin", "correct horse battery", sessions->get());
  ASSERT_TRUE(token) << token.error().Text();

  EXPECT_EQ(codeOf((*s)->ChangePassword(Context(), "wrong horse battery", "a much newer secret", sessions->get())),
            "auth.invalid_credentials");
  EXPECT_EQ(codeOf((*s)->ChangePassword(Context(), "correct horse battery", "", sessions->get())), "validation.failed");
  EXPECT_EQ(codeOf((*s)->ChangePassword(Context(), "correct horse battery", "a much newer secret", nullptr)),
            "internal.unavailable");
  EXPECT_FALSE((*sessions)->Require(*token, false)) << "a failed change keeps the sessions";

  EXPECT_FALSE((*s)->ChangePassword(Context(), "correct horse battery", "a much newer secret", sessions->get()));
  EXPECT_TRUE((*sessions)->Require(*token, false));
  EXPECT_EQ(codeOf((*s)->Login(Context(), "admin", "correct horse battery", sessions->get())),
            "auth.invalid_credentials");
  EXPECT_TRUE((*s)->Login(Context(), "admin", "a much newer secret", sessions->get()));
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
