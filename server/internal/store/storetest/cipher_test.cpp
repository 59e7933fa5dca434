#include "server/internal/store/storetest/cipher.h"

#include <gtest/gtest.h>

namespace veltrano::store::storetest {
namespace {

TEST(TestCipher, SealsPerTenantAndPurpose) {
  TestCipher c;
  const auto a = tenant::MustParse("apotheke-a"), b = tenant::MustParse("apotheke-b");
  auto s1 = c.Seal(a, "document/settings", "{\"x\":1}");
  auto s2 = c.Seal(a, "document/settings", "{\"x\":1}");
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(s1->starts_with("VTE2:"));
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(c.Open(a, "document/settings", *s1).value(), "{\"x\":1}");
  EXPECT_EQ(c.Open(b, "document/settings", *s1).error(), kErrDecryptionFailed);
  EXPECT_EQ(c.Open(a, "document/staff", *s1).error(), kErrDecryptionFailed);
  EXPECT_TRUE(errors::Is(c.Open(a, "document/settings", "VTE2:AAAA").error(), kErrMalformedEnvelope));
  EXPECT_TRUE(errors::Is(TestCipher("other").Open(a, "document/settings", *s1).error(), kErrUnknownKey));
  EXPECT_TRUE(c.Seal(a, "journal/protocol", "x"));
  EXPECT_TRUE(errors::Is(c.Seal(a, "secret/settings", "x").error(), kErrUnknownPurpose));
  EXPECT_TRUE(errors::Is(c.Seal(a, "document/nope", "x").error(), kErrUnknownCollection));
}

TEST(TestCipher, BlindIndexNormalises) {
  TestCipher c;
  const auto a = tenant::MustParse("apotheke-a"), b = tenant::MustParse("apotheke-b");
  EXPECT_EQ(NormalizeIndexValue("  Jürgen   STRAẞE\tﬁsch  Ćelik "), "juergen strasse fisch celik");
  auto t1 = c.BlindIndex(a, "customer-name", "Müller  Hans");
  auto t2 = c.BlindIndex(a, "customer-name", " mueller hans");
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->size(), 32u);
  EXPECT_EQ(*t1, *t2);
  EXPECT_NE(*t1, c.BlindIndex(b, "customer-name", "Müller Hans").value());
  EXPECT_NE(*t1, c.BlindIndex(a, "username", "Müller Hans").value());
  EXPECT_EQ(c.BlindIndex(a, "email", "x").error().Text(), "crypto: unknown blind-index field \"email\"");
  auto empty = c.BlindIndex(a, "username", "  \t ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), kErrEmptyIndexValue));
}

}  // namespace
}  // namespace veltrano::store::storetest
