/*
 * Pins down three parts of the customer mail code: finding a reservation template by its exact ID,
 * marking an error as unsent, and turning templates and pharmacy records into JSON and back. The
 * lookup cases share two catalogues that differ by one template with an empty ID. The error checks
 * build a chain of wrapped errors and look into it from both ends. The JSON checks compare whole
 * strings, so key names and key order count as well as values.
 */
#include "server/internal/domain/customermail/customermail.h"

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace veltrano::customermail {
namespace {

// Name carries the identity in these tests: two templates may share an ID, and the name then tells
// which one was found.
Template tmpl(std::string id, std::string name) {
  Template t;
  t.ID = std::move(id);
  t.Key = "key-" + t.ID;
  t.Name = std::move(name);
  return t;
}

TEST(Catalogue, ReservationTemplate) {
  Catalogue c;
  c.Reservation = {tmpl("shipped", "first"), tmpl("Ready", "ready"), tmpl("shipped", "second")};
  c.Prescription = {tmpl("approved", "prescription"), tmpl("", "empty among prescriptions")};
  // Copied before the empty-ID template is added, so c keeps an empty ID among its prescription
  // templates but not among its reservation templates.
  Catalogue withEmpty = c;
  withEmpty.Reservation.push_back(tmpl("", "empty"));

  // The trailing-byte case passes a length of 8, the seven letters of "shipped" and a zero byte,
  // so a comparison that stopped at the zero byte would wrongly match.
  const struct {
    const char* name;
    const Catalogue& catalogue;
    std::string_view id;
    std::optional<std::string> want;  // the found template's name
  } cases[] = {
      {"an id present twice gives the first", c, "shipped", "first"},
      {"an id differing in case is not found", c, "ready", std::nullopt},
      {"an id of the prescription templates only is not found", c, "approved", std::nullopt},
      {"the empty id without an empty-id template", c, "", std::nullopt},
      {"the empty id with an empty-id template", withEmpty, "", "empty"},
      {"an id with a trailing byte is not found", c, std::string_view("shipped\0", 8), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::optional<Template> got = tc.catalogue.ReservationTemplate(tc.id);
    // Stops the test on a mismatch, so that *tc.want below is reached only when it holds a value.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (got) {
      EXPECT_EQ(got->Name, *tc.want);
    }
  }
  EXPECT_FALSE(Catalogue().ReservationTemplate("shipped"));
}

TEST(UnsentError, ReadsAsAndMatchesWhatItWraps) {
  const Error kNoTemplate = errors::New("customermail: template not found");
  const Error wrapped = errors::Errorf("shop: order mail for 1001: %w", kNoTemplate);
  const Error unsent = Unsent(wrapped);
  EXPECT_EQ(unsent.Text(), "shop: order mail for 1001: customermail: template not found");
  EXPECT_TRUE(errors::Is(unsent, kNoTemplate));
  EXPECT_TRUE(IsUnsent(unsent));
  // Unwrap gives the error one level down, which is the "shop: ..." wrapper and not kNoTemplate at
  // the root.
  const auto* u = errors::As<UnsentError>(unsent);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Unwrap(), wrapped);

  // Found anywhere in a chain; not in errors that never were unsent.
  const Error outer = errors::Errorf("shop: status write: %w", unsent);
  EXPECT_TRUE(IsUnsent(outer));
  EXPECT_TRUE(errors::Is(outer, kNoTemplate));
  EXPECT_FALSE(IsUnsent(wrapped));
  EXPECT_FALSE(IsUnsent(Error()));
  EXPECT_FALSE(Unsent(Error())) << "no failure stays none";
}

TEST(Records, JSONForms) {
  // The line break in the text comes out as the two characters \n, while the umlauts, braces and
  // ellipsis are written as they are.
  Template t{"7", "order-shipped", "Versand", "Ihre Bestellung {{order}}", "Hallo {{name}},\n…"};
  EXPECT_EQ(*json::Marshal(t),
            R"({"id":"7","key":"order-shipped","name":"Versand","subject":"Ihre Bestellung {{order}}",)"
            R"("text":"Hallo {{name}},\n…"})");
  // Empty fields are written as empty strings and not left out.
  EXPECT_EQ(*json::Marshal(Template()), R"({"id":"","key":"","name":"","subject":"","text":""})");

  Pharmacy p{"Apotheke Nord", "Hauptstraße 1", "Hinterhaus", "20095",    "Hamburg",  "Hausbank",  "HASPDEHHXXX",
             "DE02",          "A. Nord",       "+49 40 1",   "9-17 Uhr", "8-18 Uhr", "a@nord.de", "https://g.page/r/x"};
  const std::string golden =
      R"({"officialName":"Apotheke Nord","street":"Hauptstraße 1","streetAdd":"Hinterhaus","plz":"20095",)"
      R"("city":"Hamburg","bank":"Hausbank","bic":"HASPDEHHXXX","iban":"DE02","accountOwner":"A. Nord",)"
      R"("telefon":"+49 40 1","supportTime":"9-17 Uhr","openingTime":"8-18 Uhr","email":"a@nord.de",)"
      R"("googleReviewLink":"https://g.page/r/x"})";
  EXPECT_EQ(*json::Marshal(p), golden);
  EXPECT_EQ(*json::Marshal(Pharmacy()),
            R"({"officialName":"","street":"","streetAdd":"","plz":"","city":"","bank":"","bic":"","iban":"",)"
            R"("accountOwner":"","telefon":"","supportTime":"","openingTime":"","email":"","googleReviewLink":""})");

  Pharmacy back;
  // Reads the fixed text and not freshly marshalled output, so an error made alike in writing and
  // reading would still show.
  ASSERT_EQ(json::Unmarshal(golden, back), Error());
  EXPECT_EQ(back, p);
  Template tBack;
  ASSERT_EQ(json::Unmarshal(*json::Marshal(t), tBack), Error());
  EXPECT_EQ(tBack, t);
}

}  // namespace
}  // namespace veltrano::customermail
