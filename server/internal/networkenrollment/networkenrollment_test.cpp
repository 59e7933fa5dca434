/*
 * Drives enrollment against the repository test store with a fake account service behind the
 * factory. The fixture issues challenges through its own registry, builds matching requests, and
 * lets a test change the sign-in answer or make the commit step fail. The tests then look at the
 * returned error and at the stored documents, because the central rule is which writes remain: a
 * wrong code leaves its counted attempt, while a later failure leaves no device, claim or
 * credential. Further tests cover ended contexts, damaged records, two racing services and
 * redacted output.
 */
#include "server/internal/networkenrollment/networkenrollment.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::networkenrollment {
namespace {

// The account service as one device sees it: SignIn answers the chosen account or refusal.
class fakeAccounts final : public Accounts {
 public:
  // Redeem uses nothing but SignIn, so the remaining operations have fixed answers.
  Error ChangePassword(const Context&, const signin::PasswordChange&) override { return Error(); }
  Result<accountwire::User> ChangeProfile(const Context&, const profileauth::Credential&, std::string_view) override {
    return Fail(errors::New("unused"));
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context&, const tenant::ID&,
                                                               std::string_view) override {
    return std::vector<accountwire::DirectoryAccount>{};
  }
  Result<signin::Result> Probe(const Context&, const setup::AccountInstance&, const signin::Credentials&) override {
    return Fail(errors::New("unused"));
  }
  Result<signin::Identity> Reauthenticate(const Context&, const signin::Reauthentication&) override {
    return Fail(errors::New("unused"));
  }
  Result<signin::Result> SignIn(const Context&, const signin::Credentials& c) override {
    // The password alone decides; the other credentials are ignored.
    if (c.Password != "richtig") return Fail(kErrWrongPassword);
    return result;
  }

  // One shared error object, so a test can check that Redeem passes the refusal through unchanged.
  inline static const Error kErrWrongPassword = errors::New("auth.invalid_credentials");
  // Tests alter this between calls to give the next sign-in another pharmacy or the demonstration
  // flag.
  signin::Result result;
};

class Enrollment : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base class may have skipped or failed, and a return from its SetUp does not stop this
    // one, so the store must not be touched in that case.
    if (IsSkipped() || HasFatalFailure()) return;
    hookTenant_ = tenant_;
    accounts_->result.Account.UserID = "user-1";
    accounts_->result.Account.PharmacyID = tenant_.String();
    auto s = Service::New(
        store_, [this] { return clock_->Now(); }, rand::SystemSource(),
        [this](const tenant::ID&, const networkpairing::Device&,
               std::string secret) -> Result<std::shared_ptr<Accounts>> {
          // Counts calls, so a test can show that refused input did not get as far as the factory.
          ++factoryCalls_;
          given_ = secret;
          return accounts_;
        },
        [this](const Context&, store::Store&, const tenant::ID& t, const std::string& user,
               const networkpairing::Device&) -> Error {
          // Runs inside the transaction of every redemption that gets this far, so tests using
          // another tenant or user must first change the two expected values.
          EXPECT_EQ(t, hookTenant_);
          EXPECT_EQ(user, hookUser_);
          return commitFails_ ? errors::New("hook refused") : Error();
        });
    ASSERT_TRUE(s);
    service_ = *s;
    // Works on the same store and clock as the service, so challenges issued here are the ones the
    // service redeems.
    auto r = networkpairing::Registry::New(
        store_, [this] { return clock_->Now(); }, rand::SystemSource());
    ASSERT_TRUE(r);
    registry_ = *r;
  }

  Request request(const networkpairing::Challenge& c, std::string device = "kasse-1", std::string instance = "inst-1") {
    Request req;
    req.ChallengeID = c.ID;
    req.Code = c.Code;
    // 31 fixed bytes and the last character of the device name make 32, so kasse-1 and kasse-2 get
    // different tokens.
    req.Bearer = codec::Base64URLEncode(std::string(31, 'b') + device.back());
    req.Device = {"", device, instance, "Kasse 1", {}, std::nullopt};
    req.Secret = std::string(32, '\x09');
    req.User = {"apo@example.de", "richtig", ""};
    return req;
  }
  networkpairing::Challenge issued() {
    auto c = registry_->Issue(Context(), tenant_);
    EXPECT_TRUE(c) << c.error().Text();
    // A function with a return value cannot use ASSERT, so a failed issue is recorded and an empty
    // challenge returned.
    return c ? *c : networkpairing::Challenge{};
  }
  bool exists(const std::string& id) {
    // A failed read counts as absent here, whatever its cause.
    return static_cast<bool>(store_->Documents().Get(Context(), tenant_, store::kNetworkPairing, id));
  }
  std::string payload(const std::string& id) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kNetworkPairing, id);
    return rec ? rec->Payload : "";
  }

  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 4, 5, 6, 7));
  std::shared_ptr<fakeAccounts> accounts_ = std::make_shared<fakeAccounts>();
  std::shared_ptr<Service> service_;
  std::shared_ptr<networkpairing::Registry> registry_;
  int factoryCalls_ = 0;
  std::string given_;
  bool commitFails_ = false;
  tenant::ID hookTenant_;
  std::string hookUser_ = "user-1";
};

TEST_F(Enrollment, RedeemsWithClaimAndCredentialInOneTransaction) {
  const networkpairing::Challenge c = issued();
  Request req = request(c);

  req.User.Password = "falsch";
  EXPECT_EQ(service_->Redeem(Context(), tenant_, req).error(), fakeAccounts::kErrWrongPassword);
  // The sign-in fails before the transaction opens, so the stored challenge still shows no
  // attempt.
  EXPECT_NE(payload("challenge:" + c.ID).find("\"attempts\":0"), std::string::npos) << "a wrong password costs nothing";
  req.User.Password = "richtig";

  Request wrongCode = req;
  // Well-formed text of the right length but the wrong value, so it is refused as a wrong code and
  // not as bad input.
  wrongCode.Code = codec::Base64URLEncode(std::string(32, '\x01'));
  EXPECT_EQ(service_->Redeem(Context(), tenant_, wrongCode).error(), networkpairing::kErrPairingDenied);
  // Redeem returned an error, yet the count went up: the refusal was set aside and the transaction
  // committed.
  EXPECT_NE(payload("challenge:" + c.ID).find("\"attempts\":1"), std::string::npos) << "the wrong code is committed";

  // The account now belongs to another pharmacy, and below it carries the wrong demonstration
  // flag. Both are denied after sign-in and before the registry is asked.
  accounts_->result.Account.PharmacyID = "apo-andere";
  EXPECT_EQ(service_->Redeem(Context(), tenant_, req).error(), networkpairing::kErrPairingDenied);
  accounts_->result.Account.PharmacyID = tenant_.String();
  accounts_->result.Demo = true;
  EXPECT_EQ(service_->Redeem(Context(), tenant_, req).error(), networkpairing::kErrPairingDenied);
  accounts_->result.Demo = false;

  // The commit step runs after the device, the claim and the credential were written, so its
  // failure shows that they are rolled back together.
  commitFails_ = true;
  EXPECT_EQ(service_->Redeem(Context(), tenant_, req).error(), kErrCredentialsUnavailable);
  for (std::string_view id : {"device:kasse-1", "instance:inst-1"}) EXPECT_FALSE(exists(std::string(id))) << id;
  commitFails_ = false;

  // The same challenge still works after the failures above: one wrong code did not use it up, and
  // the rolled-back run did not consume it.
  auto device = service_->Redeem(Context(), tenant_, req);
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(device->EnrollmentGeneration, c.ID);
  EXPECT_EQ(given_, req.Secret);
  EXPECT_NE(static_cast<const void*>(given_.data()), static_cast<const void*>(req.Secret.data()));
  EXPECT_EQ(payload("instance:inst-1"), R"({"schema":1,"deviceId":"kasse-1","instanceId":"inst-1"})");
  EXPECT_NE(payload("credential:kasse-1:" + c.ID).find(codec::Base64URLEncode(req.Secret)), std::string::npos);

  // The same request once more finds its own claim and an equal secret, and gets the same device
  // back.
  auto again = service_->Redeem(Context(), tenant_, req);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *device);
  Request otherSecret = req;
  // Same size, other bytes: the stored secret differs, so the repeat is refused instead of
  // overwriting it.
  otherSecret.Secret = std::string(32, '\x0a');
  EXPECT_EQ(service_->Redeem(Context(), tenant_, otherSecret).error(), kErrCredentialsUnavailable);

  auto accounts = service_->AccountsFor(Context(), tenant_, *device);
  ASSERT_TRUE(accounts) << accounts.error().Text();
  EXPECT_EQ(given_, req.Secret) << "the stored secret reaches the factory";
}

TEST_F(Enrollment, TheDemonstrationFlagMustMatchTheDemonstrationTenant) {
  const tenant::ID demo = tenant::Demo();
  auto onDemo = registry_->Issue(Context(), demo);
  ASSERT_TRUE(onDemo) << onDemo.error().Text();
  // The demonstration tenant is shared by every run: this run's workstation has names of its own.
  Request req = request(*onDemo, "demo-" + tenant_.String(), "inst-" + tenant_.String());

  // An ordinary account result naming "demo", without the demonstration flag.
  accounts_->result.Account.PharmacyID = "demo";
  // The tenant matches, so it is the missing flag that leads to the refusal.
  EXPECT_EQ(service_->Redeem(Context(), demo, req).error(), networkpairing::kErrPairingDenied);
  EXPECT_FALSE(store_->Documents().Get(Context(), demo, store::kNetworkPairing, "device:" + req.Device.ID));

  accounts_->result = signin::DemoResult();
  // The opposite case, with the flag set and an ordinary tenant.
  EXPECT_EQ(service_->Redeem(Context(), tenant_, request(issued())).error(), networkpairing::kErrPairingDenied)
      << "a demonstration result for another tenant";
  EXPECT_FALSE(exists("device:kasse-1"));

  // The commit hook checks tenant and user, so its expected values must change before this
  // redemption.
  hookTenant_ = demo;
  hookUser_ = accounts_->result.Account.UserID;
  auto device = service_->Redeem(Context(), demo, req);
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(device->EnrollmentGeneration, onDemo->ID);
  EXPECT_EQ(RequireUnclaimedInstance(Context(), store_.get(), demo, req.Device.InstanceID),
            networkpairing::kErrPairingDenied);
}

TEST_F(Enrollment, BadInputReachesNeitherFactoryNorAccountService) {
  const networkpairing::Challenge c = issued();
  // One byte less and one more than the required 32.
  for (std::size_t n : {31u, 33u}) {
    Request req = request(c);
    req.Secret.assign(n, '\x09');
    EXPECT_EQ(service_->Redeem(Context(), tenant_, req).error(), networkpairing::kErrInvalidInput) << n;
  }
  // The platform scope and an empty tenant id are both no pharmacy, so they are refused before
  // anything else happens.
  EXPECT_EQ(service_->Redeem(Context(), tenant::PlatformScope, request(c)).error(), networkpairing::kErrInvalidInput);
  EXPECT_EQ(service_->Redeem(Context(), tenant::ID(), request(c)).error(), networkpairing::kErrInvalidInput);
  EXPECT_EQ(factoryCalls_, 0);
  // Clock and factory are missing; a service cannot be made without either.
  EXPECT_EQ(Service::New(store_, nullptr, rand::SystemSource(), nullptr).error(), kErrCredentialsUnavailable);
}

TEST_F(Enrollment, AnEndedContextKeepsTheMarkerAndItsClass) {
  auto device = service_->Redeem(Context(), tenant_, request(issued()));
  ASSERT_TRUE(device) << device.error().Text();
  // The successful enrollment has already called the factory, so the check at the end compares
  // with this count and not with zero.
  const int calls = factoryCalls_;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The challenge is issued with a live context; just the redemption gets the cancelled one.
  auto redeemed = service_->Redeem(ctx, tenant_, request(issued(), "kasse-2", "inst-2"));
  ASSERT_FALSE(redeemed);
  // The text is the marker's alone, while errors::Is still finds the cancellation among the
  // causes. Callers can tell the class without the message giving details away.
  EXPECT_EQ(redeemed.error().Text(), networkpairing::kErrInvalidInput.Text());
  EXPECT_TRUE(errors::Is(redeemed.error(), networkpairing::kErrInvalidInput));
  EXPECT_TRUE(errors::Is(redeemed.error(), kCanceled));
  auto accounts = service_->AccountsFor(ctx, tenant_, *device);
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().Text(), kErrCredentialsUnavailable.Text());
  EXPECT_TRUE(errors::Is(accounts.error(), kCanceled));
  EXPECT_EQ(factoryCalls_, calls);
}

TEST_F(Enrollment, AccountsForRefusesAnythingButTheCurrentRecord) {
  const networkpairing::Challenge c = issued();
  auto device = service_->Redeem(Context(), tenant_, request(c));
  ASSERT_TRUE(device) << device.error().Text();
  // Each change touches one field of an otherwise valid device. The revoked one is refused before
  // the registry is read, the others by the lookup or by the comparison with the current record.
  for (auto change : std::vector<std::function<void(networkpairing::Device&)>>{
           [](auto& d) { d.EnrollmentGeneration = std::string(32, 'f'); }, [](auto& d) { d.Name = "Kasse 2"; },
           [](auto& d) { d.InstanceID = "inst-2"; }, [](auto& d) { d.PairedAt = d.PairedAt + std::chrono::seconds(1); },
           [](auto& d) { d.RevokedAt = d.PairedAt; }, [](auto& d) { d.ID = "kasse-2"; }}) {
    networkpairing::Device other = *device;
    change(other);
    EXPECT_EQ(service_->AccountsFor(Context(), tenant_, other).error(), kErrCredentialsUnavailable) << other.Name;
  }

  const std::string id = "credential:kasse-1:" + c.ID;
  const std::string good = payload(id);
  const std::string secretText = codec::Base64URLEncode(std::string(32, '\x09'));
  auto replace = [&](std::string from, std::string to) {
    std::string p = good;
    // The searched text must occur in the good payload: if find misses, replace throws and the
    // test fails instead of trying an unchanged record.
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  // In order: padding makes 44 characters; a last character differing in the two unused bits; 31
  // bytes, which encode to 42 characters; an unknown field; a second value after the object; a
  // payload beyond 4,096 bytes. For the second case, the final byte 0x09 ends in 1001, followed by
  // two zero bits: 100100 is "k", and "l" is 100101.
  for (const std::string& bad :
       {replace(secretText, secretText + "="), replace(secretText, secretText.substr(0, 42) + "l"),
        replace(secretText, codec::Base64URLEncode(std::string(31, '\x09'))),
        replace("\"schema\":1", "\"schema\":1,\"extra\":1"), good + " {}",
        replace("\"schema\":1", "\"schema\":1,\"pad\":\"" + std::string(4096, 'x') + "\"")}) {
    Seed(tenant_, store::kNetworkPairing, id, bad);
    EXPECT_EQ(service_->AccountsFor(Context(), tenant_, *device).error().Text(), kErrCredentialsUnavailable.Text())
        << bad.substr(0, 200);
  }
  // With the good payload back, access works again, so the refusals above came from the content of
  // the record alone.
  Seed(tenant_, store::kNetworkPairing, id, good);
  EXPECT_TRUE(service_->AccountsFor(Context(), tenant_, *device));
}

TEST_F(Enrollment, ClaimedInstancesStayClaimed) {
  EXPECT_FALSE(RequireUnclaimedInstance(Context(), store_.get(), tenant_, "inst-1"));
  auto device = service_->Redeem(Context(), tenant_, request(issued()));
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(RequireUnclaimedInstance(Context(), store_.get(), tenant_, "inst-1"), networkpairing::kErrPairingDenied);
  ASSERT_FALSE(registry_->Revoke(Context(), tenant_, device->ID));
  // Revoking the device does not release the instance, because the claim record remains.
  EXPECT_EQ(RequireUnclaimedInstance(Context(), store_.get(), tenant_, "inst-1"), networkpairing::kErrPairingDenied);
  EXPECT_EQ(RequireUnclaimedInstance(Context(), store_.get(), tenant::PlatformScope, "inst-1"),
            kErrCredentialsUnavailable);

  // Another device with the claimed instance enrolls nothing.
  EXPECT_EQ(service_->Redeem(Context(), tenant_, request(issued(), "kasse-2")).error().Text(),
            kErrCredentialsUnavailable.Text());
  // The registry had accepted the second device inside the transaction; the refused claim took
  // that write back as well.
  EXPECT_FALSE(exists("device:kasse-2"));
}

TEST_F(Enrollment, RacingWorkstationsWithOneInstanceEnrollOne) {
  // A second service over a store handle of its own, so the two are kept apart by the database and
  // not by shared memory. It has no commit step, which is optional.
  auto other = Service::New(
      OpenApp(), [this] { return clock_->Now(); }, rand::SystemSource(),
      [this](const tenant::ID&, const networkpairing::Device&, std::string) -> Result<std::shared_ptr<Accounts>> {
        return accounts_;
      });
  ASSERT_TRUE(other);
  // Different devices and challenges but the same default instance id, so the claim is the one
  // record they compete for.
  const Request first = request(issued(), "kasse-1"), second = request(issued(), "kasse-2");
  // Each thread writes its own slot, and the slots are read after both joins, so no lock is
  // needed.
  Result<networkpairing::Device> got[2] = {Fail(kErrCredentialsUnavailable), Fail(kErrCredentialsUnavailable)};
  std::thread a([&] { got[0] = service_->Redeem(Context(), tenant_, first); });
  std::thread b([&] { got[1] = (*other)->Redeem(Context(), tenant_, second); });
  a.join();
  b.join();
  // Exactly one may succeed: both or neither fails the test.
  ASSERT_NE(static_cast<bool>(got[0]), static_cast<bool>(got[1]));
  const Request& loser = got[0] ? second : first;
  EXPECT_EQ((got[0] ? got[1] : got[0]).error(), kErrCredentialsUnavailable);
  // The loser must leave no device, no token and no credential, or its workstation would be half
  // enrolled.
  EXPECT_FALSE(exists("device:" + loser.Device.ID));
  EXPECT_FALSE(
      exists("token:" + networkpairing::SecretHash(networkpairing::SecretPurpose::kDeviceToken, loser.Bearer)));
  EXPECT_FALSE(exists("credential:" + loser.Device.ID + ":" + loser.ChallengeID));
}

TEST(Request, EveryRenderingIsRedacted) {
  Request req;
  // Each value contains the word "secret", so the single search at the end catches any of them in
  // the log output.
  req.Code = "code-secret";
  req.Bearer = "bearer-secret";
  req.Secret = "instance-secret";
  req.User = {"apo@example.de", "password-secret", "otp-secret"};
  std::ostringstream os, printed, logged;
  os << req;
  PrintTo(req, &printed);
  // Covers the direct methods, the stream operator, the test printer and four format verbs, since
  // each may take its own way to render a struct.
  for (const std::string& text : {req.String(), req.GoString(), os.str(), printed.str(), Sprintf("%v", req),
                                  Sprintf("%s", req), Sprintf("%+v", req), Sprintf("%#v", req)}) {
    EXPECT_EQ(text, "networkenrollment.Request(redacted)");
  }
  log::Logger logger(std::make_shared<log::TextHandler>(logged));
  // Structured logging is checked on its own because the request is passed as a value and rendered
  // by the handler.
  logger.Info("enrollment", log::Any("request", req));
  EXPECT_NE(logged.str().find("request=networkenrollment.Request(redacted)"), std::string::npos) << logged.str();
  EXPECT_EQ(logged.str().find("secret"), std::string::npos) << logged.str();
}

}  // namespace
}  // namespace veltrano::networkenrollment
