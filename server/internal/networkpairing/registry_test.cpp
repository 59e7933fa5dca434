/*
 * Drives the pairing registry through issue, redeem, authenticate, revoke, replace and list, and
 * checks both its answers and the records it leaves in the store. The fixture hands each registry
 * a clock the test can set and an entropy source that counts upward, so ids and expiry times can
 * be predicted. Most tests issue a challenge, redeem it with a binding and a bearer token, then
 * change one input and look for the exact error. Records are read back or seeded directly where
 * the registry's answer alone would not show what was written. A wrapper around the store supplies
 * failing reads and an endless page walk. Two tests need no store: they cover the secret digests
 * and the client version rules.
 */
#include "server/internal/networkpairing/registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/topics.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/networkpairing/clientversion.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/store/store.h"

namespace veltrano::networkpairing {
namespace {

// Builds a well-formed secret from 32 bytes, 31 times fill and then last, so tests get distinct
// valid secrets by varying two bytes.
std::string secretOf(char fill, char last) { return codec::Base64URLEncode(std::string(31, fill) + last); }

// The expected digests are literals, because a changed label or purpose word would otherwise go
// unnoticed while digests already stored stopped matching. The same 32 zero bytes give different
// digests under the two purposes, so a challenge code cannot pass for a device token.
TEST(Secrets, DigestsAndCanonicalForm) {
  const std::string zeros = codec::Base64URLEncode(std::string(32, '\0'));
  EXPECT_EQ(SecretHash(SecretPurpose::kDeviceToken, zeros),
            "60b598fe53fbe084bdda4d6add1d9e5810663b3b60924764f2581d91b5676ec5");
  EXPECT_EQ(SecretHash(SecretPurpose::kChallengeCode, zeros),
            "5310a19466228da9067ba1757788af84742670cf8883b3f5522c3ce6ee491b79");
  // 43 characters carry 258 bits for 256 bits of data, so the last two bits must be zero. A final
  // byte of 1 leaves 0001 followed by 00, which is 4, the letter E.
  const std::string one = std::string(42, 'A') + "E";
  EXPECT_EQ(one, secretOf('\0', '\1'));
  EXPECT_EQ(SecretHash(SecretPurpose::kDeviceToken, one).size(), 64u);
  // In order: B has value 1 and so sets a spare bit, then one character too few, one too many, a
  // padding sign, a character of the standard alphabet instead of the URL one, and nothing at all.
  for (const std::string& bad : {std::string(42, 'A') + "B", std::string(42, 'A'), std::string(44, 'A'),
                                 zeros.substr(0, 42) + "=", zeros.substr(0, 42) + "+", std::string()}) {
    EXPECT_EQ(SecretHash(SecretPurpose::kDeviceToken, bad), "") << bad;
  }
  const std::string h = std::string(64, 'a');
  EXPECT_TRUE(SameHash(h, h));
  EXPECT_FALSE(SameHash(h, std::string(63, 'a') + "b"));
  // Equal texts are still refused when they are not 64 bytes long. This matters for the empty
  // digest that a malformed secret yields: two of those must not count as a match.
  EXPECT_FALSE(SameHash(h + "a", h + "a"));
  EXPECT_FALSE(SameHash("", ""));
}

TEST(ClientVersion, NormalisedAndCompared) {
  struct Case {
    std::string a, b;
    bool wellFormed, same;
  };
  // A malformed version does not even equal itself, so two clients without a usable version are
  // not taken for the same one. The length limit lies between 64 and 65 characters; a leading
  // dash, a space and non-ASCII bytes are refused.
  for (const Case& c : std::vector<Case>{{"1.4.2", "1.4.2", true, true},
                                         {"v1.4.2+build-7", "v1.4.2+build-7", true, true},
                                         {"1.4.2", "1.4.3", true, false},
                                         {"", "", false, false},
                                         {"-1.4", "-1.4", false, false},
                                         {std::string(65, '1'), std::string(65, '1'), false, false},
                                         {std::string(64, '1'), std::string(64, '1'), true, true},
                                         {"1.4 2", "1.4 2", false, false},
                                         {"1.4\xc3\xa4", "1.4\xc3\xa4", false, false}}) {
    EXPECT_EQ(SameVersion(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(NormalizeClientVersion(c.a), c.wellFormed ? c.a : std::string()) << c.a;
  }
  EXPECT_EQ(ClientVersionFrom(WithClientVersion(Context(), "1.4.2")), "1.4.2");
  // One trailing newline makes the whole version unusable; it is not trimmed off. The caller then
  // sees the same empty text as for a context that has no version.
  EXPECT_EQ(ClientVersionFrom(WithClientVersion(Context(), "1.4.2\n")), "");
  EXPECT_EQ(ClientVersionFrom(Context()), "");
}

// Counts up from a seed; can be told to fail.
class countingSource final : public rand::Source {
 public:
  // Successive reads continue the count, so two challenges get different bytes; after 255 the
  // counter wraps to 0. The lock is needed because registries opened by one fixture share this
  // source, while each registry has a mutex of its own.
  Error Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu);
    if (fail) return errors::New("entropy: unexpected EOF");
    for (auto& b : buf) b = static_cast<std::uint8_t>(next++);
    return Error();
  }
  std::mutex mu;
  bool fail = false;
  std::uint8_t next = 1;
};

// The real store with a page walk that loops or reads that fail with a text of their own.
class faultyStore final : public store::Store, public store::Documents {
 public:
  explicit faultyStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  // The wrapper is its own document collection, so each read and list the registry makes passes
  // through the overrides below.
  store::Documents& Documents() override { return *this; }
  store::Journal& Journal() override { return inner_->Journal(); }
  Error InTx(const Context& ctx, const store::TxFunc& fn) override {
    // The callback receives this wrapper instead of the inner store, so reads made inside a
    // transaction meet the injected failure too.
    return inner_->InTx(ctx, [&](store::Store&) { return fn(*this); });
  }
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  // Leaves the inner store open, since the fixture goes on using it.
  Error Close() override { return Error(); }

  Result<store::Record> Get(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                            std::string_view id) override {
    // Wraps a denial in store text that also names the record id. The registry has to recognise
    // the denial through the wrapping and still drop the text, and an id that contains a digest
    // would show up in a leaked message.
    if (failReads) return Fail(errors::Errorf("%w: pq: row %s", kErrPairingDenied, std::string(id).c_str()));
    return inner_->Documents().Get(ctx, t, c, id);
  }
  Result<std::map<std::string, store::Record>> GetMany(const Context& ctx, const tenant::ID& t,
                                                       const store::Collection& c,
                                                       const std::vector<std::string>& ids) override {
    return inner_->Documents().GetMany(ctx, t, c, ids);
  }
  Result<store::Record> Put(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                            const store::PutRequest& req) override {
    return inner_->Documents().Put(ctx, t, c, req);
  }
  Error Delete(const Context& ctx, const tenant::ID& t, const store::Collection& c, std::string_view id) override {
    return inner_->Documents().Delete(ctx, t, c, id);
  }
  Result<store::Page> List(const Context&, const tenant::ID&, const store::Collection&,
                           const store::ListQuery& q) override {
    if (failReads) return Fail(errors::Errorf("pq: page after %s", q.After.c_str()));
    store::Page page;
    // An empty page with an unchanging cursor: a walk that only follows cursors would never end.
    page.NextCursor = "loop";
    return page;
  }
  Result<std::vector<store::Record>> FindByIndex(const Context& ctx, const tenant::ID& t, const store::Collection& c,
                                                 std::string_view field, std::string_view value) override {
    return inner_->Documents().FindByIndex(ctx, t, c, field, value);
  }

  bool failReads = false;

 private:
  std::shared_ptr<store::Store> inner_;
};

class RegistryTest : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ = open(store_);
  }

  std::shared_ptr<Registry> open(std::shared_ptr<store::Store> s) {
    // The clock is read at each call, so moving it affects registries that are already open. The
    // lambda holds the fixture's address, so the registry must not be used after the fixture is
    // gone.
    auto r = Registry::New(
        std::move(s), [this] { return clock_->Now(); }, entropy_);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }

  // Only the id, instance id and name are filled in, as these are what Redeem reads from a
  // binding.
  static Device binding(std::string id = "kasse-1", std::string name = "Kasse 1") {
    return {"", std::move(id), "inst-1", std::move(name), {}, std::nullopt};
  }
  Challenge issued() {
    auto c = registry_->Issue(Context(), tenant_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : Challenge{};
  }
  Result<Device> redeem(const Challenge& c, std::string_view code, const Device& b, std::string_view token) {
    return registry_->Redeem(Context(), tenant_, c.ID, code, b, token);
  }
  // Runs a complete pairing with a new challenge. It goes through registry_, so a test that
  // replaces that member also redirects this helper.
  Device paired(const Device& b, const std::string& token) {
    const Challenge c = issued();
    auto d = redeem(c, c.Code, b, token);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : Device{};
  }
  // Reads the count from the stored payload, since no registry method returns it. The number is
  // parsed up to the first non-digit, so "attempts":4} gives 4; a missing record or field gives
  // -1, which no expected count equals.
  std::int64_t attempts(const Challenge& c) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kNetworkPairing, "challenge:" + c.ID);
    EXPECT_TRUE(rec) << rec.error().Text();
    const std::string key = "\"attempts\":";
    const auto at = rec ? rec->Payload.find(key) : std::string::npos;
    return at == std::string::npos ? -1 : std::stoll(rec->Payload.substr(at + key.size()));
  }
  // The store's version of a record, used to tell whether it was written again; 0 when it cannot
  // be read.
  std::int64_t version(const std::string& id) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kNetworkPairing, id);
    return rec ? rec->Version : 0;
  }

  // The odd 1200 nanoseconds show that stored times keep their full precision: they appear as
  // .0000012 in the payload.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 4, 5, 6, 7, 1200));
  std::shared_ptr<countingSource> entropy_ = std::make_shared<countingSource>();
  std::shared_ptr<Registry> registry_;
  const std::string token_ = secretOf('\x11', '\x12');
};

TEST_F(RegistryTest, IssueStoresOnlyDigests) {
  const Challenge c = issued();
  // The first 16 bytes of the counting source, 01 to 10 in hex, become the id. Drawing the code
  // before the id would change this value.
  EXPECT_EQ(c.ID, "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(c.Code.size(), 43u);
  EXPECT_EQ(c.ExpiresAt, clock_->Now() + std::chrono::seconds(600));
  auto rec = store_->Documents().Get(Context(), tenant_, store::kNetworkPairing, "challenge:" + c.ID);
  ASSERT_TRUE(rec);
  // Comparing the whole payload fixes the field names, their order and the time format, and shows
  // that the code is present only as its digest.
  EXPECT_EQ(rec->Payload, "{\"schema\":1,\"id\":\"" + c.ID + "\",\"codeHash\":\"" +
                              SecretHash(SecretPurpose::kChallengeCode, c.Code) +
                              "\",\"issuedAt\":\"2026-03-04T05:06:07.0000012Z\",\"expiresAt\":\"2026-03-04T05:16:07."
                              "0000012Z\",\"attempts\":0}");

  entropy_->fail = true;
  EXPECT_EQ(registry_->Issue(Context(), tenant_).error(), kErrStorageUnavailable);
  entropy_->fail = false;
  // A default-constructed time counts as invalid input, unlike failing entropy, which is reported
  // as unavailable storage.
  clock_->Set(time::Time());
  EXPECT_EQ(registry_->Issue(Context(), tenant_).error(), kErrInvalidInput);
  EXPECT_EQ(registry_->Issue(Context(), tenant::ID()).error(), kErrInvalidInput);
  EXPECT_EQ(Registry::New(store_, nullptr, entropy_).error(), kErrInvalidInput);
}

TEST_F(RegistryTest, WrongCodesAreCountedAndCommitted) {
  const std::string wrong = secretOf('\x33', '\x00');
  // Four wrong codes leave the challenge usable, while after five even the right code is denied.
  for (int wrongCodes : {4, 5}) {
    const Challenge c = issued();
    for (int i = 0; i < wrongCodes; ++i) {
      // The first try is not a well-formed secret at all, yet it counts like a wrong code.
      EXPECT_EQ(redeem(c, i == 0 ? "not-a-secret" : wrong, binding(), token_).error(), kErrPairingDenied);
    }
    // The count is read from the store after the denials. If it were rolled back together with the
    // denied redemption, guessing would have no limit.
    EXPECT_EQ(attempts(c), wrongCodes) << "the count survives the denial";
    // Device id and token differ per round, so the denial in the second round can come only from
    // the count and not from a device or token already taken.
    auto d = redeem(c, c.Code, binding("dev-" + std::to_string(wrongCodes)), secretOf('\x20', char(wrongCodes)));
    EXPECT_EQ(static_cast<bool>(d), wrongCodes == 4) << wrongCodes;
    if (!d) {
      EXPECT_EQ(d.error(), kErrPairingDenied);
    }
  }
  const Challenge c = issued();
  // A malformed bearer, device id or challenge id is invalid input rather than a denial, and is
  // answered without touching the count.
  EXPECT_EQ(redeem(c, c.Code, binding(), "malformed").error(), kErrInvalidInput);
  EXPECT_EQ(redeem(c, c.Code, binding("bad id"), token_).error(), kErrInvalidInput);
  EXPECT_EQ(registry_->Redeem(Context(), tenant_, "ABC", c.Code, binding(), token_).error(), kErrInvalidInput);
  EXPECT_EQ(attempts(c), 0) << "a malformed bearer counts nothing";
}

TEST_F(RegistryTest, RedemptionWindow) {
  const time::Time start = clock_->Now();
  const Challenge c = issued();
  // The window includes the moment of issue and excludes the moment of expiry. A clock one
  // nanosecond before the issue is denied as well, and neither denial uses up the challenge.
  clock_->Set(c.ExpiresAt);
  EXPECT_EQ(redeem(c, c.Code, binding(), token_).error(), kErrPairingDenied);
  clock_->Set(start - std::chrono::nanoseconds(1));
  EXPECT_EQ(redeem(c, c.Code, binding(), token_).error(), kErrPairingDenied);
  clock_->Set(start);
  EXPECT_TRUE(redeem(c, c.Code, binding(), token_));
  EXPECT_EQ(attempts(c), 0);
}

TEST_F(RegistryTest, RepeatAnswersTheSameDeviceWithoutWriting) {
  const Challenge c = issued();
  auto first = redeem(c, c.Code, binding(), token_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->EnrollmentGeneration, c.ID);
  const std::int64_t before = version("challenge:" + c.ID);
  // Time moves on so that a repeat that paired afresh would show a later pairing time and fail the
  // comparison below.
  clock_->Advance(std::chrono::seconds(30));
  auto again = redeem(c, c.Code, binding(), token_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *first);
  // Once redeemed, the challenge answers only the same token, code and binding; changing any one
  // of them is a denial. The unchanged version and count show that these denials write nothing to
  // the challenge.
  EXPECT_EQ(redeem(c, c.Code, binding(), secretOf('\x44', '\x00')).error(), kErrPairingDenied);
  EXPECT_EQ(redeem(c, secretOf('\x55', '\x00'), binding(), token_).error(), kErrPairingDenied);
  EXPECT_EQ(redeem(c, c.Code, binding("kasse-1", "Kasse 2"), token_).error(), kErrPairingDenied);
  EXPECT_EQ(version("challenge:" + c.ID), before);
  EXPECT_EQ(attempts(c), 0);
}

TEST_F(RegistryTest, TakenDeviceOrTokenIsDeniedAndLeavesTheChallengeOpen) {
  paired(binding(), token_);
  const Challenge c = issued();
  // First a known device id with a new token, then a new device id with a known token. Each is
  // enough for a denial, and the last call succeeds because both are new.
  EXPECT_EQ(redeem(c, c.Code, binding(), secretOf('\x66', '\x00')).error(), kErrPairingDenied);
  EXPECT_EQ(redeem(c, c.Code, binding("kasse-2"), token_).error(), kErrPairingDenied);
  EXPECT_TRUE(redeem(c, c.Code, binding("kasse-2"), secretOf('\x66', '\x00'))) << "still open";
}

TEST_F(RegistryTest, RevokeAndReplacement) {
  const Device first = paired(binding(), token_);
  auto auth = registry_->Authenticate(Context(), tenant_, token_);
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(*auth, first);
  // A device must be revoked before it can be replaced, so an active pairing cannot be taken over
  // by this route.
  EXPECT_EQ(registry_->IssueReplacement(Context(), tenant_, first.ID).error(), kErrPairingDenied) << "not revoked";
  EXPECT_EQ(registry_->IssueReplacement(Context(), tenant_, "unknown").error(), kErrPairingDenied);
  EXPECT_EQ(registry_->IssueReplacement(Context(), tenant_, "bad id").error(), kErrInvalidInput);

  const time::Time revokedAt = clock_->Now() + std::chrono::seconds(5);
  clock_->Set(revokedAt);
  ASSERT_FALSE(registry_->Revoke(Context(), tenant_, first.ID));
  // The second revocation comes five seconds later, so a rewritten time would differ from
  // revokedAt.
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_FALSE(registry_->Revoke(Context(), tenant_, first.ID));
  EXPECT_EQ(registry_->Authenticate(Context(), tenant_, token_).error(), kErrPairingDenied);
  auto looked = registry_->Lookup(Context(), tenant_, first.ID);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->RevokedAt, revokedAt) << "the first revocation stays";
  EXPECT_EQ(registry_->Revoke(Context(), tenant_, "unknown"), kErrPairingDenied);

  auto replacement = registry_->IssueReplacement(Context(), tenant_, first.ID);
  ASSERT_TRUE(replacement) << replacement.error().Text();
  const std::string fresh = secretOf('\x77', '\x00');
  // A replacement challenge is tied to the device it was issued for. Another id is denied even
  // though it was never paired, and the challenge stays usable for the right one.
  EXPECT_EQ(redeem(*replacement, replacement->Code, binding("kasse-9"), fresh).error(), kErrPairingDenied);
  auto again = redeem(*replacement, replacement->Code, binding("kasse-1", "Kasse Neu"), fresh);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->EnrollmentGeneration, replacement->ID);
  EXPECT_FALSE(again->RevokedAt);
  // Re-pairing clears the revocation, but the old token must not come back to life with it; only
  // the fresh one authenticates.
  EXPECT_EQ(registry_->Authenticate(Context(), tenant_, token_).error(), kErrPairingDenied) << "superseded";
  auto now = registry_->Authenticate(Context(), tenant_, fresh);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->Name, "Kasse Neu");
  EXPECT_EQ(registry_->Authenticate(Context(), tenant_, "malformed").error(), kErrInvalidInput);
  EXPECT_EQ(registry_->Authenticate(Context(), tenant_, secretOf('\x78', '\x00')).error(), kErrPairingDenied);
}

TEST_F(RegistryTest, RacingRedemptionsPairOnce) {
  const Challenge c = issued();
  auto other = open(OpenApp());
  // Both slots start as failures, so a thread that stored nothing would not look like a success.
  // Each thread writes its own slot, and they are read only after the joins.
  Result<Device> got[2] = {Fail(kErrInvalidInput), Fail(kErrInvalidInput)};
  std::thread a([&] { got[0] = registry_->Redeem(Context(), tenant_, c.ID, c.Code, binding(), token_); });
  std::thread b([&] { got[1] = other->Redeem(Context(), tenant_, c.ID, c.Code, binding(), token_); });
  a.join();
  b.join();
  // Both may succeed, because a repeat with the same inputs answers the same device. What must
  // hold is that one device and one token record remain.
  EXPECT_TRUE(got[0] || got[1]);
  auto list = registry_->List(Context(), tenant_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  store::ListQuery q;
  q.Limit = 100;
  auto page = store_->Documents().List(Context(), tenant_, store::kNetworkPairing, q);
  ASSERT_TRUE(page);
  int tokens = 0;
  for (const auto& r : page->Records) tokens += r.ID.starts_with("token:");
  EXPECT_EQ(tokens, 1);
}

TEST_F(RegistryTest, ListsCompletelyOrFails) {
  const std::string generation(32, 'c');
  // The record key and the id inside the payload are given separately, so that a record can be
  // seeded whose two ids disagree.
  auto seed = [&](const std::string& id, const std::string& inner) {
    Seed(tenant_, store::kNetworkPairing, "device:" + id,
         "{\"schema\":1,\"device\":{\"enrollmentGeneration\":\"" + generation + "\",\"id\":\"" + inner +
             "\",\"instanceId\":\"i\",\"name\":\"N\",\"pairedAt\":\"2026-03-04T05:06:07Z\"},\"tokenHash\":\"" +
             std::string(64, 'd') + "\"}");
  };
  // The ids run from D.1000 to D.2000, all with four digits, so their text order is also their
  // numeric order.
  for (int i = 0; i < 1001; ++i) seed("D." + std::to_string(1000 + i), "D." + std::to_string(1000 + i));
  // A record of another kind in the same collection must be passed over without being parsed, or
  // its payload would make the listing fail.
  Seed(tenant_, store::kNetworkPairing, "credential:x", "not json");
  // 1001 devices against a limit of 1000 give an error and not a shortened list, so a caller never
  // mistakes a part for the whole.
  EXPECT_EQ(registry_->ListLimit(Context(), tenant_, 1000).error(), kErrStorageUnavailable);
  auto all = registry_->ListLimit(Context(), tenant_, 1001);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1001u);
  EXPECT_EQ(all->front().ID, "D.1000");
  EXPECT_EQ(all->back().ID, "D.2000");
  for (int bound : {0, 10001}) EXPECT_EQ(registry_->ListLimit(Context(), tenant_, bound).error(), kErrInvalidInput);

  // Stored under one id but naming another, this record fails the whole listing and its own lookup
  // instead of being left out silently.
  seed("other", "another");
  EXPECT_EQ(registry_->List(Context(), tenant_).error(), kErrStorageUnavailable);
  EXPECT_EQ(registry_->Lookup(Context(), tenant_, "other").error(), kErrStorageUnavailable);
}

TEST_F(RegistryTest, DeviceChangesAnnounceClientsAndAccess) {
  auto tracker = std::make_shared<datachanges::Tracker>();
  // Taken before the pairing, this cursor limits the later read to what changed since.
  auto start = tracker->ReadAdministrative(Context(), tenant_, "");
  ASSERT_TRUE(start);
  // Replaces the fixture's registry with one over the observed store, so that paired writes where
  // the tracker can see it.
  registry_ = open(datachanges::Observe(store_, tracker));
  paired(binding(), token_);
  auto after = tracker->ReadAdministrative(Context(), tenant_, start->Cursor);
  ASSERT_TRUE(after) << after.error().Text();
  // The comparison is exact, so the access topic must come before the clients topic and no other
  // topic may appear.
  EXPECT_EQ(after->Changed, (std::vector<std::string>{std::string(datachanges::kTopicAccess),
                                                      std::string(datachanges::kTopicClients)}));
}

TEST_F(RegistryTest, StoreFailuresCarryNeitherTextNorDigest) {
  auto faulty = std::make_shared<faultyStore>(store_);
  auto registry = open(faulty);
  EXPECT_EQ(registry->List(Context(), tenant_).error(), kErrStorageUnavailable) << "a cursor seen twice";

  faulty->failReads = true;
  const std::string digest = SecretHash(SecretPurpose::kDeviceToken, token_);
  auto auth = registry->Authenticate(Context(), tenant_, token_);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().Text(), kErrPairingDenied.Text()) << "the denial is kept, the store text is not";
  EXPECT_TRUE(errors::Is(auth.error(), kErrPairingDenied));
  // Issued through the fixture's own registry, whose store still works, so a valid challenge
  // exists for the failing one to redeem.
  const Challenge c = issued();
  for (const Error& err :
       {registry->Redeem(Context(), tenant_, c.ID, c.Code, binding(), token_).error(),
        registry->Lookup(Context(), tenant_, "kasse-1").error(), registry->Revoke(Context(), tenant_, "kasse-1"),
        registry->List(Context(), tenant_).error()}) {
    // Both injected failures contain "pq", so finding it would mean that store text reached the
    // caller.
    EXPECT_EQ(err.Text().find("pq"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find(digest), std::string::npos) << err.Text();
    EXPECT_TRUE(err == kErrPairingDenied || err == kErrStorageUnavailable) << err.Text();
  }
}

}  // namespace
}  // namespace veltrano::networkpairing
