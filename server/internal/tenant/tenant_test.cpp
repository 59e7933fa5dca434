/*
 * Pins down the identifier rules together with the exact error texts, so a change of wording fails
 * here as well. The cases run from the shared grammar through the reserved words, where Parse and
 * ParseStored differ, to the special scopes, the zero value and the panic of MustParse.
 */
#include "server/internal/tenant/tenant.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::tenant {
namespace {

TEST(ParseTest, AcceptsGrammar) {
  // Covers the edges of the grammar: a single letter, a single digit, both separators inside, and
  // the full 64 characters.
  for (const std::string& text :
       std::vector<std::string>{"apotheke-am-markt-7", "a", "0", "x_y-z", std::string(64, 'q')}) {
    auto id = Parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Text();
    EXPECT_EQ(id->String(), text);
    EXPECT_FALSE(id->IsZero());
    // Validate returns an Error, so false means that the identifier passed.
    EXPECT_FALSE(id->Validate()) << text;
  }
}

TEST(ParseTest, GrammarFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "tenant: invalid identifier: empty"},
      {std::string(65, 'a'), "tenant: invalid identifier: longer than 64 characters"},
      {"Apotheke", "tenant: invalid identifier: \"A\" at position 0"},
      {"-apotheke", "tenant: invalid identifier: \"-\" at position 0"},
      {"_x", "tenant: invalid identifier: \"_\" at position 0"},
      {"zwei worte", "tenant: invalid identifier: \" \" at position 4"},
      {"a.b", "tenant: invalid identifier: \".\" at position 1"},
      {"__platform__", "tenant: invalid identifier: \"_\" at position 0"},
      // The first byte of "ä" (0xC3) shows as the Latin-1 character of that code.
      {"bär", "tenant: invalid identifier: \"Ã\" at position 1"},
      {"a\x7f", "tenant: invalid identifier: \"\\x7f\" at position 1"},
      {"a\x85", "tenant: invalid identifier: \"\\u0085\" at position 1"},
  };
  for (const auto& c : cases) {
    // Both parsers have to fail alike here, since they differ only in the reserved words.
    for (auto parse : {&Parse, &ParseStored}) {
      auto id = parse(c.text);
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().Text(), c.message);
      EXPECT_TRUE(errors::Is(id.error(), kErrInvalid));
      EXPECT_FALSE(errors::Is(id.error(), kErrReserved));
    }
  }
}

TEST(ParseTest, ReservedWords) {
  for (const char* word :
       {"demo", "zerediva-staging", "platform", "system", "internal", "admin", "api", "health", "static", "assets"}) {
    auto id = Parse(word);
    ASSERT_FALSE(id) << word;
    EXPECT_EQ(id.error().Text(), Sprintf("tenant: reserved identifier: %q", word));
    EXPECT_TRUE(errors::Is(id.error(), kErrReserved));
    EXPECT_FALSE(errors::Is(id.error(), kErrInvalid));

    // The same word is accepted when it comes from storage, and Validate lets it pass as a scope
    // too.
    auto stored = ParseStored(word);
    ASSERT_TRUE(stored) << word;
    EXPECT_EQ(stored->String(), word);
    EXPECT_FALSE(stored->Validate());
  }
  // Exact match only.
  EXPECT_TRUE(Parse("demo2"));
  EXPECT_TRUE(Parse("apis"));
}

TEST(IDTest, SpecialScopes) {
  EXPECT_EQ(Demo().String(), "demo");
  EXPECT_TRUE(Demo().IsDemo());
  EXPECT_FALSE(Demo().Validate());

  EXPECT_EQ(PlatformScope.String(), "__platform__");
  EXPECT_TRUE(PlatformScope.IsPlatform());
  EXPECT_FALSE(PlatformScope.IsDemo());
  // Passes only through the exception in Validate; the same text is among the grammar failures
  // above.
  EXPECT_FALSE(PlatformScope.Validate());

  auto staging = ParseStored("zerediva-staging");
  ASSERT_TRUE(staging);
  EXPECT_TRUE(staging->IsZeredivaStaging());
  EXPECT_FALSE(staging->IsDemo());

  auto plain = Parse("apotheke");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->IsPlatform() || plain->IsDemo() || plain->IsZeredivaStaging());
  EXPECT_NE(*plain, Demo());
  EXPECT_EQ(*plain, MustParse("apotheke"));
}

TEST(IDTest, ZeroValueFailsValidate) {
  ID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(zero.IsPlatform());
  // The message differs from the "empty" of the parsers, which tells an unset scope from empty
  // input.
  Error err = zero.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tenant: invalid identifier: empty tenant scope");
  EXPECT_TRUE(errors::Is(err, kErrInvalid));
}

TEST(MustParseTest, PanicsWithErrorText) {
  try {
    // The capital letter fails the grammar, while "demo" below passes it and is refused as
    // reserved. FAIL returns from the test without throwing, so the handler cannot swallow it.
    MustParse("Demo");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "tenant.MustParse: tenant: invalid identifier: \"D\" at position 0");
  }
  try {
    MustParse("demo");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "tenant.MustParse: tenant: reserved identifier: \"demo\"");
  }
}

}  // namespace
}  // namespace veltrano::tenant
