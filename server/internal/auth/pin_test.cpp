/*
 * Checks PIN hashing from both ends: fixed strings made by the argon2 command-line tool must
 * verify, and freshly made ones must have the expected form and verify too. The rest covers
 * refusals, namely an empty PIN, a failing random source and a table of damaged stored strings.
 * VerifyPIN returns an Error, so EXPECT_FALSE on its result means the PIN was accepted. Refusals
 * go through Mismatch, which also pins the error text.
 */
#include "server/internal/auth/pin.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/rand.h"

namespace veltrano::auth {
namespace {

// Made with: echo -n 4711 | argon2 veltranosalt1234 -id -t 2 -k 19456 -p 1 -l 32 -e (and -l 16).
constexpr std::string_view kVector =
    "$argon2id$v=19$m=19456,t=2,p=1$dmVsdHJhbm9zYWx0MTIzNA$UfGPxWdEym9FJvIMA8IZfTHrMfa7X+AWsMDEPe1BRTE";
// Same PIN, salt and costs with a 16-byte output, which shows that the length is taken from the
// stored string.
constexpr std::string_view kVector16 = "$argon2id$v=19$m=19456,t=2,p=1$dmVsdHJhbm9zYWx0MTIzNA$8u0JbjN96WVnZsiw96QiCA";

// Only the one sentinel, so callers cannot tell a wrong PIN from an unreadable string.
bool Mismatch(const Error& err) { return err && err.Text() == "auth: the station PIN does not verify"; }

TEST(PINTest, ReferenceVectorsVerify) {
  EXPECT_FALSE(VerifyPIN("4711", kVector));
  EXPECT_FALSE(VerifyPIN("4711", kVector16));
  EXPECT_TRUE(Mismatch(VerifyPIN("4712", kVector)));
  // A trailing space counts as part of the PIN; nothing is trimmed.
  EXPECT_TRUE(Mismatch(VerifyPIN("4711 ", kVector)));
  EXPECT_TRUE(Mismatch(VerifyPIN("4712", kVector16)));
}

TEST(PINTest, FreshSaltsBothVerify) {
  auto a = HashPIN("2468");
  auto b = HashPIN("2468");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Unpadded base64 turns the 16-byte salt into 22 characters and the 32-byte hash into 43.
  const std::regex form(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_FALSE(VerifyPIN("2468", *a));
  EXPECT_FALSE(VerifyPIN("2468", *b));
  EXPECT_TRUE(Mismatch(VerifyPIN("2469", *a)));
}

TEST(PINTest, EmptyPINNeverVerifies) {
  // Hashing succeeds here, so the derived bytes would match below; the refusal can come only from
  // VerifyPIN's own check for an empty PIN.
  auto empty = HashPIN("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Mismatch(VerifyPIN("", *empty)));
  EXPECT_TRUE(Mismatch(VerifyPIN("", kVector)));
}

class FailingSource : public rand::Source {
 public:
  // Reports failure without touching the buffer, so HashPIN has to stop here instead of going on
  // with its zeroed salt.
  Error Read(std::span<std::uint8_t>) override { return errors::New("device gone"); }
};

TEST(PINTest, RandomFailureIsReported) {
  auto restore = rand::SetDefaultForTesting(std::make_shared<FailingSource>());
  auto h = HashPIN("1234");
  ASSERT_FALSE(h);
  // The whole text is compared, so the cause must survive behind the prefix.
  EXPECT_EQ(h.error().Text(), "auth: reading randomness for a PIN salt: device gone");
}

TEST(PINTest, StoredStringRefusals) {
  // Salt and hash are those of kVector, so with unchanged parameters the built string verifies
  // 4711 and a refusal comes from the part a row alters.
  constexpr std::string_view salt = "dmVsdHJhbm9zYWx0MTIzNA";
  constexpr std::string_view hash = "UfGPxWdEym9FJvIMA8IZfTHrMfa7X+AWsMDEPe1BRTE";
  auto with = [&](std::string_view alg, std::string_view ver, std::string_view params, std::string_view s,
                  std::string_view h) {
    return "$" + std::string(alg) + "$" + std::string(ver) + "$" + std::string(params) + "$" + std::string(s) + "$" +
           std::string(h);
  };
  // The order of m, t and p is free; these two are accepted.
  EXPECT_FALSE(VerifyPIN("4711", with("argon2id", "v=19", "t=2,m=19456,p=1", salt, hash)));
  EXPECT_FALSE(VerifyPIN("4711", with("argon2id", "v=19", "p=1,t=2,m=19456", salt, hash)));
  // Most rows fail in the parser. "repeated key" gets through each item and is caught by the final
  // zero check. The three rows about library floors parse cleanly and are refused by Argon2
  // itself, which wants at least 8 salt bytes, 4 output bytes and 8 KiB per lane: "YWJjZA" is 4
  // bytes, "YWJj" is 3, and m=7 is one KiB short.
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"four items", with("argon2id", "v=19", "m=19456,t=2,p=1,x=1", salt, hash)},
      {"two items", with("argon2id", "v=19", "m=19456,t=2", salt, hash)},
      {"zero memory", with("argon2id", "v=19", "m=0,t=2,p=1", salt, hash)},
      {"parallelism 256", with("argon2id", "v=19", "m=19456,t=2,p=256", salt, hash)},
      {"over 32 bits", with("argon2id", "v=19", "m=4294967296,t=2,p=1", salt, hash)},
      {"signed number", with("argon2id", "v=19", "m=+19456,t=2,p=1", salt, hash)},
      {"long key", with("argon2id", "v=19", "mm=19456,t=2,p=1", salt, hash)},
      {"unknown key", with("argon2id", "v=19", "m=19456,t=2,x=1", salt, hash)},
      {"repeated key", with("argon2id", "v=19", "m=19456,t=2,t=2", salt, hash)},
      {"argon2i", with("argon2i", "v=19", "m=19456,t=2,p=1", salt, hash)},
      {"version 16", with("argon2id", "v=16", "m=19456,t=2,p=1", salt, hash)},
      {"no version key", with("argon2id", "19", "m=19456,t=2,p=1", salt, hash)},
      {"empty salt", with("argon2id", "v=19", "m=19456,t=2,p=1", "", hash)},
      {"empty hash", with("argon2id", "v=19", "m=19456,t=2,p=1", salt, "")},
      {"padded salt", with("argon2id", "v=19", "m=19456,t=2,p=1", "dmVsdHJhbm9zYWx0MTIzNA==", hash)},
      {"url alphabet",
       with("argon2id", "v=19", "m=19456,t=2,p=1", salt, "UfGPxWdEym9FJvIMA8IZfTHrMfa7X-AWsMDEPe1BRTE")},
      {"salt below the library floor", with("argon2id", "v=19", "m=19456,t=2,p=1", "YWJjZA", hash)},
      {"output below the library floor", with("argon2id", "v=19", "m=19456,t=2,p=1", salt, "YWJj")},
      {"memory below 8 KiB per lane", with("argon2id", "v=19", "m=7,t=2,p=1", salt, hash)},
      {"no leading dollar", std::string(kVector.substr(1))},
      {"seven pieces", std::string(kVector) + "$"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the later ones, and the name
    // tells which row it was.
    EXPECT_TRUE(Mismatch(VerifyPIN("4711", c.stored))) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::auth
