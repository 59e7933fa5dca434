/*
 * Pins the pool's stored text, field rules, digests, candidate tests and clock mark, first in
 * memory and then through transactions on the fixture's store. Most cases start from freshPool or
 * threeStates, which satisfy the rules, and change one thing, so a refusal points at that change.
 * Expected texts are put together from kFreshGolden and candidateGolden rather than taken from the
 * encoder. The later fixtures also cover store failures, change notices and the demonstration
 * installation. An Error converts to true when it holds a failure, so ASSERT_FALSE on one means
 * success.
 */
#include "server/internal/servermanagement/pool.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::servermanagement {
namespace {

using smtest::candidate;
using smtest::challenge;
using smtest::codeOf;
using smtest::hexOf;
using smtest::kCreated;
using smtest::kMark;
using smtest::kOrigin;

// Sets the two fields whose defaults checkPool would refuse. kMark (05:06:07) lies after kCreated
// (05:00:00), so candidates created then pass the rule against the mark. Candidates stays null.
pairingPool freshPool() {
  pairingPool p;
  p.Origin = kOrigin;
  p.HighWater = kMark;
  return p;
}

// One candidate each prepared, approved, and approved and consumed.
pairingPool threeStates() {
  // Later tests rely on this order: index 0 has no challenge, index 1 is approved, and the third
  // is consumed as well. The IDs differ because a repeated one is refused.
  pairingPool p = freshPool();
  p.Candidates.emplace();
  p.Candidates->push_back(candidate("1"));
  p.Candidates->push_back(candidate("2"));
  p.Candidates->back().Challenge = challenge();
  p.Candidates->push_back(candidate("3"));
  p.Candidates->back().Challenge = challenge();
  p.Candidates->back().Consumed = true;
  return p;
}

// The error text is evaluated only if the expectation fails. The caller then gets an empty string
// and the test runs on.
std::string encoded(const pairingPool& p) {
  auto text = encodePairing(p);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

// Ends in "null}", five characters that other tests cut off with size() - 5 to put a list in their
// place.
const std::string kFreshGolden =
    R"({"Schema":2,"Bound":false,"Origin":"https://accounts.example","HighWater":"2026-03-04T05:06:07.1234567Z",)"
    R"("Candidates":null})";

// n becomes the last digit of the ID and of the device id. The 1772601000 inside the ID is the
// Unix second of 05:10:00, the same instant as ExpiresAt, as lifetimeFromID demands. An unset
// revocation time has no member in the device object.
std::string candidateGolden(char n, std::string_view challengeText, bool consumed) {
  return std::string(R"({"ID":"v2.1772601000.0000000000000000000000000000000)") + n + R"(",)" +
         R"("Device":{"enrollmentGeneration":"","id":"dev-)" + n +
         R"(","instanceId":"inst-1","name":"Kasse 1","pairedAt":"0001-01-01T00:00:00Z"},)"
         R"("Tenant":"apo-berlin","PharmacyName":"Stern-Apotheke","UserID":"user-1",)"
         R"("PollHash":")" +
         pairingHash(kPurposePoll, "poll-secret") + R"(","BearerHash":")" +
         pairingHash(kPurposeBearer, "bearer-token") + R"(","SecretHash":")" +
         pairingHash(kPurposeInstance, std::string(32, '\x07')) +
         R"(","CreatedAt":"2026-03-04T05:00:00Z","ExpiresAt":"2026-03-04T05:10:00Z","Challenge":)" +
         std::string(challengeText) + R"(,"Consumed":)" + (consumed ? "true" : "false") + "}";
}

// ---- stored form ----

TEST(PoolForm, GoldenEncodings) {
  EXPECT_EQ(encoded(freshPool()), kFreshGolden);

  // Trailing zeros of the fraction are dropped: 120 nanoseconds are written as .00000012.
  const std::string challengeText =
      R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","code":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",)"
      R"("expiresAt":"2026-03-04T05:05:00.00000012Z"})";
  EXPECT_EQ(encoded(threeStates()),
            kFreshGolden.substr(0, kFreshGolden.size() - 5) + "[" + candidateGolden('1', "null", false) + "," +
                candidateGolden('2', challengeText, false) + "," + candidateGolden('3', challengeText, true) + "]}");

  pairingPool pruned = threeStates();
  // All three candidates expire at exactly this instant, so none is left, and the emptied list is
  // written as "[]", not null.
  prune(pruned, kCreated + kCandidateLifetime);
  EXPECT_EQ(encoded(pruned), kFreshGolden.substr(0, kFreshGolden.size() - 5) + "[]}");
}

TEST(PoolForm, StrictCanonicalReadingRefusesEveryOtherText) {
  const std::string golden = encoded(threeStates());
  pairingPool back;
  ASSERT_FALSE(decodePairing(golden, back));
  // Equality covers version too; it is 0 on both sides because decoding does not set it.
  EXPECT_EQ(back, threeStates());
  pairingPool fresh;
  ASSERT_FALSE(decodePairing(kFreshGolden, fresh));
  EXPECT_FALSE(fresh.Candidates.has_value()) << "null stays null";

  // Replaces the first occurrence. The from text must occur in the golden text, otherwise find
  // returns npos and replace throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = kFreshGolden;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Many of these are JSON that a lenient parser would read as the same pool, such as the repeated
  // Bound whose last value is the right one. They are refused because the text differs from the
  // canonical encoding.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"reordered", replaced(R"("Schema":2,"Bound":false)", R"("Bound":false,"Schema":2)")},
      {"member in another case", replaced(R"("Schema")", R"("schema")")},
      {"extra member", replaced(R"("Candidates":null)", R"("Candidates":null,"Extra":1)")},
      {"repeated member", replaced(R"("Bound":false)", R"("Bound":true,"Bound":false)")},
      {"second value", kFreshGolden + "{}"},
      {"trailing space", kFreshGolden + " "},
      {"other spacing", replaced(R"("Schema":2)", R"("Schema": 2)")},
      {"other number form", replaced(R"("Schema":2)", R"("Schema":2.0)")},
      {"other escape", replaced("accounts", "\\u0061ccounts")},
      {"65,537 bytes", kFreshGolden + std::string(65537 - kFreshGolden.size(), ' ')},
      {"invalid UTF-8", replaced("accounts", "acc\xff")},
      {"empty", ""},
      {"null", "null"},
  };
  for (const auto& [name, text] : refused) {
    pairingPool target = freshPool();
    // Bound differs from both the default and the golden text, so a target that was reset or
    // partly filled before the refusal would show in the comparison.
    target.Bound = true;
    const pairingPool before = target;
    Error err = decodePairing(text, target);
    EXPECT_EQ(codeOf(err), "internal.unavailable") << name;
    EXPECT_EQ(target, before) << name << ": the target is left as it was";
  }
}

TEST(PoolForm, WritersRefuseAnEncodingOver64KiB) {
  pairingPool big = freshPool();
  // The origin alone takes 8 + 65536 + 8 = 65552 bytes, over the limit of 65,536 before any other
  // member. The encoder does not apply the origin rule, so size is the reason for the refusal.
  big.Origin = "https://" + std::string(65536, 'a') + ".example";
  EXPECT_EQ(codeOf(encodePairing(big)), "internal.unavailable");
}

// ---- field rules ----

TEST(FieldRules, Origin) {
  // Near misses around a plain origin: each refused text has one part too many, a port out of
  // range or a missing host. The last has 8 + 2041 = 2049 bytes, one over kMaxOrigin.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://accounts.example", true},
      {"https://accounts.example:8443", true},
      {"HTTPS://accounts.example", true},
      {"https://[::1]:443", true},
      {"https://accounts.example/", false},
      {"https://accounts.example/api", false},
      {"https://accounts.example?", false},
      {"https://accounts.example?a=1", false},
      {"https://accounts.example#", false},
      {"https://accounts.example#top", false},
      {"http://accounts.example", false},
      {"https://user@accounts.example", false},
      {"https://user:pw@accounts.example", false},
      {"https://accounts.example:0", false},
      {"https://accounts.example:65536", false},
      {"https://accounts.example:", false},
      {"https://:443", false},
      {"https:accounts.example", false},
      {"", false},
      {"https://" + std::string(2041, 'a'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(pairingOrigin(text), ok) << text;
  // 8 + 2040 = 2048 bytes, exactly the limit, which is still allowed.
  EXPECT_TRUE(pairingOrigin("https://" + std::string(2040, 'a')));
}

TEST(FieldRules, Text) {
  // The text with a NUL is built with its length, since a plain literal would end at the NUL.
  // U+009F is the last refused control character and U+00A0, right after it, is allowed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Stern-Apotheke", true},
      {"Löwen-Apotheke am Markt", true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"   ", false},
      {"", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\u0085b", false},
      {"a\u009fb", false},
      {"a\u00a0b", true},
      {"a\xff", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(pairingText(text, kMaxPharmacyName), ok) << text;
}

TEST(FieldRules, HexAndSecret) {
  EXPECT_TRUE(pairingHex(hexOf('a', 32), 32));
  // The second argument counts bytes, so 16 digits go with 8.
  EXPECT_TRUE(pairingHex("0123456789abcdef", 8));
  EXPECT_FALSE(pairingHex("0123456789ABCDEF", 8)) << "upper case";
  EXPECT_FALSE(pairingHex("0123456789abcdeg", 8));
  EXPECT_FALSE(pairingHex("0123456789abcde", 8));
  // Well-formed digits, but for 16 bytes where 32 are asked for.
  EXPECT_FALSE(pairingHex(hexOf('a', 16), 32));

  // Bytes of 0xfb begin with the 6-bit values 62 and 63, which are "-" and "_" here but "+" and
  // "/" in the standard alphabet. That makes the alphabet case below a real difference.
  const std::string secret = codec::Base64URLEncode(std::string(32, '\xfb'));
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_TRUE(pairingSecret(secret));
  EXPECT_FALSE(pairingSecret(secret + "=")) << "padded";
  // Cut to 43 characters to remove the padding, so the alphabet is the one thing wrong.
  EXPECT_FALSE(pairingSecret(codec::Base64Encode(std::string(32, '\xfb')).substr(0, 43))) << "standard alphabet";
  std::string lastSymbol = secret;
  // The last symbol carries two unused bits: setting one of them spells the same bytes another way.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The last symbol here is "s", value 44 (binary 101100). Setting the lowest bit gives 45, "t",
  // which stands for the same 32 bytes.
  lastSymbol.back() = alphabet[alphabet.find(lastSymbol.back()) | 1];
  EXPECT_FALSE(pairingSecret(lastSymbol)) << "non-canonical last symbol";
  // 31 bytes encode to 42 characters, so the length test refuses them.
  EXPECT_FALSE(pairingSecret(codec::Base64URLEncode(std::string(31, 'x'))));
}

TEST(FieldRules, DeviceAndTenant) {
  networkpairing::Device d{"", "dev-1", "inst-1", "Kasse", {}, std::nullopt};
  EXPECT_TRUE(candidateDevice(d));
  // Each change breaks one rule: the first three set what a candidate must leave unset, the others
  // spoil an identifier or the name's length.
  for (auto change : std::vector<std::function<void(networkpairing::Device&)>>{
           [](auto& x) { x.EnrollmentGeneration = "g"; },
           [](auto& x) { x.PairedAt = kMark; },
           [](auto& x) { x.RevokedAt = kMark; },
           [](auto& x) { x.ID = "dev 1"; },
           [](auto& x) { x.InstanceID = ""; },
           [](auto& x) { x.Name = std::string(161, 'n'); },
       }) {
    // A fresh copy for each change, so that faults do not add up and hide one another.
    networkpairing::Device bad = d;
    change(bad);
    EXPECT_FALSE(candidateDevice(bad));
  }
  // With value_or a refusal shows up as a failed comparison instead of an access to a missing
  // value.
  EXPECT_EQ(storedPairingTenant("demo").value_or(tenant::ID()), tenant::Demo());
  EXPECT_TRUE(storedPairingTenant("apo-berlin"));
  // Reserved names are refused although they look like identifiers.
  EXPECT_FALSE(storedPairingTenant("zerediva-staging"));
  EXPECT_FALSE(storedPairingTenant("__platform__"));
}

// ---- digests and candidate tests ----

TEST(Digests, FixedContextAndGoldenValues) {
  EXPECT_EQ(kPairingHashPrefix, "veltrano-pair/1");
  EXPECT_EQ(kPurposePoll, "poll");
  EXPECT_EQ(kPurposeBearer, "bearer");
  EXPECT_EQ(kPurposeInstance, "instkey");
  // Literal digests catch a changed order of the hashed parts or a lost zero byte, which comparing
  // pairingHash with itself would miss. candidateGolden calls pairingHash for the same three
  // inputs, so it leans on these values.
  EXPECT_EQ(pairingHash(kPurposePoll, "poll-secret"),
            "7e7aeaba5fe92e366cbb77888f38b691dc5ff4fff714e57c0422717f64938b1b");
  EXPECT_EQ(pairingHash(kPurposeBearer, "bearer-token"),
            "cace278a4cb8445d762c495e9b213eccfa546f1e5a651bfcfef8ba071f790a72");
  EXPECT_EQ(pairingHash(kPurposeInstance, std::string(32, '\x07')),
            "4092148abad27a5233b50f12a20db58d8c023d4539b040a6b6fcdf5aab4cc64d");
  // The same data under two purposes must differ, otherwise one secret could stand in for another.
  EXPECT_NE(pairingHash(kPurposePoll, "x"), pairingHash(kPurposeBearer, "x"));

  EXPECT_TRUE(equalDigest("abc", "abc"));
  EXPECT_FALSE(equalDigest("abc", "abd"));
  EXPECT_FALSE(equalDigest("abc", "abcd"));
  // pairingHash returns an empty text when it fails, and two failures must not match.
  EXPECT_FALSE(equalDigest("", ""));
}

TEST(CandidateTests, LiveAndMatches) {
  const storedCandidate c = candidate("1");
  EXPECT_TRUE(live(c, kCreated));
  // One nanosecond before expiry is still live; the expiry itself is not.
  EXPECT_TRUE(live(c, c.ExpiresAt - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(live(c, c.ExpiresAt));
  EXPECT_FALSE(live(c, kCreated - std::chrono::nanoseconds(1)));

  // These must be the secrets that candidate() stored as digests; the instance secret is given as
  // raw bytes.
  const presentedCandidate right{c.ID, c.Device, "poll-secret", "bearer-token", std::string(32, '\x07')};
  EXPECT_TRUE(matches(c, right));
  // One field is spoiled at a time, which shows that matches depends on each of the five.
  for (auto change : std::vector<std::function<void(presentedCandidate&)>>{
           [](auto& p) { p.ID += "0"; },
           [](auto& p) { p.Device.Name = "Kasse 2"; },
           [](auto& p) { p.PollSecret = "other"; },
           [](auto& p) { p.Bearer = "other"; },
           [](auto& p) { p.InstanceSecret = std::string(32, '\x08'); },
       }) {
    presentedCandidate wrong = right;
    change(wrong);
    EXPECT_FALSE(matches(c, wrong));
  }
}

TEST(CandidateTests, PruneDropsACandidateAtItsExpiry) {
  pairingPool p = threeStates();
  (*p.Candidates)[1] = candidate("2", kCreated + std::chrono::seconds(1));
  // The replaced candidate was created one second later and expires at 05:10:01. Pruning at
  // 05:10:00 drops the other two and keeps that one.
  prune(p, kCreated + kCandidateLifetime);
  ASSERT_TRUE(p.Candidates);
  ASSERT_EQ(p.Candidates->size(), 1u);
  // The ID is built with the same creation time because it carries the expiry.
  EXPECT_EQ((*p.Candidates)[0].ID, candidate("2", kCreated + std::chrono::seconds(1)).ID);
}

// ---- the high-water mark ----

TEST(HighWater, ObserveRefusesEveryReadingBeforeTheMark) {
  pairingPool p = threeStates();
  // A reading equal to the mark succeeds, so two operations within one clock tick both pass.
  auto same = observe(p, kMark);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same) << "the mark itself does not advance";
  EXPECT_EQ(p, threeStates());

  // From the smallest step to a whole year: there is no tolerance, and the distance makes no
  // difference.
  for (time::Duration back :
       {time::Duration(1), time::Duration(std::chrono::seconds(601)), time::Duration(std::chrono::hours(24 * 365))}) {
    auto r = observe(p, kMark - back);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r), "internal.unavailable");
    EXPECT_TRUE(errors::Is(r.error(), errClockBehindMark)) << back.count();
    EXPECT_EQ(p, threeStates()) << "the pool is unchanged";
  }
  // The zero time also lies before the mark, but it is refused as a reading before the mark is
  // consulted, so errClockBehindMark must not be its cause.
  for (time::Time bad : {time::Time(), time::Date(10000, 1, 1)}) {
    auto r = observe(p, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r), "internal.unavailable");
    EXPECT_FALSE(errors::Is(r.error(), errClockBehindMark));
    EXPECT_EQ(p, threeStates());
  }

  // One nanosecond ahead, given with an offset of one hour. The comparison goes by the instant, so
  // the offset neither helps nor hinders.
  auto ahead = observe(p, (kMark + std::chrono::nanoseconds(1)).WithOffset(3600));
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(*ahead);
  EXPECT_EQ(p.HighWater, kMark + std::chrono::nanoseconds(1));
  EXPECT_EQ(p.HighWater.Offset(), 0) << "kept in UTC";
}

TEST(HighWater, ResetDropsEveryCandidateAndKeepsTheRest) {
  pairingPool p = threeStates();
  p.Bound = true;
  // observe would refuse this reading as before the mark; resetPool is the way to move the mark
  // back.
  const time::Time earlier = kMark - std::chrono::hours(24 * 365);
  ASSERT_FALSE(resetPool(p, earlier));
  EXPECT_TRUE(p.Bound);
  EXPECT_EQ(p.Origin, kOrigin);
  EXPECT_EQ(p.HighWater, earlier);
  // The emptied list is "[]", because the pool did hold candidates.
  EXPECT_EQ(encoded(p), R"({"Schema":2,"Bound":true,"Origin":"https://accounts.example",)"
                        R"("HighWater":"2025-03-04T05:06:07.1234567Z","Candidates":[]})");
  EXPECT_EQ(codeOf(resetPool(p, time::Time())), "internal.unavailable");
}

// ---- on the real store ----

class StoredPool : public smtest::PlatformTest {
 protected:
  // The transaction callback can return just an Error, so the pool leaves through out. It is set
  // on the path that returns no error, which is why it may be read once err has been ruled out.
  Result<pairingPool> read(store::Store& s) {
    std::optional<pairingPool> out;
    Error err = s.InTx(Context(), [&](store::Store& tx) -> Error {
      auto p = readPairingPool(Context(), tx);
      if (!p) return p.error();
      out = *p;
      return Error();
    });
    if (err) return Fail(err);
    return *out;
  }
  // p is passed by reference and takes on the version the store gave it, so the caller can save it
  // again.
  Error save(store::Store& s, pairingPool& p) {
    return s.InTx(Context(), [&](store::Store& tx) { return savePairingPool(Context(), tx, p); });
  }
  // Goes to the document directly, past decoding and checkPool, so the tests see the stored bytes
  // even when the pool itself would be refused.
  std::string storedPayload() {
    auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kPairingPoolID);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? doc->Payload : "";
  }
};

TEST_F(StoredPool, RoundTripsByteForByte) {
  auto none = read(*store_);
  ASSERT_TRUE(none) << none.error().Text();
  // A missing document is no error; it reads as the default pool.
  EXPECT_EQ(*none, pairingPool{});
  EXPECT_EQ(none->version, 0);

  pairingPool p = freshPool();
  ASSERT_FALSE(save(*store_, p));
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(storedPayload(), kFreshGolden);
  // Another pool still at version 0 asks to create the document, which now exists.
  pairingPool stale = freshPool();
  EXPECT_TRUE(errors::Is(save(*store_, stale), store::kErrAlreadyExists)) << "the first save creates";

  // Saves a full list and then an emptied one over it, so each stored form passes through the
  // store and back.
  for (pairingPool want : {threeStates(), [] {
                             pairingPool pruned = threeStates();
                             prune(pruned, kCreated + kCandidateLifetime);
                             return pruned;
                           }()}) {
    // Takes over the version last stored; without it the save would count as a first creation and
    // be refused.
    want.version = p.version;
    ASSERT_FALSE(save(*store_, want));
    const std::string payload = storedPayload();
    EXPECT_EQ(payload, encoded(want));
    auto back = read(*store_);
    ASSERT_TRUE(back) << back.error().Text();
    // Equality includes version, so this also shows that the save wrote the new version into want.
    EXPECT_EQ(*back, want);
    p = *back;
  }
  EXPECT_EQ(storedPayload(), kFreshGolden.substr(0, kFreshGolden.size() - 5) + "[]}");
  pairingPool old = p;
  // Version 1 has been replaced twice since, so a write based on it must conflict instead of
  // overwriting the newer pool.
  old.version = 1;
  EXPECT_TRUE(errors::Is(save(*store_, old), store::kErrVersionConflict));
}

TEST_F(StoredPool, ReadChecksEveryRuleAndLeavesTheRecord) {
  // Each entry breaks one rule of checkPool, or of the tests it calls, in a pool that is otherwise
  // accepted. Index 0 is used for candidate rules and index 1 for challenge rules, because it has
  // a challenge.
  const std::vector<std::pair<std::string, std::function<void(pairingPool&)>>> cases = {
      {"schema 1", [](auto& p) { p.Schema = 1; }},
      {"origin with a path", [](auto& p) { p.Origin = "https://accounts.example/"; }},
      {"empty origin", [](auto& p) { p.Origin = ""; }},
      {"17 candidates",
       [](auto& p) {
         p.Candidates.emplace();
         // IDs 10 to 26 are all different, so the count is refused and not a repetition.
         for (int i = 0; i < 17; ++i) p.Candidates->push_back(candidate(std::to_string(10 + i)));
       }},
      {"zero high-water mark", [](auto& p) { p.HighWater = time::Time(); }},
      {"repeated id", [](auto& p) { p.Candidates->push_back((*p.Candidates)[0]); }},
      {"lifetime not 600 s", [](auto& p) { (*p.Candidates)[0].CreatedAt = kCreated - std::chrono::seconds(1); }},
      {"expiry not the id's",
       [](auto& p) {
         (*p.Candidates)[0].CreatedAt = kCreated + std::chrono::seconds(1);
         (*p.Candidates)[0].ExpiresAt = kCreated + kCandidateLifetime + std::chrono::seconds(1);
       }},
      {"created after the mark", [](auto& p) { p.HighWater = kCreated - std::chrono::nanoseconds(1); }},
      {"device paired", [](auto& p) { (*p.Candidates)[0].Device.PairedAt = kCreated; }},
      {"tenant reserved", [](auto& p) { (*p.Candidates)[0].Tenant = "zerediva-staging"; }},
      {"pharmacy name blank", [](auto& p) { (*p.Candidates)[0].PharmacyName = " "; }},
      {"user id with a space", [](auto& p) { (*p.Candidates)[0].UserID = "user 1"; }},
      {"upper-case digest",
       [](auto& p) { (*p.Candidates)[0].BearerHash = text::ToUpper((*p.Candidates)[0].BearerHash); }},
      {"consumed without challenge", [](auto& p) { (*p.Candidates)[0].Consumed = true; }},
      {"challenge past its allowance",
       [](auto& p) {
         (*p.Candidates)[1].Challenge->ExpiresAt = kCreated + 2 * kCandidateLifetime + std::chrono::nanoseconds(1);
       }},
      {"challenge before creation", [](auto& p) { (*p.Candidates)[1].Challenge->ExpiresAt = kCreated; }},
      {"challenge id upper case", [](auto& p) { (*p.Candidates)[1].Challenge->ID = hexOf('A', 16); }},
      {"challenge code short", [](auto& p) { (*p.Candidates)[1].Challenge->Code = "abc"; }},
  };
  for (const auto& [name, change] : cases) {
    pairingPool p = threeStates();
    change(p);
    const std::string payload = encoded(p);
    // Writes the text straight into the store. The encoder accepts a pool that breaks the field
    // rules, which is what lets these records be made.
    seedPlatform(kPairingPoolID, payload);
    auto r = read(*store_);
    EXPECT_EQ(codeOf(r), "internal.unavailable") << name;
    // A refused read must leave the evidence in place, byte for byte.
    EXPECT_EQ(storedPayload(), payload) << name << ": nothing rewrites the record";
  }
  // At the edge of the allowance the challenge is still well formed.
  pairingPool edge = threeStates();
  (*edge.Candidates)[1].Challenge->ExpiresAt = kCreated + 2 * kCandidateLifetime;
  // The challenge ends at 05:20:00, 1200 seconds after creation, the last instant allowed; the
  // case in the table was one nanosecond later.
  seedPlatform(kPairingPoolID, encoded(edge));
  EXPECT_TRUE(read(*store_));

  // This text already fails in decoding, for its spacing and missing members, before checkPool is
  // reached.
  seedPlatform(kPairingPoolID, R"({"Schema": 2})");
  EXPECT_EQ(codeOf(read(*store_)), "internal.unavailable");
}

TEST_F(StoredPool, StoreFailuresComeBackUnchanged) {
  const Error boom = errors::New("boom");
  // Fails calls on the pool's document and lets others through to the real store.
  auto failing = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.id == kPairingPoolID) a.fail = boom;
    return a;
  });
  // Compared with boom itself, so a wrapped or recoded error would fail here. A missing document
  // is the one store error that reading turns into a result.
  EXPECT_EQ(read(*failing).error(), boom);
  pairingPool p = freshPool();
  EXPECT_EQ(save(*failing, p), boom);
}

TEST_F(StoredPool, OnlyContentChangesPublishClients) {
  auto tracker = std::make_shared<datachanges::Tracker>(std::make_shared<time::FakeClock>(kCreated));
  // Writes go through observed, which passes them to store_ and reports changes to the tracker.
  auto observed = datachanges::Observe(store_, tracker);
  // Reading from an empty cursor gives the starting position for the first call of moved.
  std::string cursor = tracker->ReadAdministrative(Context(), tenant::PlatformScope, "")->Cursor;
  // Returns what changed since the previous call and moves the cursor on, so each expectation
  // below sees just the save before it. The calls depend on their order.
  auto moved = [&] {
    auto snap = tracker->ReadAdministrative(Context(), tenant::PlatformScope, cursor);
    EXPECT_TRUE(snap && !snap->Reset);
    cursor = snap->Cursor;
    return snap->Changed;
  };

  pairingPool p = freshPool();
  ASSERT_FALSE(save(*observed, p));
  EXPECT_EQ(moved(), std::vector<std::string>{"clients"}) << "creating the pool";

  // value_or(false) makes this fail both when the reading is refused and when the mark did not
  // move.
  ASSERT_TRUE(observe(p, kMark + std::chrono::seconds(5)).value_or(false));
  ASSERT_FALSE(save(*observed, p));
  // The save succeeded and the payload differs, yet no topic is published: a moved mark alone is
  // not news for clients.
  EXPECT_EQ(moved(), std::vector<std::string>{}) << "only the mark moved";

  // emplace turns the null list into an empty one and returns it, so the candidate can be added at
  // once.
  p.Candidates.emplace().push_back(candidate("1"));
  ASSERT_FALSE(save(*observed, p));
  EXPECT_EQ(moved(), std::vector<std::string>{"clients"}) << "a candidate was added";
}

// ---- the demonstration installation ----

class DemoBound : public smtest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The base fixture may have skipped or failed, and then there is no store to work with.
    if (IsSkipped() || HasFatalFailure()) return;
    setup::Config demo;
    demo.Demo = true;
    demo.Language = "de";
    // Writes the setup record that readDemoBound loads first.
    Error err = setup::NewRepository(store_)->Complete(Context(), demo);
    ASSERT_FALSE(err) << err.Text();
    config_.Demo = true;
    // Must equal the language in the setup record, or readDemoBound refuses the configuration.
    config_.Language = "de";
    config_.CompletedAt = kCreated;
  }

  // Carries the result out of the transaction through out, as StoredPool does for the pool.
  Result<demoBound> readBound(const Configuration& config) {
    std::optional<demoBound> out;
    Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
      auto b = readDemoBound(Context(), tx, config);
      if (!b) return b.error();
      out = *b;
      return Error();
    });
    if (err) return Fail(err);
    return *out;
  }

  Configuration config_;
};

TEST_F(DemoBound, BindsTheDemonstrationPharmacy) {
  pairingPool p = threeStates();
  // threeStates uses the tenant "apo-berlin"; one such candidate would be enough for a refusal.
  for (auto& c : *p.Candidates) c.Tenant = "demo";
  seedPlatform(kPairingPoolID, encoded(p));

  auto b = readBound(config_);
  ASSERT_TRUE(b) << b.error().Text();
  // Name and address come from the setup constants, the language from the configuration passed in.
  EXPECT_EQ(b->bound,
            (BoundInstallation{tenant::Demo(), "Demo-Apotheke", "https://accounts.demo.veltrano.example", "de", true}));
  EXPECT_EQ(b->pool.Candidates->size(), 3u);
  EXPECT_EQ(b->config, config_);
}

TEST_F(DemoBound, RefusesAForeignCandidateAnotherLanguageAndMissingSettings) {
  // The same pool as in the previous test, but with its candidates left at "apo-berlin".
  seedPlatform(kPairingPoolID, encoded(threeStates()));
  EXPECT_EQ(codeOf(readBound(config_)), "internal.unavailable") << "candidates of another pharmacy";

  // With the document gone the pool reads as empty and is accepted, so the language is the one
  // remaining reason for the next refusal.
  remove(tenant::PlatformScope, store::kSettings, std::string(kPairingPoolID));
  Configuration english = config_;
  english.Language = "en";
  EXPECT_EQ(codeOf(readBound(english)), "internal.unavailable");

  // The setup record stays, so that check passes and the missing settings document is what fails.
  // Its own code comes through, unlike the refusals above.
  remove(tenant::Demo(), store::kSettings, "settings");
  EXPECT_EQ(codeOf(readBound(config_)), "resource.not_found") << "a settings load failure passes unchanged";
}

}  // namespace
}  // namespace veltrano::servermanagement
