/*
 * Tests the key hierarchy from the bottom up: fixed labels, field framing, HKDF, purposes, master
 * keys, keyrings, AES-GCM, and finally whole envelopes. The lower layers are held to published
 * vectors and the upper ones to pinned values, so the first failing layer points to the cause.
 * Most tests build a ring from a fixed secret through the small helpers. Where an envelope must be
 * reproducible or the random source must fail, the test replaces the default source from which
 * sealing draws its nonce. Failure tables combine several defects in one call to fix the order of
 * checks.
 */
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/rand.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/crypto/primitives.h"
#include "server/internal/crypto/scheme.h"

// Pinned vectors below come from an independent implementation (RFC 5869 HKDF and HMAC-SHA256 written
// over Python's hmac and hashlib, AES-GCM from the cryptography package) over the fixed texts of
// scheme.h: a change to a fixed text, the framing or the envelope layout fails them.

namespace veltrano::crypto {
namespace {

std::string Hex(std::string_view s) { return codec::HexEncode(s); }
std::string Unhex(std::string_view h) { return codec::HexDecode(h).value(); }

// The master secret 00 01 02 ... 1F.
std::string Secret32() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}

MasterKey Key(std::string_view secret) { return NewMasterKey(secret).value(); }
// 32 equal bytes, just the minimum length, so construction succeeds.
MasterKey KeyOf(char fill) { return Key(std::string(32, fill)); }
Keyring Ring(MasterKey primary, std::vector<std::optional<MasterKey>> retired = {}) {
  return NewKeyring(std::move(primary), std::move(retired)).value();
}

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");
const tenant::ID kOther = tenant::MustParse("stern-apotheke");
const tenant::ID kInvalidTenant;  // the zero identifier fails validation

// Gives fixed bytes as nonces.
class FixedSource : public rand::Source {
 public:
  explicit FixedSource(std::string bytes, Error fail = Error()) : bytes_(std::move(bytes)), fail_(std::move(fail)) {}
  Error Read(std::span<std::uint8_t> buf) override {
    // Tested first, so a source built with an error may have empty bytes and never reaches the
    // modulo by their size.
    if (fail_) return fail_;
    // The bytes repeat when the request is longer; a 12-byte text fills one nonce exactly.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(bytes_[i % bytes_.size()]);
    return Error();
  }

 private:
  std::string bytes_;
  Error fail_;
};

// Labels keep apart results computed under the same secret, so two equal ones would let outputs
// meant for different uses coincide.
TEST(SchemeTest, FixedTextsHaveTheirLengthsAndDiffer) {
  const std::string_view texts[] = {scheme::kDerivationSalt, scheme::kKeyIDLabel, scheme::kDerivationLabel,
                                    scheme::kAdditionalDataLabel, scheme::kBlindIndexLabel};
  const std::size_t lengths[] = {26, 23, 23, 20, 28};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(texts[i].size(), lengths[i]) << texts[i];
  // A set drops duplicates, so five entries mean that no two texts are equal.
  EXPECT_EQ(std::set<std::string_view>(std::begin(texts), std::end(texts)).size(), 5u);
}

// Each field as a 16-bit big-endian length and its bytes, the same whether it fits inline or not (one
// buffer framed long, then short again).
TEST(FrameTest, LengthsAndBytesInlineOrOnTheHeap) {
  // Nine bytes: 2 + 2 for "ab", 2 for the empty field and 2 + 1 for "c". The length is given
  // explicitly because the text contains zero bytes, and the literals are split so that "\x02"
  // does not swallow the hex digits "ab".
  EXPECT_EQ(detail::Frame({"ab", "", "c"}).value(), std::string("\x00\x02"
                                                                "ab"
                                                                "\x00\x00"
                                                                "\x00\x01"
                                                                "c",
                                                                9));
  detail::Framed framed;
  // Each framing takes n + 9 bytes: 7 for "label" with its length, 2 for the second length and n
  // for the field, so 251 gives 260. The closing 7 follows the longest field and shows that
  // nothing of it stays in view.
  for (std::size_t n : {0u, 1u, 250u, 251u, 252u, 253u, 300u, 65535u, 7u}) {
    SCOPED_TRACE(n);
    const std::string field(n, static_cast<char>('a' + n % 26));
    // FrameInto returns an Error, so false means success.
    ASSERT_FALSE(detail::FrameInto(framed, {"label", field}));
    EXPECT_EQ(framed.View(), detail::Frame({"label", field}).value());
  }
  // 65536 needs 17 bits and no longer fits the length prefix.
  EXPECT_EQ(detail::FrameInto(framed, {std::string(65536, 'x')}).Text(),
            "crypto: derivation field longer than 65535 bytes");
}

// RFC 5869's SHA-256 cases 1 to 3: an output of two blocks cut short, inputs and a salt longer than a
// digest block (the salt, as an HMAC key, is hashed first), an empty salt and info.
TEST(HKDFTest, RFC5869Vectors) {
  struct Case {
    std::string name, ikm, salt, info, okm;
  };
  // Bytes from up to but not including to: run(0x00, 0x50) yields 80 bytes, more than the 64-byte
  // block of SHA-256.
  const auto run = [](int from, int to) {
    std::string s;
    for (int b = from; b < to; ++b) s.push_back(static_cast<char>(b));
    return s;
  };
  const std::vector<Case> cases = {
      {"case 1", std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", run(0x00, 0x50), run(0x60, 0xb0), run(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected hex sets the output length: 84 digits in case 1 ask for 42 bytes, one full
    // 32-byte block and 10 bytes of the next.
    std::string okm(c.okm.size() / 2, '\0');
    ASSERT_FALSE(
        detail::HKDFSalted(c.ikm, c.salt, c.info, std::span(reinterpret_cast<std::uint8_t*>(okm.data()), okm.size())));
    EXPECT_EQ(Hex(okm), c.okm);
  }
  // HKDF numbers its blocks with a single byte, so 255 * 32 = 8160 bytes is the limit and 8161
  // must fail.
  std::string tooLong(255 * 32 + 1, '\0');
  EXPECT_TRUE(
      detail::HKDFSalted("k", "", "", std::span(reinterpret_cast<std::uint8_t*>(tooLong.data()), tooLong.size())));
}

TEST(PurposeTest, NamesAndValidation) {
  const std::pair<Purpose, std::string> named[] = {
      {Purpose::kDocument, "document-v1"},        {Purpose::kJournal, "journal-v1"},
      {Purpose::kJournalRef, "journal-ref-v1"},   {Purpose::kBlindIndex, "blind-index-v1"},
      {Purpose::kAccountName, "account-name-v1"}, {Purpose::kSessionSecret, "session-secret-v1"},
  };
  for (const auto& [p, name] : named) {
    EXPECT_EQ(String(p), name);
    EXPECT_FALSE(Validate(p)) << name;
  }
  // The neighbours of the valid range 1 to 6, and the largest value the underlying byte can hold.
  for (int v : {0, 7, 255}) {
    const auto p = static_cast<Purpose>(v);
    EXPECT_EQ(String(p), Sprintf("purpose(invalid:%d)", v));
    Error err = Validate(p);
    EXPECT_TRUE(errors::Is(err, kErrInvalidPurpose));
    EXPECT_EQ(err.Text(), Sprintf("crypto: unknown purpose: %d", v));
  }
}

TEST(MasterKeyTest, PinnedKeyIDsAndDerivedKeys) {
  const MasterKey key = Key(Secret32());
  // The same eight bytes open the envelope built by hand further down, so the two pins must change
  // together.
  EXPECT_EQ(key.ID().String(), "96bb0e47a26db8cb");

  auto doc = key.DeriveKey(kPharmacy, Purpose::kDocument);
  ASSERT_TRUE(doc) << doc.error().Text();
  // Also the key with which the hand-sealed envelope is encrypted.
  EXPECT_EQ(Hex(doc->View()), "76b730b1a1d387ebd59fc2a80b916d2f8167a1eaa44fee790de142e0962f1f39");
  // The platform scope is derived like a pharmacy, with its own tenant text in the framed input.
  auto session = key.DeriveKey(tenant::PlatformScope, Purpose::kSessionSecret);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(Hex(session->View()), "9336b13f43f8a2b9219b4d690284792be7cfed8afb22f06c97febcce1fa00bf7");

  // A 64-byte secret counts whole: its last byte changes the identifier.
  std::string secret64;
  for (int i = 0; i < 64; ++i) secret64.push_back(static_cast<char>(i));
  EXPECT_EQ(Key(secret64).ID().String(), "df901a71dcc229fa");
  // Flips the lowest bit of the last byte, 3F to 3E. An implementation that read only the first 32
  // bytes would not notice.
  secret64.back() ^= 1;
  EXPECT_NE(Key(secret64).ID().String(), "df901a71dcc229fa");
}

TEST(MasterKeyTest, RefusesShortSecretAndKeepsItsOwnCopy) {
  // One byte below the minimum.
  auto short_key = NewMasterKey(std::string(31, 'k'));
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(errors::Is(short_key.error(), kErrShortMasterKey));
  EXPECT_EQ(short_key.error().Text(), "crypto: master key is shorter than 32 bytes: got 31 bytes");

  std::string secret = Secret32();
  const MasterKey key = Key(secret);
  std::fill(secret.begin(), secret.end(), '\0');  // the caller wipes its buffer
  // The identifier was computed at construction and would survive the wipe in any case; the
  // derivation that follows is what reads the secret again.
  EXPECT_EQ(key.ID().String(), "96bb0e47a26db8cb");
  EXPECT_EQ(Hex(key.DeriveKey(kPharmacy, Purpose::kDocument)->View()),
            "76b730b1a1d387ebd59fc2a80b916d2f8167a1eaa44fee790de142e0962f1f39");
}

TEST(MasterKeyTest, DeriveChecksTenantThenPurpose) {
  const MasterKey key = KeyOf('m');
  // Both arguments are bad, and the tenant's error must win.
  auto bad_tenant = key.DeriveKey(kInvalidTenant, static_cast<Purpose>(0));
  ASSERT_FALSE(bad_tenant);
  EXPECT_EQ(bad_tenant.error().Text(), "crypto: derive key: tenant: invalid identifier: empty tenant scope");
  EXPECT_TRUE(errors::Is(bad_tenant.error(), tenant::kErrInvalid));

  // The purpose error comes without the "derive key" prefix that the tenant error carries.
  auto bad_purpose = key.DeriveKey(kPharmacy, static_cast<Purpose>(7));
  ASSERT_FALSE(bad_purpose);
  EXPECT_EQ(bad_purpose.error().Text(), "crypto: unknown purpose: 7");

  // Every pharmacy and purpose has its own key.
  std::set<std::string> keys;
  // Three tenants times six purposes make 18 keys; any collision would shrink the set.
  for (const tenant::ID& t : {kPharmacy, kOther, tenant::PlatformScope}) {
    for (int p = 1; p <= 6; ++p) keys.insert(std::string(key.DeriveKey(t, static_cast<Purpose>(p))->View()));
  }
  EXPECT_EQ(keys.size(), 18u);
}

TEST(KeyringTest, Construction) {
  auto none = NewKeyring(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoPrimaryKey);

  // Retired keys are counted from 0, so the gap after KeyOf('b') is number 1.
  auto hole = NewKeyring(KeyOf('a'), {KeyOf('b'), std::nullopt});
  ASSERT_FALSE(hole);
  EXPECT_TRUE(errors::Is(hole.error(), kErrNoPrimaryKey));
  EXPECT_EQ(hole.error().Text(), "crypto: keyring has no primary key: retired key 1 is nil");

  // A retired copy of the primary changes nothing: the primary stays primary.
  const Keyring ring = Ring(KeyOf('a'), {KeyOf('b'), KeyOf('a')});
  EXPECT_EQ(ring.Primary().ID(), KeyOf('a').ID());
  EXPECT_TRUE(ring.Key(KeyOf('a').ID()));
  EXPECT_TRUE(ring.Key(KeyOf('b').ID()));
  EXPECT_FALSE(ring.Key(KeyOf('c').ID()));
}

TEST(AESGCMTest, PublishedVector) {
  // The GCM specification's test case 16 (AES-256, 60-byte plaintext, 20 bytes of additional data).
  const std::string key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string nonce = Unhex("cafebabefacedbaddecaf888");
  const std::string plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const std::string ad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes of ciphertext followed by the 16-byte tag, the layout that SealGCM writes and OpenGCM
  // expects.
  const std::string want = Unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  std::span<const std::uint8_t, kKeySize> k(reinterpret_cast<const std::uint8_t*>(key.data()), kKeySize);
  std::span<const std::uint8_t, kNonceSize> n(reinterpret_cast<const std::uint8_t*>(nonce.data()), kNonceSize);

  std::string sealed(plain.size() + kTagSize, '\0');
  ASSERT_FALSE(detail::SealGCM(k, n, ad, plain, reinterpret_cast<std::uint8_t*>(sealed.data())));
  EXPECT_EQ(Hex(sealed), Hex(want));

  std::string opened(plain.size(), '\0');
  ASSERT_FALSE(detail::OpenGCM(k, n, ad, want, reinterpret_cast<std::uint8_t*>(opened.data())));
  EXPECT_EQ(opened, plain);
  std::string tampered = want;
  // Changes one ciphertext byte and leaves the tag alone, so authentication has to fail.
  tampered[3] ^= 1;
  EXPECT_EQ(detail::OpenGCM(k, n, ad, tampered, reinterpret_cast<std::uint8_t*>(opened.data())), kErrDecryptionFailed);
  // The buffer still held the plaintext of the successful open above, so zeros prove that the
  // failed call cleared it.
  EXPECT_EQ(opened, std::string(plain.size(), '\0')) << "a failed open leaves no clear bytes behind";
}

TEST(EnvelopeTest, GoldenWithInjectedNonce) {
  const Keyring ring = Ring(Key(Secret32()));
  // Twelve bytes, the size of one nonce, so each seal in this test uses the same nonce and its
  // output can be pinned.
  auto restore = rand::SetDefaultForTesting(std::make_shared<FixedSource>(Unhex("a0a1a2a3a4a5a6a7a8a9aaab")));

  auto sealed = ring.SealIn(kPharmacy, Purpose::kDocument, "orders", "{\"patient\":\"Müller\"}");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // Base64 of the key id 96bb0e47a26db8cb, the injected nonce, the ciphertext and the tag. The
  // envelope pinned below starts with the same characters because its first 20 bytes are
  // identical.
  EXPECT_EQ(*sealed, "VTE2:lrsOR6JtuMugoaKjpKWmp6ipqqvTwZuqiy1TZsmQPB8mO6yZD7lGHJOINLGtzv02nK1qVJsrFx-v");

  // An empty plaintext without context: 53 characters, and it opens with Open.
  auto empty = ring.Seal(kPharmacy, Purpose::kDocument, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "VTE2:lrsOR6JtuMugoaKjpKWmp6ipqqvKpOStYD2Y6iH_WYR4jwue");
  // 36 bytes of overhead become 48 base64 characters, plus 5 for the prefix.
  EXPECT_EQ(empty->size(), 53u);
  auto opened = ring.Open(kPharmacy, Purpose::kDocument, *empty);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "");
  // An empty context leaves no trace in the additional data, so OpenIn with "" accepts what Seal
  // produced.
  EXPECT_EQ(ring.OpenIn(kPharmacy, Purpose::kDocument, "", *empty).value(), "");
}

// The encryption here does not use SealIn, so a mistake shared by SealIn and OpenIn, which a round
// trip would hide, fails this test.
TEST(EnvelopeTest, OpensOneSealedByHand) {
  // Sealed here with OpenSSL directly under the pinned document key, additional data framed by hand.
  const std::string key = Unhex("76b730b1a1d387ebd59fc2a80b916d2f8167a1eaa44fee790de142e0962f1f39");
  const std::string nonce(12, '\x42');
  // Each field follows its two-byte big-endian length: 0x14 is 20 for the label, 0x11 is 17 for
  // the pharmacy, 0x0b is 11 for the purpose and 0x0d is 13 for the context. The lengths are
  // separate strings with an explicit size because they contain a zero byte.
  const std::string ad = std::string("\x00\x14", 2) + "veltrano envelope v2" + std::string("\x00\x11", 2) +
                         "apotheke-am-markt" + std::string("\x00\x0b", 2) + "document-v1" + std::string("\x00\x0d", 2) +
                         "prescriptions";
  const std::string plain = "Rezept 7: 10 g Blüte";

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for the ciphertext, as long as the plaintext in GCM, and the tag behind it. size() counts
  // bytes, so "ü" counts as two.
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())),
            1);
  // A null output pointer makes OpenSSL take the input as additional data, which has to be
  // supplied before any plaintext.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())),
            1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  // GCM has no final block to write, but this call computes the tag, so the tag can be fetched
  // only afterwards.
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, o + len, &len), 1);
  // Placed by plain.size(), because the final call has overwritten len.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);

  // The identifier is that of Secret32, so the ring below finds its primary key by it.
  const std::string envelope = "VTE2:" + codec::Base64URLEncode(Unhex("96bb0e47a26db8cb") + nonce + out);
  const Keyring ring = Ring(Key(Secret32()));
  auto opened = ring.OpenIn(kPharmacy, Purpose::kDocument, "prescriptions", envelope);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, plain);
}

TEST(EnvelopeTest, RoundTripsWithFreshNonces) {
  const Keyring ring = Ring(KeyOf('r'));
  // Lengths around the 16-byte AES block, the empty text and one of many blocks.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const std::string plain(n, 'p');
    auto a = ring.SealIn(kPharmacy, Purpose::kJournal, "orders", plain);
    auto b = ring.SealIn(kPharmacy, Purpose::kJournal, "orders", plain);
    ASSERT_TRUE(a && b);
    // Equal input must not give equal envelopes, since each seal draws its own nonce.
    EXPECT_NE(*a, *b);
    // For n = 1 the raw envelope has 37 bytes: (148 + 2) / 3 = 50 characters, and 55 with the
    // prefix.
    EXPECT_EQ(a->size(), 5 + (4 * (n + 36) + 2) / 3);
    EXPECT_EQ(ring.OpenIn(kPharmacy, Purpose::kJournal, "orders", *a).value(), plain);
    EXPECT_EQ(ring.OpenIn(kPharmacy, Purpose::kJournal, "orders", *b).value(), plain);
  }
}

TEST(EnvelopeTest, SealFailures) {
  const Keyring ring = Ring(KeyOf('s'));
  // Sealing passes the derivation error on unchanged, without a prefix of its own.
  EXPECT_EQ(ring.Seal(kInvalidTenant, Purpose::kDocument, "x").error().Text(),
            "crypto: derive key: tenant: invalid identifier: empty tenant scope");
  EXPECT_TRUE(errors::Is(ring.Seal(kPharmacy, static_cast<Purpose>(0), "x").error(), kErrInvalidPurpose));

  // Tenant and purpose are valid here, so the key is derived and the failure comes from framing
  // the context.
  EXPECT_EQ(ring.SealIn(kPharmacy, Purpose::kDocument, std::string(65536, 'c'), "x").error().Text(),
            "crypto: derivation field longer than 65535 bytes");
  // One byte shorter fits the 16-bit length, and the envelope opens with the same context.
  auto longest = ring.SealIn(kPharmacy, Purpose::kDocument, std::string(65535, 'c'), "x");
  ASSERT_TRUE(longest);
  EXPECT_EQ(ring.OpenIn(kPharmacy, Purpose::kDocument, std::string(65535, 'c'), *longest).value(), "x");

  const Error broken = errors::New("rand: the system random source failed: test");
  // Installed only after the successful seals above, since from here on drawing a nonce fails. The
  // empty byte string is never read because the error comes first.
  auto restore = rand::SetDefaultForTesting(std::make_shared<FixedSource>("", broken));
  auto failed = ring.Seal(kPharmacy, Purpose::kDocument, "x");
  ASSERT_FALSE(failed);
  // The added text wraps the source's error, so callers can still recognise it.
  EXPECT_TRUE(errors::Is(failed.error(), broken));
  EXPECT_EQ(failed.error().Text(), "crypto: reading nonce: rand: the system random source failed: test");
}

TEST(EnvelopeTest, OpenFailures) {
  const MasterKey current = KeyOf('c');
  const MasterKey old = KeyOf('o');
  const Keyring ring = Ring(current);
  const Keyring rotated = Ring(current, {old});
  const std::string sealed = ring.SealIn(kPharmacy, Purpose::kDocument, "orders", "geheim").value();
  const std::string sealed_old = Ring(old).SealIn(kPharmacy, Purpose::kDocument, "orders", "alt").value();
  // Skips the five characters of the prefix. "geheim" has 6 bytes, so raw has 8 + 12 + 6 + 16 =
  // 42.
  const std::string raw = codec::Base64URLDecode(sealed.substr(5)).value();
  // Works on a copy and encodes it again, so the base64 stays valid and only the chosen byte
  // differs.
  auto with_byte_changed = [&](std::size_t at) {
    std::string r = raw;
    r[at] ^= 0x01;
    return "VTE2:" + codec::Base64URLEncode(r);
  };
  const std::string unknown_key = Sprintf("crypto: envelope refers to an unknown key: key %s", old.ID().String());

  struct Case {
    std::string name;
    // Chooses between the ring with the current key alone and the one that also lists the old key.
    const Keyring* ring;
    tenant::ID tenant;
    Purpose purpose;
    std::string context;
    std::string envelope;
    Error want;        // empty: opens
    std::string text;  // checked when set
  };
  // Byte 0 lies in the key id, so changing it fails the lookup; byte 8 is in the nonce, 20 in the
  // ciphertext and 41 in the tag, and those fail authentication. Another pharmacy or purpose
  // changes both the derived key and the additional data, while another context changes the
  // additional data alone. The later rows pair an invalid tenant with a bad prefix or an unknown
  // key, to show that the envelope is examined first.
  const Case cases[] = {
      {"as sealed", &ring, kPharmacy, Purpose::kDocument, "orders", sealed, Error(), ""},
      {"key id byte", &ring, kPharmacy, Purpose::kDocument, "orders", with_byte_changed(0), kErrKeyNotFound, ""},
      {"nonce byte", &ring, kPharmacy, Purpose::kDocument, "orders", with_byte_changed(8), kErrDecryptionFailed, ""},
      {"ciphertext byte", &ring, kPharmacy, Purpose::kDocument, "orders", with_byte_changed(20), kErrDecryptionFailed,
       ""},
      {"tag byte", &ring, kPharmacy, Purpose::kDocument, "orders", with_byte_changed(raw.size() - 1),
       kErrDecryptionFailed, ""},
      {"other pharmacy", &ring, kOther, Purpose::kDocument, "orders", sealed, kErrDecryptionFailed, ""},
      {"other purpose", &ring, kPharmacy, Purpose::kJournal, "orders", sealed, kErrDecryptionFailed, ""},
      {"other context", &ring, kPharmacy, Purpose::kDocument, "prescriptions", sealed, kErrDecryptionFailed, ""},
      {"no context", &ring, kPharmacy, Purpose::kDocument, "", sealed, kErrDecryptionFailed, ""},
      {"lower-case prefix", &ring, kPharmacy, Purpose::kDocument, "orders", "vte2:" + sealed.substr(5),
       kErrMalformedEnvelope, "crypto: malformed envelope: missing \"VTE2:\" prefix"},
      {"no prefix", &ring, kPharmacy, Purpose::kDocument, "orders", sealed.substr(5), kErrMalformedEnvelope, ""},
      {"trailing pad", &ring, kPharmacy, Purpose::kDocument, "orders", sealed + "=", kErrMalformedEnvelope, ""},
      {"35 bytes", &ring, kPharmacy, Purpose::kDocument, "orders", "VTE2:" + codec::Base64URLEncode(raw.substr(0, 35)),
       kErrMalformedEnvelope, "crypto: malformed envelope: 35 bytes, need at least 36"},
      {"retired key listed", &rotated, kPharmacy, Purpose::kDocument, "orders", sealed_old, Error(), ""},
      {"retired key not listed", &ring, kPharmacy, Purpose::kDocument, "orders", sealed_old, kErrKeyNotFound,
       unknown_key},
      {"malformed before tenant", &ring, kInvalidTenant, Purpose::kDocument, "orders", "vte2:x", kErrMalformedEnvelope,
       ""},
      {"unknown key before tenant", &ring, kInvalidTenant, Purpose::kDocument, "orders", sealed_old, kErrKeyNotFound,
       ""},
      {"invalid tenant", &ring, kInvalidTenant, Purpose::kDocument, "orders", sealed, tenant::kErrInvalid,
       "crypto: derive key: tenant: invalid identifier: empty tenant scope"},
      {"invalid purpose", &ring, kPharmacy, static_cast<Purpose>(9), "orders", sealed, kErrInvalidPurpose,
       "crypto: unknown purpose: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = c.ring->OpenIn(c.tenant, c.purpose, c.context, c.envelope);
    // An empty want marks the rows that must open, so there is no error to compare.
    if (!c.want) {
      EXPECT_TRUE(opened) << opened.error().Text();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_TRUE(errors::Is(opened.error(), c.want)) << opened.error().Text();
    if (c.want == kErrDecryptionFailed) {
      // Compares with the sentinel itself, because errors::Is would also accept it wrapped in
      // further detail.
      EXPECT_EQ(opened.error(), kErrDecryptionFailed) << "no detail added";
    }
    if (!c.text.empty()) {
      EXPECT_EQ(opened.error().Text(), c.text);
    }
  }
  auto bad_base64 = ring.Open(kPharmacy, Purpose::kDocument, "VTE2:ab=c");
  // The position counts from after the prefix: in "ab=c" the "=" is at index 2.
  EXPECT_EQ(bad_base64.error().Text(), "crypto: malformed envelope: illegal base64 data at input byte 2");
}

// Two empty texts are unequal on purpose, so an unset secret matches nothing. The row with "a\0b"
// shows that comparison runs over the full length and does not stop at a zero byte, as a C string
// comparison would.
TEST(EqualSecretStringTest, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", false},
      {"abc", "abd", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(64, 't'), std::string(64, 't'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualSecretString(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace veltrano::crypto
