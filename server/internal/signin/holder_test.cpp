/*
 * Drives the holder with a clock the test moves by hand and a stub session that counts renewals.
 * One test follows a session from adoption through lookups and a rename to expiry, then ends a
 * second one early.
 */
#include "server/internal/signin/holder.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::signin {
namespace {

using namespace std::chrono_literals;

// FreshProfileCredential counts its calls, which shows that the holder asks for a fresh credential
// and not for the stored one.
class StubSession final : public AccountSession {
 public:
  SessionState State() const override {
    SessionState s;
    s.SessionVersion = 7;
    s.Profile.User.displayName = "Anna";
    return s;
  }
  profileauth::Credential ProfileCredential() const override { return {}; }
  veltrano::Result<profileauth::Credential> FreshProfileCredential(const Context&) override {
    ++renewals;
    return profileauth::Credential();
  }
  syncauth::Credential SyncCredential() const override { return {}; }
  int renewals = 0;
};

TEST(Holder, KeepsSessionsUntilTheirTokenExpires) {
  time::Time now = time::Date(2026, 5, 1, 8);
  // The clock captures now by reference, so assigning to now moves the holder's time.
  Holder holder([&] { return now; });
  auto session = std::make_shared<StubSession>();
  Account account;
  account.UserID = "user-1";
  account.PharmacyID = "apotheke";
  holder.Adopt("key-1", account, session, now.Add(1h));

  auto state = holder.Check(Context(), "key-1");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->SessionVersion, 7u);
  EXPECT_TRUE(holder.ApplyDisplayName("key-1", "Anna Maria"));
  // The stub keeps answering "Anna", so the new name can only come from the holder's own entry.
  EXPECT_EQ(holder.Check(Context(), "key-1")->Profile.User.displayName, "Anna Maria");
  EXPECT_EQ(holder.Account("key-1")->DisplayName, "Anna Maria");
  EXPECT_EQ(holder.Account("key-1")->Account.UserID, "user-1");
  ASSERT_TRUE(holder.ProfileCredential(Context(), "key-1").has_value());
  EXPECT_EQ(session->renewals, 1) << "a profile change gets a credential that still verifies";

  auto unknown = holder.Check(Context(), "other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(apperr::HasCode(unknown.error(), "auth.required"));
  EXPECT_TRUE(errors::Is(unknown.error(), kErrSessionNotHeld));
  EXPECT_FALSE(holder.ApplyDisplayName("other", "x"));

  // 8:00 plus one hour is exactly the expiry, the first moment at which the entry no longer
  // counts.
  now = now.Add(1h);
  EXPECT_FALSE(holder.Check(Context(), "key-1").has_value()) << "dropped once the token expired";
  // Must follow the Check above: Len does not drop expired entries itself.
  EXPECT_EQ(holder.Len(), 0u);

  holder.Adopt("key-2", account, session, now.Add(1h));
  holder.End("key-2");
  EXPECT_FALSE(holder.SyncCredential(Context(), "key-2").has_value());
}

}  // namespace
}  // namespace veltrano::signin
