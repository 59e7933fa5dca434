/*
 * Checks the administrator credential from its stored text up to races between two writers. The
 * first tests need no stored record: they cover the codec against a fixed text, the password
 * policy and the order of checks in an unusable object. The others run on a real store through a
 * fixture that removes the shared platform record first. Where a test must fail a store call or
 * slip something in ahead of it, it wraps that store in a HookStore and reads the outcome through
 * the unwrapped one.
 */
#include "server/internal/serveradmin/credentials.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/context.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/serveradmin/fakes_test.h"
#include "server/internal/serveradmin/internal.h"
#include "server/internal/store/storetest/hooks.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::serveradmin {
namespace {

using fakes::CodeOf;

constexpr std::string_view kPassword = "correct horse battery";
// The text that kPassword gives under the salt of SaltBytes: a 31-byte prefix, 22 salt characters,
// a separator and 43 key characters. Tests also seed it as a ready record, which saves a
// derivation. A change to the costs or the layout makes it stale.
constexpr std::string_view kGolden =
    "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$quyusfeeuAGbpiw09i+j4VKJ+I/5h3mugd4HghmS/x8";

std::string SaltBytes() {
  std::string salt(16, '\0');
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<char>(i);
  return salt;
}

// The golden text changed in one way each; none may decode.
std::vector<std::pair<std::string, std::string>> Refused() {
  const std::string g(kGolden);
  // Overwrites in place, so the length stays at 97 and the refusal is due to the content.
  auto with = [&](std::size_t at, std::string_view part) {
    return g.substr(0, at) + std::string(part) + g.substr(at + part.size());
  };
  // The names ending in "bytes" mark the rows of the wrong length, and RefusesEveryOtherText
  // relies on that. The "argon2i" row loses one character in the prefix and gains an "A" at the
  // end to stay at 97. The two non-canonical rows alter just the spare bits of the last symbol:
  // "w" to "x" in the salt and "8" to "9" in the key.
  return {
      {"padded salt", with(51, "==")},
      {"96 bytes", g.substr(0, 96)},
      {"98 bytes", g + "A"},
      {"other memory cost", with(17, "65536")},
      {"other version", with(12, "16")},
      {"argon2i", "$argon2i$" + g.substr(10) + "A"},
      {"non-canonical last key symbol", g.substr(0, 96) + "9"},
      {"non-canonical last salt symbol", with(52, "x")},
      {"no $ at byte 53", with(53, "A")},
      {"URL alphabet", with(g.find('+'), "-")},
      {"blank", std::string(97, ' ')},
  };
}

// Comparing with a fixed text, and not merely decoding what was just encoded, shows that records
// already stored stay readable.
TEST(Codec, GoldenTextAndItsDecoding) {
  auto text = detail::encodeCredential(kPassword, SaltBytes());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, kGolden);
  ASSERT_EQ(text->size(), 97u);

  auto decoded = detail::decodeCredential(kGolden);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->salt, SaltBytes());
  ASSERT_EQ(decoded->key.size(), 32u);
  EXPECT_EQ(codec::Base64RawEncode(decoded->key), kGolden.substr(54));
}

TEST(Codec, RefusesEveryOtherText) {
  for (const auto& [name, payload] : Refused()) {
    // Makes sure that a row meant to test content is not refused for its length alone.
    if (!name.ends_with("bytes")) {
      EXPECT_EQ(payload.size(), 97u) << name;
    }
    EXPECT_FALSE(detail::decodeCredential(payload)) << name;
  }
}

TEST(Policy, FirstRuleThatAppliesDecides) {
  struct Case {
    std::string name;
    std::string password;
    std::string code;  // empty: accepted
    std::string param;
    std::int64_t value = 0;
  };
  // 256 code points of four bytes are 1024 bytes, the largest input that meets both caps.
  std::string four_byte_256;
  for (int i = 0; i < 256; ++i) four_byte_256 += "\xF0\x9F\x98\x80";
  // Rows sit on both sides of each limit and where two rules could apply. Eleven umlauts are 22
  // bytes yet too short, because code points count. The row with no-break spaces has 14 code
  // points and folds to "changeme". Refused words match as a whole, so "administrator12" and
  // "administrator!" pass.
  const std::vector<Case> cases = {
      {"11 code points", "abcdefghijk", "validation.too_short", "minLength", 12},
      {"12 code points", "abcdefghijkl", "", "", 0},
      {"11 umlauts are too short", "äöüäöüäöüäö", "validation.too_short", "minLength", 12},
      {"256 four-byte runes", four_byte_256, "", "", 0},
      {"257 four-byte runes", four_byte_256 + "\xF0\x9F\x98\x80", "validation.too_long", "maxLength", 256},
      {"257 ASCII", std::string(257, 'x'), "validation.too_long", "maxLength", 256},
      {"1025 ASCII bytes", std::string(1025, 'x'), "validation.too_long", "maxLength", 256},
      {"1025 bytes under 257 code points", std::string(1021, 'x') + "\xF0\x9F\x98\x80", "validation.too_long",
       "maxLength", 256},
      {"257 invalid bytes count as code points", std::string(257, '\xFF'), "validation.too_long", "maxLength", 256},
      {"invalid UTF-8 of 20 bytes", std::string(19, 'a') + "\xC3", "validation.malformed", "", 0},
      {"invalid UTF-8 before the short test", "\xFF", "validation.malformed", "", 0},
      {"refused word in capitals with blanks", "A D M I N I S T R A T O R", "auth.password_policy_violated", "", 0},
      {"refused word of 12 letters", "Passwort1234", "auth.password_policy_violated", "", 0},
      {"full-width refused word", "ｐａｓｓｗｏｒｄ１２３４", "auth.password_policy_violated", "", 0},
      {"no-break spaces fold to blanks", "c\u00A0h\u00A0a\u00A0n\u00A0g\u00A0e\u00A0me",
       "auth.password_policy_violated", "", 0},
      {"refused word plus a surviving character", "administrator!", "", "", 0},
      {"refused word plus a digit", "A D M I N I S T R A T O R 1 2", "", "", 0},
  };
  for (const Case& c : cases) {
    Error err = detail::credentialPasswordPolicy(c.password);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    auto ae = apperr::From(err);
    ASSERT_TRUE(ae) << c.name;
    // The outer code is the same for each refusal; the rule that applied is found in the single
    // field error inside.
    EXPECT_EQ(ae->Code(), "validation.failed") << c.name;
    const apperr::ParamValue* fields = ae->Params().Find("fields");
    ASSERT_TRUE(fields) << c.name;
    ASSERT_EQ(fields->AsFields().size(), 1u) << c.name;
    const apperr::FieldError& f = fields->AsFields().front();
    EXPECT_EQ(f.Field.String(), "password") << c.name;
    EXPECT_EQ(f.Code, c.code) << c.name;
    if (c.param.empty()) {
      EXPECT_TRUE(f.Params.empty()) << c.name;
    } else {
      ASSERT_EQ(f.Params.size(), 1u) << c.name;
      const apperr::ParamValue* v = f.Params.Find(c.param);
      ASSERT_TRUE(v) << c.name;
      // The parameter may be held as an unsigned or a signed number, so both are brought to one
      // type before the comparison.
      EXPECT_EQ(v->kind() == apperr::ParamValue::Kind::Uint ? static_cast<std::int64_t>(v->AsUint()) : v->AsInt(),
                c.value)
          << c.name;
    }
  }
}

TEST(Credentials, UnusableValueAnswersUnavailableAfterInputChecks) {
  // There is no real store behind it, because the missing random source has to stop each operation
  // before a store call.
  store::storetest::HookStore never_reached(nullptr, {});
  Credentials without_store(nullptr, std::make_shared<fakes::SequenceSource>());
  Credentials without_entropy(&never_reached, nullptr);
  for (Credentials* c : {&without_store, &without_entropy}) {
    EXPECT_EQ(CodeOf(c->Required(Context()).error()), "internal.unavailable");
    // Verify looks at the user name and Initialize at the policy before they notice that the
    // object is unusable, while Change notices first. That is why "short" gives validation.failed
    // in one and internal.unavailable in the other.
    EXPECT_EQ(CodeOf(c->Verify(Context(), "Admin", kPassword)), "auth.invalid_credentials");
    EXPECT_EQ(CodeOf(c->Verify(Context(), "admin", kPassword)), "internal.unavailable");
    EXPECT_EQ(CodeOf(c->Initialize(Context(), "short")), "validation.failed");
    EXPECT_EQ(CodeOf(c->Initialize(Context(), kPassword)), "internal.unavailable");
    EXPECT_EQ(CodeOf(c->Change(Context(), kPassword, "short")), "internal.unavailable") << "checked before anything";
  }
  EXPECT_EQ(CodeOf(ReadRequired(Context(), nullptr).error()), "internal.unavailable");
}

// The platform record is shared by every test of this binary: each test starts without it.
class StoredCredential : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // After a skip or a fatal failure in the base fixture, store_ must not be used.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)store_->Documents().Delete(Context(), tenant::PlatformScope, store::kSettings, kCredentialID);
  }

  // The stored record, or a record of version 0 when there is none.
  store::Record Stored() {
    auto r = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kCredentialID);
    return r ? *r : store::Record{};
  }

  // A seeded record starts at version 1, which later tests count from.
  void SeedCredential(const std::string& payload) {
    Seed(tenant::PlatformScope, store::kSettings, std::string(kCredentialID), payload);
  }

  // A store that fails or interferes with calls as hook says, over the real one.
  std::shared_ptr<store::storetest::HookStore> Hooked(store::storetest::Hook hook) {
    return std::make_shared<store::storetest::HookStore>(store_, std::move(hook));
  }

  std::shared_ptr<fakes::SequenceSource> entropy_ = std::make_shared<fakes::SequenceSource>();
};

TEST_F(StoredCredential, InitializeInsideTheCompletionThenSignIn) {
  // The fallback is chosen so that a failed read fails the test: false where true is expected, and
  // true where false is expected further down.
  ASSERT_TRUE(ReadRequired(Context(), store_.get()).value_or(false));
  Error err = store_->InTx(Context(), [&](store::Store& tx) {
    // Built over the transaction's store, so the credential is committed or rolled back with the
    // rest of the completion.
    Credentials c(&tx, entropy_);
    return c.Initialize(Context(), kPassword);
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(ReadRequired(Context(), store_.get()).value_or(true));
  const store::Record rec = Stored();
  EXPECT_EQ(rec.Version, 1);
  ASSERT_EQ(rec.Payload.size(), 97u);
  EXPECT_TRUE(rec.Payload.starts_with(detail::kCredentialPrefix));
  EXPECT_TRUE(detail::decodeCredential(rec.Payload));
  EXPECT_GT(cipher_->seals.load(), 0) << "the record lives in the encrypted collection";

  Credentials c(store_.get(), entropy_);
  EXPECT_FALSE(c.Verify(Context(), "admin", kPassword));
  // One letter in the other case, then a trailing blank: sign-in neither folds nor trims the
  // password, unlike the comparison with refused words.
  EXPECT_EQ(CodeOf(c.Verify(Context(), "admin", "correct horse batterY")), "auth.invalid_credentials");
  EXPECT_EQ(CodeOf(c.Verify(Context(), "admin", "correct horse battery ")), "auth.invalid_credentials");

  EXPECT_EQ(CodeOf(c.Initialize(Context(), "another good password")), "setup.already_completed");
  EXPECT_EQ(Stored().Payload, rec.Payload);
  EXPECT_EQ(Stored().Version, 1);
}

TEST_F(StoredCredential, RefusedSignInsReadNothing) {
  SeedCredential(std::string(kGolden));
  // The empty action lets each call through; the hook is there for its call counter.
  auto hooked = Hooked([](const store::storetest::Call&) { return store::storetest::Action{}; });
  Credentials c(hooked.get(), entropy_);
  // One code point past the cap, 1028 bytes in all.
  std::string four_byte_257;
  for (int i = 0; i < 257; ++i) four_byte_257 += "\xF0\x9F\x98\x80";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Admin", std::string(kPassword)},          {" admin", std::string(kPassword)},
      {"admin ", std::string(kPassword)},         {"", std::string(kPassword)},
      {"admin", std::string(1025, 'x')},          {"admin", four_byte_257},
      {"admin", std::string(kPassword) + "\xFF"},
  };
  for (const auto& [user, password] : refused) {
    EXPECT_EQ(CodeOf(c.Verify(Context(), user, password)), "auth.invalid_credentials") << user;
  }
  EXPECT_EQ(hooked->Calls(), 0);
  // The new password is acceptable here, so the refusal comes from the current one, again without
  // a read.
  EXPECT_EQ(CodeOf(c.Change(Context(), std::string(1025, 'x'), "another good password")), "auth.invalid_credentials");
  EXPECT_EQ(hooked->Calls(), 0);
}

TEST_F(StoredCredential, WithoutARecordNothingSignsIn) {
  Credentials c(store_.get(), entropy_);
  EXPECT_EQ(CodeOf(c.Verify(Context(), "admin", kPassword)), "auth.invalid_credentials");
  // The same code as for a wrong password, so a caller cannot learn from it that setup is still
  // open.
  EXPECT_EQ(CodeOf(c.Change(Context(), kPassword, "another good password")), "auth.invalid_credentials");
  EXPECT_TRUE(ReadRequired(Context(), store_.get()).value_or(false));
}

TEST_F(StoredCredential, UndecodablePayloadsMakeSignInUnavailable) {
  Credentials c(store_.get(), entropy_);
  for (const auto& [name, payload] : Refused()) {
    SeedCredential(payload);
    Error err = c.Verify(Context(), "admin", kPassword);
    EXPECT_EQ(CodeOf(err), "internal.unavailable") << name;
    // The cause tells a damaged record from a store failure, although both carry the same code.
    EXPECT_TRUE(errors::Is(err, detail::kErrUndecodable)) << name;
    EXPECT_EQ(CodeOf(ReadRequired(Context(), store_.get()).error()), "internal.unavailable") << name;
  }
}

TEST_F(StoredCredential, ChangeChecksTheNewPasswordFirst) {
  SeedCredential(std::string(kGolden));
  Credentials c(store_.get(), entropy_);
  // Both passwords are bad; the validation code proves that the policy is applied first.
  Error err = c.Change(Context(), "wrong current password", "short");
  EXPECT_EQ(CodeOf(err), "validation.failed");
  EXPECT_EQ(CodeOf(c.Change(Context(), "wrong current password", "another good password")), "auth.invalid_credentials");
  EXPECT_EQ(Stored().Payload, kGolden);
  EXPECT_EQ(Stored().Version, 1);
}

TEST_F(StoredCredential, ChangeToTheSamePasswordStoresANewSalt) {
  SeedCredential(std::string(kGolden));
  Credentials c(store_.get(), entropy_);
  Error err = c.Change(Context(), kPassword, kPassword);
  ASSERT_FALSE(err) << err.Text();
  const store::Record rec = Stored();
  EXPECT_EQ(rec.Version, 2);
  ASSERT_EQ(rec.Payload.size(), 97u);
  // 31 and 22 bound the salt and 54 starts the key. With a fresh salt the key differs too,
  // although the password is the same.
  EXPECT_NE(rec.Payload.substr(31, 22), kGolden.substr(31, 22));
  EXPECT_NE(rec.Payload.substr(54), kGolden.substr(54));
  EXPECT_FALSE(c.Verify(Context(), "admin", kPassword));
}

TEST_F(StoredCredential, OfTwoConcurrentChangesOneWins) {
  SeedCredential(std::string(kGolden));
  // Both changes read version 1 before either writes.
  std::mutex mu;
  std::condition_variable cv;
  int puts = 0;
  // The hook holds each Put until both have arrived. Since a change reads before it writes, both
  // have then loaded version 1, and the store has to refuse one of them.
  auto hooked = Hooked([&](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Put") {
      a.before = [&] {
        std::unique_lock lock(mu);
        ++puts;
        cv.notify_all();
        // The time limit keeps the test from hanging if one change ends before its write; the
        // check of puts below then reports it.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return puts >= 2; });
      };
    }
    return a;
  });
  const std::string next[2] = {"first new password", "second new password"};
  Error got[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own object and its own random source, so the store is the one thing
      // they compete for.
      Credentials c(hooked.get(), std::make_shared<fakes::SequenceSource>(i + 1));
      got[i] = c.Change(Context(), kPassword, next[i]);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(puts, 2);
  // If the first change failed, the second must have won. The next two checks catch the cases
  // where both failed or both succeeded.
  const int winner = got[0] ? 1 : 0;
  EXPECT_FALSE(got[winner]) << got[winner].Text();
  EXPECT_EQ(CodeOf(got[1 - winner]), "auth.invalid_credentials") << got[1 - winner].Text();
  EXPECT_EQ(Stored().Version, 2);
  Credentials c(store_.get(), entropy_);
  EXPECT_FALSE(c.Verify(Context(), "admin", next[winner]));
}

TEST_F(StoredCredential, ChangeOfAVanishedRecordIsRefused) {
  SeedCredential(std::string(kGolden));
  auto hooked = Hooked([&](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Put") {
      // The record disappears after the current password was accepted and just before the write.
      // The deletion uses store_ directly, so it does not pass through the hook.
      a.before = [&] {
        (void)store_->Documents().Delete(Context(), tenant::PlatformScope, store::kSettings, kCredentialID);
      };
    }
    return a;
  });
  Credentials c(hooked.get(), entropy_);
  EXPECT_EQ(CodeOf(c.Change(Context(), kPassword, "another good password")), "auth.invalid_credentials");
  // Version 0 means that no record exists: the refused change did not create one.
  EXPECT_EQ(Stored().Version, 0);
}

TEST_F(StoredCredential, CreationThatLosesTheRaceIsAlreadyCompleted) {
  auto hooked = Hooked([&](const store::storetest::Call& call) {
    store::storetest::Action a;
    // The golden record appears after Initialize has found none, so the version expected by the
    // write is what catches it.
    if (call.op == "Put") a.before = [&] { SeedCredential(std::string(kGolden)); };
    return a;
  });
  Credentials c(hooked.get(), entropy_);
  EXPECT_EQ(CodeOf(c.Initialize(Context(), "another good password")), "setup.already_completed");
  EXPECT_EQ(Stored().Payload, kGolden);
}

TEST_F(StoredCredential, StoreFailuresKeepTheirCause) {
  SeedCredential(std::string(kGolden));
  const Error broken = errors::New("disk on fire");
  struct Case {
    std::string name;
    Error fail;
    std::string code;  // empty: the failure itself, unchanged
    Error cause;
  };
  // The second row wraps kCanceled in a store message, to show that the cause is found through the
  // layers. The third has no code because that sentinel is passed on as it is, and CodeOf then
  // yields an empty string.
  const std::vector<Case> cases = {
      {"plain failure", broken, "internal.unavailable", broken},
      {"cancelled read", errors::Errorf("postgres: get: %w", kCanceled), "internal.unavailable", kCanceled},
      {"lost ownership", store::kErrExclusiveRuntimeUnavailable, "", store::kErrExclusiveRuntimeUnavailable},
  };
  for (const Case& tc : cases) {
    auto hooked = Hooked([&](const store::storetest::Call& call) {
      store::storetest::Action a;
      if (call.op == "Get") a.fail = tc.fail;
      return a;
    });
    Credentials c(hooked.get(), entropy_);
    // The three operations share loadCredential, so a failing Get must look the same from each of
    // them.
    for (const Error& err : {ReadRequired(Context(), hooked.get()).error(), c.Verify(Context(), "admin", kPassword),
                             c.Change(Context(), kPassword, "another good password")}) {
      EXPECT_EQ(CodeOf(err), tc.code) << tc.name;
      EXPECT_TRUE(errors::Is(err, tc.cause)) << tc.name << ": " << err.Text();
    }
  }
  // No failed read led to a write, so the seeded version is unchanged.
  EXPECT_EQ(Stored().Version, 1);
}

TEST_F(StoredCredential, FailedWritesLeaveTheRecord) {
  const Error broken = errors::New("disk on fire");
  auto hooked = Hooked([&](const store::storetest::Call& call) {
    store::storetest::Action a;
    // The read succeeds and finds no record, so the failure hits the write of a complete
    // credential.
    if (call.op == "Put") a.fail = broken;
    return a;
  });
  Credentials c(hooked.get(), entropy_);
  Error err = c.Initialize(Context(), kPassword);
  EXPECT_EQ(CodeOf(err), "internal.unavailable");
  EXPECT_TRUE(errors::Is(err, broken));
  EXPECT_TRUE(ReadRequired(Context(), store_.get()).value_or(false));
}

TEST_F(StoredCredential, FailingRandomSourceStoresNothing) {
  // The flag stays set for the whole test, so both the first setup and the later change fail at
  // the salt.
  entropy_->fail = true;
  Credentials c(store_.get(), entropy_);
  EXPECT_EQ(CodeOf(c.Initialize(Context(), kPassword)), "internal.unavailable");
  EXPECT_TRUE(ReadRequired(Context(), store_.get()).value_or(false));

  SeedCredential(std::string(kGolden));
  // The current password is right, which lets the change get as far as reading the salt.
  Error err = c.Change(Context(), kPassword, "another good password");
  EXPECT_EQ(CodeOf(err), "internal.unavailable");
  EXPECT_TRUE(errors::Is(err, fakes::kErrEntropy));
  EXPECT_EQ(Stored().Payload, kGolden);
}

TEST_F(StoredCredential, EndedContextIsUnavailable) {
  SeedCredential(std::string(kGolden));
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so even the right password must give an unavailable answer that
  // carries kCanceled, and not a refusal of the credentials.
  cancel();
  Credentials c(store_.get(), entropy_);
  Error err = c.Verify(ctx, "admin", kPassword);
  EXPECT_EQ(CodeOf(err), "internal.unavailable");
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
}

}  // namespace
}  // namespace veltrano::serveradmin
