// The letterhead from the settings document and the stored logo, on the real store.
#include <string>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/repository/settings/testing.h"

namespace veltrano::repository::settings {
namespace {

using testing::codeOf;

// The fields are set directly, with no document read in between, so Place itself has to trim:
// "10115" with "  Berlin " gives "10115 Berlin", and a city of blanks counts as empty. The last
// row shows that the test for a city that already begins with the code goes by characters, not by
// whole words: "1011" begins "10115 Berlin", so the city stands alone.
TEST(Letterhead, Place) {
  struct Case {
    std::string zip, city, want;
  };
  const Case cases[] = {
      {"10115", "  Berlin ", "10115 Berlin"},
      {"10115", "10115 Berlin", "10115 Berlin"},
      {"10115", "", "10115"},
      {"10115", "   ", "10115"},
      {"", " Berlin", "Berlin"},
      {"", "", ""},
      {"1011", "10115 Berlin", "10115 Berlin"},
  };
  for (const Case& c : cases) {
    Letterhead l;
    l.ZIP = c.zip;
    l.City = c.city;
    EXPECT_EQ(l.Place(), c.want) << c.zip << "|" << c.city;
  }
}

// The address is compared byte for byte, so one trailing blank already makes a fetched logo stale.
// An upload answers for whatever address is configured, even an empty one, but not once its image
// is gone.
TEST(Logo, CurrentFor) {
  const Logo fetched{"image/png", "img", "https://example.org/logo.png", time::Date(2026, 1, 2), ""};
  const Logo uploaded{"image/png", "img", "", {}, "upload"};
  // Only the body differs from the upload above, so the opposite result can come from nothing but
  // the missing image.
  Logo emptyUpload = uploaded;
  emptyUpload.Body.clear();
  struct Case {
    const Logo* logo;
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {&fetched, "https://example.org/logo.png", true},
      {&fetched, "https://example.org/other.png", false},
      {&fetched, "https://example.org/logo.png ", false},
      {&fetched, "", false},
      {&uploaded, "", true},
      {&uploaded, "https://anything", true},
      {&emptyUpload, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logo->CurrentFor(c.url), c.want) << c.url;
}

// The "source" member alone decides: the first row is an upload although it has no body. The
// comparison respects case, so "Upload" is a readable payload that is no upload, while a number
// there is an error and not false.
TEST(Logo, UploadedLogoPayload) {
  struct Case {
    std::string payload;
    bool want;
    bool fails;
  };
  const Case cases[] = {
      {R"({"contentType":"image/png","source":"upload"})", true, false},
      {R"({"contentType":"image/png"})", false, false},
      {R"({"source":"Upload"})", false, false},
      {R"({"source":""})", false, false},
      {R"({"source":5})", false, true},
      {"not json", false, true},
      {"", false, true},
  };
  for (const Case& c : cases) {
    auto r = UploadedLogoPayload(c.payload);
    if (c.fails) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(codeOf(r.error()), "internal.error");
      // A failed result holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(r) << c.payload << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.payload;
  }
}

class LetterheadAndLogo : public testing::RepositoryTest {
 protected:
  // Reads the record straight from the store, past the repository, so that tests can compare the
  // exact stored text. Any failed read gives "<absent>", which is not JSON and so cannot equal a
  // payload the tests expect.
  std::string storedLogo(const tenant::ID& t) {
    auto rec = store_->Documents().Get(Context(), t, store::kPharmacyLogo, "logo");
    return rec ? rec->Payload : "<absent>";
  }
};

// Members of the wrong type are dropped one at a time instead of failing the read: with a number
// as name and null as postal code, "Köln" still comes through. A "pharmacy" that is a plain string
// leaves the whole letterhead empty.
TEST_F(LetterheadAndLogo, LetterheadFromTheDocument) {
  struct Case {
    std::string doc;
    Letterhead want;
    std::string logoURL;
  };
  const Case cases[] = {
      {R"({"pharmacy":{"name":" Rosen-Apotheke ","officialName":"Rosen-Apotheke e.K.","street":"Hauptstr. 1",
           "zip":"10115","city":" Berlin","phone":"030 1","email":"a@b.de","logoText":"Seit 1900",
           "logoUrl":"  https://example.org/l.png "}})",
       {"Rosen-Apotheke", "Rosen-Apotheke e.K.", "Hauptstr. 1", "10115", "Berlin", "030 1", "a@b.de", "Seit 1900"},
       "https://example.org/l.png"},
      {R"({"pharmacy":"Rosen-Apotheke"})", {}, ""},
      {R"({"pharmacy":{"name":42,"city":"Köln","zip":null,"logoUrl":7}})", {"", "", "", "", "Köln", "", "", ""}, ""},
      {R"({"other":{}})", {}, ""},
  };
  for (const Case& c : cases) {
    const tenant::ID t = with(c.doc);
    auto l = repo_->Letterhead(Context(), t);
    ASSERT_TRUE(l) << c.doc << ": " << l.error().Text();
    EXPECT_EQ(*l, c.want) << c.doc;
    EXPECT_EQ(l->Named(), !c.want.Name.empty());
    auto url = repo_->LogoURL(Context(), t);
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, c.logoURL);
  }

  // A pharmacy that never saved settings gets an empty letterhead and no error, so callers can
  // tell it by Named.
  auto none = repo_->Letterhead(Context(), FreshTenant());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Letterhead{});
  EXPECT_FALSE(none->Named());
  auto noURL = repo_->LogoURL(Context(), FreshTenant());
  ASSERT_TRUE(noURL);
  EXPECT_EQ(*noURL, "");

  // An array is valid JSON but no settings document, so both reads fail instead of giving
  // defaults. A missing pharmacy scope is "internal.error" here too, unlike the logo calls, which
  // answer "tenant.unknown".
  const tenant::ID damaged = with(R"(["pharmacy"])");
  EXPECT_EQ(codeOf(repo_->Letterhead(Context(), damaged).error()), "internal.error");
  EXPECT_EQ(codeOf(repo_->LogoURL(Context(), damaged).error()), "internal.error");
  EXPECT_EQ(codeOf(repo_->Letterhead(Context(), tenant::ID()).error()), "internal.error");
  EXPECT_EQ(codeOf(repo_->LogoURL(Context(), tenant::ID()).error()), "internal.error");
}

// The image holds all 256 byte values, among them NUL and bytes that are not valid UTF-8, which a
// JSON string could not carry unencoded. The time has a fraction and an offset so that losing
// either would show.
TEST_F(LetterheadAndLogo, FetchedLogoRoundTripsEveryByte) {
  std::string image;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) image.push_back(static_cast<char>(b));
  auto at = time::ParseRFC3339("2026-12-27T01:02:03.25+01:00");
  ASSERT_TRUE(at);
  const Logo fetched{"image/png", image, "https://example.org/logo.png?v=1&x=<2>", *at, ""};
  ASSERT_FALSE(repo_->SaveLogo(Context(), tenant_, fetched));
  EXPECT_EQ(storedLogo(tenant_), R"({"contentType":"image/png","body":")" + codec::Base64Encode(image) +
                                     R"(","sourceUrl":"https://example.org/logo.png?v=1\u0026x=\u003c2\u003e",)"
                                     R"("fetchedAt":"2026-12-27T01:02:03.25+01:00"})");
  auto back = repo_->Logo(Context(), tenant_);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, fetched);
  EXPECT_FALSE((*back)->Uploaded());
  auto uploaded = UploadedLogoPayload(storedLogo(tenant_));
  ASSERT_TRUE(uploaded);
  EXPECT_FALSE(*uploaded);
}

TEST_F(LetterheadAndLogo, UploadReplacesAndDeleteIsIdempotent) {
  ASSERT_FALSE(repo_->SaveLogo(Context(), tenant_, {"image/png", "old", "https://example.org/a.png", {}, ""}));
  ASSERT_FALSE(repo_->SaveLogo(Context(), tenant_, {"image/jpeg", "new", "", {}, "upload"}));
  // "bmV3" is Base64 for "new". Nothing of the earlier fetched logo remains, its address included,
  // and the unset time is written as the first day of year 1.
  EXPECT_EQ(storedLogo(tenant_),
            R"({"contentType":"image/jpeg","body":"bmV3","sourceUrl":"","fetchedAt":"0001-01-01T00:00:00Z",)"
            R"("source":"upload"})");
  auto uploaded = UploadedLogoPayload(storedLogo(tenant_));
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(*uploaded);
  auto back = repo_->Logo(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->Uploaded());
  EXPECT_TRUE((*back)->CurrentFor(""));

  ASSERT_FALSE(repo_->DeleteLogo(Context(), tenant_));
  // The second call finds nothing to remove and must still succeed.
  ASSERT_FALSE(repo_->DeleteLogo(Context(), tenant_));
  auto gone = repo_->Logo(Context(), tenant_);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_FALSE(gone->has_value());
}

// Goes through the three states a fetched logo can meet: nothing stored, a fetched logo, an
// upload. Only the last one stops the write.
TEST_F(LetterheadAndLogo, FetchedLogoNeverReplacesAnUpload) {
  const Logo fetched{"image/png", "fetched", "https://example.org/a.png", time::Date(2026, 1, 2), ""};
  auto first = repo_->SaveFetchedLogo(Context(), tenant_, fetched);  // nothing stored yet
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, fetched);

  const Logo newer{"image/png", "newer", "https://example.org/b.png", time::Date(2026, 1, 3), ""};
  auto second = repo_->SaveFetchedLogo(Context(), tenant_, newer);  // over a fetched one
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, newer);

  const Logo upload{"image/jpeg", "mine", "", {}, "upload"};
  ASSERT_FALSE(repo_->SaveLogo(Context(), tenant_, upload));
  auto kept = repo_->SaveFetchedLogo(Context(), tenant_, fetched);
  ASSERT_TRUE(kept) << kept.error().Text();
  // The answer is the stored upload, not the logo passed in, so a caller has to go on with the
  // result. The read below shows that the store holds the same.
  EXPECT_EQ(*kept, upload);
  auto back = repo_->Logo(Context(), tenant_);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, upload);
  EXPECT_EQ(codeOf(repo_->SaveFetchedLogo(Context(), tenant::ID(), fetched).error()), "tenant.unknown");
}

TEST_F(LetterheadAndLogo, LogoFailures) {
  const tenant::ID none;
  EXPECT_EQ(codeOf(repo_->Logo(Context(), none).error()), "tenant.unknown");
  EXPECT_EQ(codeOf(repo_->SaveLogo(Context(), none, {"image/png", "x", "", {}, "upload"})), "tenant.unknown");
  EXPECT_EQ(codeOf(repo_->DeleteLogo(Context(), none)), "tenant.unknown");

  // Each payload breaks at another point: the Base64 of the body, the time format, and the
  // document not being an object.
  for (const char* payload : {R"({"body":"not base64!"})", R"({"fetchedAt":"yesterday"})", "[]"}) {
    Seed(tenant_, store::kPharmacyLogo, "logo", payload);
    auto bad = repo_->Logo(Context(), tenant_);
    ASSERT_FALSE(bad) << payload;
    EXPECT_EQ(codeOf(bad.error()), "internal.error");
    // A failed read neither repairs nor removes the damaged record.
    EXPECT_EQ(storedLogo(tenant_), payload);
  }
}

}  // namespace
}  // namespace veltrano::repository::settings
