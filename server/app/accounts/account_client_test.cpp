// One sign-in from the setup record to the account service and back: the composition root's factory,
// the sign-in service, the account-session route and the stand-in service over TLS.
#include "server/app/accounts/account_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/version/version.h"

namespace veltrano::app {
namespace {

// A stored setup record in German with the given account-service block.
setup::Config germanConfig(setup::AccountInstance block) {
  setup::Config c;
  c.Language = "de";
  c.AccountInstance = std::move(block);
  return c;
}

using accountservice::accountservicetest::FakeService;
using namespace std::chrono_literals;

// Serves one setup record from memory: Load hands back a copy of the same record on each call, and
// Demo follows that record's own flag, so both answers agree for the whole test.
class Record final : public signin::SetupRecords {
 public:
  explicit Record(setup::Config c) : c_(std::move(c)) {}
  veltrano::Result<setup::Config> Load(const Context&) override { return c_; }
  veltrano::Result<bool> Demo(const Context&) override { return c_.Demo; }

 private:
  setup::Config c_;
};

// Gives a test its own fake account service. The constructor adds the account, takes the block's
// address and secret from that fake, and builds the factory last, so a client made from block_
// reaches the fake with matching client settings and with diagnostics agreed.
class SignInEndToEnd : public ::testing::Test {
 protected:
  SignInEndToEnd() {
    service_.AddAccount(accountservice::accountservicetest::Anna());
    block_ = {service_.BaseURL(), "instance-1", service_.SecretText()};
    accountservice::Config base = service_.ClientConfig();
    factory_ = newAccountClientFactory(base, systemHostname, diagnostics_);
  }
  // The hostname and version the service saw on its latest directory request.
  accountwire::Request lastDirectoryRequest() {
    accountwire::Request seen;
    // A later match overwrites an earlier one, so the last directory request in the list wins.
    // Without one, the result stays default-constructed and its host name and version are empty.
    for (const auto& r : service_.Requests()) {
      if (r.path == accountservice::kRouteDirectory) {
        EXPECT_FALSE(json::Unmarshal(r.body, seen));
      }
    }
    return seen;
  }

  FakeService service_;
  config::Lookup diagnostics_ = [](const std::string& key) -> std::optional<std::string> {
    if (key == "VELTRANO_ACCOUNT_DIAGNOSTICS") return "1";
    return std::nullopt;
  };
  setup::AccountInstance block_;
  signin::ClientFactory factory_;
};

// Signs in through the complete chain and then asks for the directory, because
// lastDirectoryRequest reads the host name and version from that kind of request and not from the
// sign-in.
TEST_F(SignInEndToEnd, SignInOpensTheAccountSession) {
  auto service = signin::New(std::make_shared<Record>(germanConfig(block_)), factory_);
  auto r = service->SignIn(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Demo);
  EXPECT_EQ(r->Account.UserID, "u-anna");
  EXPECT_EQ(r->State.SessionVersion, 7u);
  EXPECT_EQ(r->State.Profile.User.displayName, "Anna");
  EXPECT_EQ(r->State.Profile.Pharmacy.Name, "Apotheke am Markt");
  EXPECT_FALSE(r->State.Hostname.empty());
  ASSERT_NE(r->Session, nullptr);
  EXPECT_FALSE(r->Session->ProfileCredential().IsZero());
  EXPECT_FALSE(r->Session->SyncCredential().IsZero());
  EXPECT_EQ(*r->Scope(), tenant::MustParse("apo-1"));
  // With diagnostics agreed, the request carried this machine's host name and the build's version.
  ASSERT_TRUE(service->Directory(Context::Background(), tenant::MustParse("apo-1"), "u-anna"));
  const accountwire::Request roster = lastDirectoryRequest();
  EXPECT_EQ(roster.hostname, *systemHostname());
  EXPECT_EQ(roster.version, version::Current().Version);

  // A wrong password keeps its own code through the sign-in service, whereas an unusable
  // configuration surfaces as "internal.error" in the test of refused blocks below.
  auto wrong = service->SignIn(Context::Background(), {"anna@apo.example", "nope", ""});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(apperr::HasCode(wrong.error(), "auth.invalid_credentials"));
}

// Takes the client straight from the factory, without a setup record or the sign-in service, and
// uses the one client both bound to a pharmacy and unbound.
TEST_F(SignInEndToEnd, WorkstationSignInsAndCandidates) {
  auto client = factory_(block_);
  ASSERT_TRUE(client) << client.error().Text();
  auto bound = signin::NewBound(*client, tenant::MustParse("apo-1"));
  ASSERT_TRUE(bound);
  // The pharmacy is fixed when the bound sign-in is made, so the PIN call passes just the user id
  // and the PIN.
  auto pin = (*bound)->SignInWithPIN(Context::Background(), "u-anna", "1234");
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->Account.PharmacyID, "apo-1");
  auto password = (*bound)->SignIn(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_TRUE(password) << password.error().Text();

  // The candidate check gets the unbound client and no pharmacy. Which pharmacy the account
  // belongs to is part of the answer.
  auto candidate = signin::VerifyCandidate(Context::Background(), *client, "anna@apo.example", "pw-anna", "");
  ASSERT_TRUE(candidate) << candidate.error().Text();
  EXPECT_EQ(candidate->Pharmacy, tenant::MustParse("apo-1"));
  EXPECT_EQ(candidate->PharmacyName, "Apotheke am Markt");
}

// Follows the number of opened sessions: 1 after the sign-in, 2 once the aged credential is
// renewed, and still 2 when the fresh one is asked for again.
TEST_F(SignInEndToEnd, ExpiredProfileCredentialIsRenewed) {
  service_.SetTokenAge(20min);
  auto service = signin::New(std::make_shared<Record>(germanConfig(block_)), factory_);
  auto r = service->SignIn(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(service_.SessionsOpened(), 1);

  // The age must go back to zero before the renewal. Otherwise the renewed credential would be as
  // old as the first, and the last call could not show that a valid one is kept.
  service_.SetTokenAge(0min);
  auto fresh = r->Session->FreshProfileCredential(Context::Background());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(service_.SessionsOpened(), 2);
  auto again = r->Session->FreshProfileCredential(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(service_.SessionsOpened(), 2) << "a valid credential is kept";
}

TEST_F(SignInEndToEnd, UnusableBlocksAreRefusedWithTheClientsError) {
  // Each refused block differs from the working one in a single field, so the error can be put
  // down to that field. Here it is the secret, which is refused while the client is being made.
  auto c = factory_({block_.BaseURL, block_.InstanceID, "c2hvcnQ"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), accountservice::kErrSecretForm));
  // The address is refused by the factory call itself, before a request is sent.
  c = factory_({"http://127.0.0.1:1", block_.InstanceID, block_.InstanceSecret});
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), accountservice::kErrUnusableConfiguration));

  // With the instance id empty, the refusal passes through the sign-in service: the caller sees
  // the general code, while the client's error stays in the chain for errors::Is to find.
  auto service =
      signin::New(std::make_shared<Record>(germanConfig({block_.BaseURL, "", block_.InstanceSecret})), factory_);
  auto r = service->SignIn(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(apperr::HasCode(r.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(r.error(), accountservice::kErrUnusableConfiguration));

  // A build that names no service keys cannot make a client from the block alone.
  if (accountservice::BuiltinKeys().value_or(accountservice::KeySet{{"x", ""}}).empty()) {
    // The fallback set in the condition is not empty, so a failure to read the built-in keys skips
    // this check. It runs when the keys were read and there are none.
    auto plain = accountClientFactory()(block_);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(errors::Is(plain.error(), accountservice::kErrUnusableConfiguration));
  }
}

TEST_F(SignInEndToEnd, ReportsTheVersionOnlyWithDiagnosticsAndAUsableHostNameAskedOnce) {
  struct Case {
    std::optional<std::string> diagnostics;
    std::string hostname;
    std::string wantVersion;
    std::string wantHostname;
  };
  const std::string v = version::Current().Version;
  // A value of spaces and tabs counts as no agreement, while " x " agrees although it is not "1".
  // The host name " apo-server\n" is trimmed to "apo-server", but the tab inside "apo\tserver"
  // makes it unusable, so an empty name is sent and the version still goes out.
  const Case cases[] = {
      {std::nullopt, "apo-server", "", "apo-server"}, {"", "apo-server", "", "apo-server"},
      {" \t ", "apo-server", "", "apo-server"},       {" x ", "apo-server", v, "apo-server"},
      {"1", " apo-server\n", v, "apo-server"},        {"1", "apo\tserver", v, ""},
  };
  for (const Case& c : cases) {
    int asked = 0;
    auto hostname = [&]() -> Result<std::string> {
      ++asked;
      return c.hostname;
    };
    auto env = [&](const std::string& key) -> std::optional<std::string> {
      return key == "VELTRANO_ACCOUNT_DIAGNOSTICS" ? c.diagnostics : std::nullopt;
    };
    auto factory = newAccountClientFactory(service_.ClientConfig(), hostname, env);
    // Two clients from one factory show that the host name is remembered: asked must still be 1
    // after both.
    for (int call = 0; call < 2; ++call) {
      auto client = factory(block_);
      ASSERT_TRUE(client) << client.error().Text();
      EXPECT_EQ((*client)->Hostname(), c.wantHostname) << c.hostname;
      // The fake is shared by all cases, so this client has to send its own directory request
      // before the latest one is read. Otherwise the check would see the request of the previous
      // client.
      ASSERT_TRUE((*client)->Directory(Context::Background(), {"apo-1", "u-anna"}));
      const accountwire::Request seen = lastDirectoryRequest();
      EXPECT_EQ(seen.version, c.wantVersion) << (c.diagnostics ? *c.diagnostics : "(unset)");
      EXPECT_EQ(seen.hostname, c.wantHostname) << c.hostname;
    }
    EXPECT_EQ(asked, 1) << "the host name is asked once, when the factory is made";
  }
}

}  // namespace
}  // namespace veltrano::app
