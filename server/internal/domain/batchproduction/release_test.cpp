/*
 * Checks the words and licences of the release enums over known and unknown numbers, that one
 * integrity status alone allows use, and that cloned signatures are independent of their source.
 */
#include "server/internal/domain/batchproduction/release.h"

#include <gtest/gtest.h>

namespace veltrano::batchproduction {
namespace {

TEST(Vocabulary, Words) {
  struct Case {
    // One raw number read as each of the four enums in turn. The enums differ in length, so 3 is a
    // role, a kind and a status but not a source.
    int value;
    const char* role;
    bool licensed;
    const char* source;
    const char* kind;
    const char* integrity;
  };
  for (const Case& c : {
           Case{0, "unknown", false, "unknown", "unknown", "unsigned"},
           Case{1, "admin", true, "platform", "internal-release", "invalid"},
           Case{2, "pharmacist", true, "settings", "qes-hba", "unverifiable"},
           Case{3, "assistant", true, "unknown", "drawn", "verified"},
           Case{4, "unknown", false, "unknown", "unknown", "unsigned"},
           Case{7, "unknown", false, "unknown", "unknown", "unsigned"},
           Case{255, "unknown", false, "unknown", "unknown", "unsigned"},
       }) {
    const auto v = static_cast<std::uint8_t>(c.value);
    EXPECT_EQ(String(static_cast<AccountRole>(v)), c.role) << c.value;
    EXPECT_EQ(Licensed(static_cast<AccountRole>(v)), c.licensed) << c.value;
    EXPECT_EQ(String(static_cast<AccountSource>(v)), c.source) << c.value;
    EXPECT_EQ(String(static_cast<SignatureKind>(v)), c.kind) << c.value;
    EXPECT_EQ(String(static_cast<IntegrityStatus>(v)), c.integrity) << c.value;
  }
}

TEST(Integrity, OnlyVerifiedAllowsUse) {
  // Runs past the last status, 3, so that numbers without a name are shown to deny use as well.
  for (int s = 0; s < 8; ++s) {
    Integrity in;
    in.Status = static_cast<IntegrityStatus>(s);
    EXPECT_EQ(in.AllowsUse(), s == 3) << s;
  }
}

TEST(Signature, CloneSharesNothing) {
  Signature s;
  s.Kind = SignatureKind::kQESHBA;
  s.Account = Account{"acc-1", "anna", AccountRole::kPharmacist, AccountSource::kPlatform, "apotheke-1"};
  s.Certificate = signatures::Certificate{"CN=Anna", "01", {"MIIB"}};
  s.Container = signatures::Container::kCAdES;
  Signature copy = s.Clone();
  // Changes the copy in its nested list and its optional account, the places where a shallow copy
  // would reach back into s.
  copy.Certificate->Chain.emplace_back("MIIC");
  copy.Account->Username = "berta";
  EXPECT_EQ(s.Certificate->Chain.size(), 1u);
  EXPECT_EQ(s.Account->Username, "anna");
  EXPECT_FALSE(Clone(std::optional<Account>()));
  EXPECT_FALSE(Clone(std::optional<Signature>()));
  EXPECT_EQ(Clone(std::optional<Signature>(s)), s);
}

}  // namespace
}  // namespace veltrano::batchproduction
