// Customer mail templates: the pure helpers, then the catalogue and renders against the fake dashboard.
#include "server/internal/integrations/telemedicine/mail.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/entities.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using customermail::Catalogue;
using customermail::Content;
using customermail::Template;
using dashboardtest::JSON;
using dashboardtest::Reply;

// The UTF-8 bytes of a no-break space (U+00A0) and the euro sign (U+20AC). The rendered amounts
// end in exactly these five bytes, so an ordinary blank before the sign would fail the
// comparisons.
const std::string kNBSPEuro = "\xC2\xA0\xE2\x82\xAC";

// A parse failure is recorded with the offending text but does not stop the test, because EXPECT,
// unlike ASSERT, carries on and the value is returned anyway.
json::Value parse(std::string_view text) {
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(text, v)) << text;
  return v;
}

// Asks for both the public error code and the internal text, since other failures can carry the
// same code. An error without an application error in it, including no error at all, counts as
// false, so a render that wrongly succeeds fails the expectation.
bool isMailFault(const Error& err) {
  auto api = apperr::From(err);
  return api && api->Code() == "partner.unexpected_response" &&
         err.Text().find("telemedicine: customer mail template cannot be resolved") != std::string::npos;
}

TEST(HTMLEntities, TheGeneratedTableAndTheUnescaper) {
  // These totals pin the table, so an entry lost or doubled when it is generated again shows up
  // here. 106 of the names stand without a closing semicolon, the old spellings that HTML also
  // accepts bare.
  EXPECT_EQ(htmlEntities().size(), 2231u);
  std::size_t bare = 0;
  for (const auto& e : htmlEntities()) bare += e.name.ends_with(';') ? 0 : 1;
  EXPECT_EQ(bare, 106u);
  ASSERT_NE(findHTMLEntity("amp;"), nullptr);
  EXPECT_EQ(findHTMLEntity("amp;")->first, U'&');
  ASSERT_NE(findHTMLEntity("amp"), nullptr);
  // Some names stand for two code points, here U+2AA1 followed by the combining U+0338, so a user
  // of the table has to emit the second as well. The name has no bare form, hence the failed
  // lookup without the semicolon.
  const htmlEntity* two = findHTMLEntity("NotNestedLessLess;");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->first, 0x2AA1u);
  EXPECT_EQ(two->second, 0x0338u);
  EXPECT_EQ(findHTMLEntity("NotNestedLessLess"), nullptr);

  struct Case {
    std::string in, out;
  };
  // In "&notit;" the longest known name is the bare "not", so the rest "it;" stays as text.
  // Numeric 128 becomes the euro sign, as HTML maps that range through Windows-1252. Zero, a
  // surrogate and a number above 0x10FFFF each become U+FFFD, while unknown names and references
  // without digits are left as they came.
  const Case cases[] = {
      {"Fish &amp; Chips", "Fish & Chips"},
      {"Fish &amp Chips", "Fish & Chips"},
      {"&lt;b&gt;", "<b>"},
      {"M&uuml;ller", "M\xC3\xBCller"},
      {"&notit;", "\xC2\xACit;"},
      {"&NotNestedLessLess;", "\xE2\xAA\xA1\xCC\xB8"},
      {"&#39;&#x27;&#X27", "'''"},
      {"&#9", "\t"},
      {"&#128;", "\xE2\x82\xAC"},
      {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&unknown; & &; &#; &#x;", "&unknown; & &; &#; &#x;"},
      {"a&", "a&"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeHTML(c.in), c.out) << c.in;
}

TEST(MailBlocks, ParagraphMarkup) {
  // The empty line before the paragraph stays empty because no paragraph is open there. The one
  // inside the open "<p>" becomes "<br/>", as otherwise the gap would vanish in the rendered HTML.
  EXPECT_EQ(wrapMailBlocks("Hallo\n\n<p>Ihre Bestellung\n\nist da.</p>"),
            "<p>Hallo</p>\n\n<p>Ihre Bestellung\n<br/>\nist da.</p>");
  // Blanks around each line are dropped before the markup is examined, so an indented "<p>" still
  // opens a paragraph and the lines up to its "</p>" are not wrapped a second time.
  EXPECT_EQ(wrapMailBlocks("  Hallo  \n\n  <p>offen  \n\n  zu</p>  "), "<p>Hallo</p>\n\n<p>offen\n<br/>\nzu</p>");
  EXPECT_EQ(wrapMailBlocks("<pre>x</pre>\nnext"), "<pre>x</pre>\nnext") << "\"<pre\" counts as \"<p\"";
  EXPECT_EQ(wrapMailBlocks(""), "");
}

TEST(MailValues, AmountsAndDates) {
  struct Case {
    std::string in, out;
  };
  // Amounts come out with a dot between thousands, a comma and two decimals. Text that is not
  // completely a finite number gives an empty string: "12abc" is refused instead of being read as
  // 12, and so are "NaN" and "inf".
  const Case amounts[] = {
      {"2345678.9", "2.345.678,90" + kNBSPEuro},
      {"-0.5", "-0,50" + kNBSPEuro},
      {"12", "12,00" + kNBSPEuro},
      {"999", "999,00" + kNBSPEuro},
      {"1234.5", "1.234,50" + kNBSPEuro},
      {"", ""},
      {"x", ""},
      {"NaN", ""},
      {"inf", ""},
      {"12abc", ""},
  };
  for (const Case& c : amounts) EXPECT_EQ(mailAmount(c.in), c.out) << c.in;
  // An instant is shown as the day in Central European time: 23:30 UTC on 31 December is 00:30 on
  // 1 January (one hour ahead), and 22:30 UTC on 31 July is 00:30 on 1 August (two hours ahead in
  // summer). A plain date keeps its day, and a day the calendar lacks gives an empty string.
  const Case dates[] = {
      {"2024-12-31T23:30:00Z", "01.01.2025"},
      {"2024-07-31T22:30:00.123Z", "01.08.2024"},
      {"2024-03-05", "05.03.2024"},
      {"2024-02-30", ""},
      {"31.12.2024", ""},
      {"", ""},
  };
  for (const Case& c : dates) EXPECT_EQ(mailDate(c.in), c.out) << c.in;
  EXPECT_EQ(htmlEscape("<a href=\"x\">Tom & Jerry's</a>"), "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
}

TEST(MailCatalogueItems, OneBadRowFailsItsKindOnly) {
  // Builds an inactive row that is valid apart from the three given fields, so a fault can be
  // traced to the key, the name or the tab.
  const auto row = [](std::string key, std::string name, std::string tab) {
    return mailTemplateRow{std::move(key), std::move(name), std::move(tab), "Betreff", "Text", false};
  };
  const std::vector<mailTemplateRow> rows = {
      row("A", "Eins", "order_status"), row("P", "Rezept", "prescription_status"), row("B", "Zwei", "order_delivery"),
      row("P", "Rezept 2", "prescription_status"), row("", "", "other")};
  // Both "order_status" and "order_delivery" feed the reservation kind. The repeated key "P" and
  // the row without key and name sit under other tabs and must not disturb it.
  auto reservation = catalogueItems(rows, kMailKindReservation);
  ASSERT_TRUE(reservation);
  // The key serves as id and key alike, the order of the rows is kept, and the plain text has
  // already been wrapped into a paragraph.
  EXPECT_EQ(*reservation, (std::vector<Template>{{"A", "A", "Eins", "Betreff", "<p>Text</p>"},
                                                 {"B", "B", "Zwei", "Betreff", "<p>Text</p>"}}));
  EXPECT_TRUE(isMailFault(catalogueItems(rows, kMailKindPrescription).error())) << "a repeated key";
  EXPECT_TRUE(isMailFault(catalogueItems(rows, "other").error()));
  // A key or name made of blanks alone is treated like a missing one.
  for (mailTemplateRow bad : {row(" ", "N", "order_status"), row("K", " ", "order_status")}) {
    EXPECT_TRUE(isMailFault(catalogueItems({bad}, kMailKindReservation).error()));
  }
  mailTemplateRow big = row("K", "N", "order_status");
  // One byte above the subject limit of 1000; the row with exactly 1000 below is accepted.
  big.subject = std::string(1001, 's');
  EXPECT_TRUE(isMailFault(catalogueItems({big}, kMailKindReservation).error()));
  big.subject = std::string(1000, 's');
  // Exactly 100,000 bytes pass although wrapping adds "<p>" and "</p>", so the limit applies to
  // the template as received. The active flag makes no difference: the earlier rows were accepted
  // with false, this one with true.
  big.templateText = std::string(100'000, 't');
  big.c_active = true;
  EXPECT_TRUE(catalogueItems({big}, kMailKindReservation));
  big.templateText += 't';
  EXPECT_TRUE(isMailFault(catalogueItems({big}, kMailKindReservation).error()));
}

TEST(MailRender, PlaceholdersEscapingAndLimits) {
  mailValueMap values = {{"NAME", "M&uuml;ller & <S\xC3\xB6hne>"}, {"NR", "B-1"}, {"BRACES", "a}}b"}};
  // renderMailContent expects values that are already escaped, as it inserts them unchanged.
  // Leaving this step out would put "<Söhne>" into the text as a tag.
  for (auto& [k, v] : values) v = htmlEscape(v);
  auto content = renderMailContent("Bestellung {{ NR\n}} f\xC3\xBCr {{NAME}}", "<p>{{NAME}}: {{NR}}</p>", values);
  ASSERT_TRUE(content) << content.error().Text();
  // The subject is plain text, so its entities are resolved after the insertion, and just once:
  // the escaped "M&amp;uuml;ller" returns to the literal "M&uuml;ller" and not to "Mü". The text
  // below keeps the escaped form.
  EXPECT_EQ(content->Subject, "Bestellung B-1 f\xC3\xBCr M&uuml;ller & <S\xC3\xB6hne>");
  EXPECT_EQ(content->Text, "<p>M&amp;uuml;ller &amp; &lt;S\xC3\xB6hne&gt;: B-1</p>");
  EXPECT_EQ(renderMailContent("&auml;&amp &#64;", "x", values)->Subject, "\xC3\xA4& @");

  // The rendered size counts, not the template's: 99,997 bytes plus the three of "B-1" make
  // exactly 100,000, although the template with its six-byte placeholder has 100,003.
  const std::string fits = std::string(100'000 - 3, 'x');
  EXPECT_TRUE(renderMailText(fits + "{{NR}}", values));
  // Each of these ends in the fault instead of a half-rendered mail: an unknown name, a leftover
  // code tag, a value that brings in closing braces, an unpaired brace on either side, and a
  // result of 100,001 bytes.
  for (const std::string& bad : {std::string("{{UNKNOWN}}"), std::string("<% code %>"), std::string("{{BRACES}}"),
                                 std::string("open {{NR"), std::string("close }}"), fits + "x{{NR}}"}) {
    EXPECT_TRUE(isMailFault(renderMailText(bad, values).error())) << bad.substr(0, 30);
  }
  EXPECT_TRUE(isMailFault(renderMailContent(std::string(1001, 'x'), "t", values).error()));
  // 995 characters and two "&amp;" are 1005 bytes as written, but 997 once resolved.
  EXPECT_TRUE(renderMailContent(std::string(995, 'x') + "&amp;&amp;", "t", values)) << "counted after resolving";
  EXPECT_TRUE(hasMailPlaceholder("a {{ PAYMENT_URL }} b", "PAYMENT_URL"));
  // The whole name has to match. "MICROPAYMENT_URL" ends in "PAYMENT_URL", so a plain substring
  // search would report a placeholder that is not there.
  EXPECT_FALSE(hasMailPlaceholder("a {{MICROPAYMENT_URL}} b", "PAYMENT_URL"));
}

TEST(MailRender, TheValuesOfARow) {
  // The row mixes good and awkward input: "addAdress" is an object and so has no text, the token
  // needs query encoding, the last name needs HTML escaping, and the payment link has a scheme
  // that must not reach the mail.
  const json::Value row = parse(R"json({
    "orderNr": "B-7", "createdAt": "2024-12-31T23:30:00Z", "amount": 2345678.9, "token": "t k&n",
    "customer": {"salutation": "female", "firstName": "Erika", "lastName": "O'Neil", "street": "Weg 1",
                 "plz": "10115", "city": "Berlin", "addAdress": {}},
    "pickupBranch": {"name": "Filiale", "street": "Markt 2", "plz": "10117", "city": "Berlin"},
    "shipment": {"DHL": {"shipmentNo": "00340 1"}, "APOMAP": {"id": "AP-9"}},
    "paymentProvider": {"UNZER": {"redirectUrl": "javascript:alert(1)"}}
  })json");
  customermail::Pharmacy p;
  p.OfficialName = "Apotheke am Markt";
  p.Street = "Markt 1";
  p.StreetAdd = "Hinterhaus";
  p.PLZ = "10117";
  p.City = "Berlin";
  p.Email = "info@apotheke.example";
  MailHosts hosts;
  hosts.APOMAPTracking = "tracking.apomap.example";
  const auto v = mailValues(row, "https://dash.example", p, hosts);
  EXPECT_EQ(v.at("SALUTATION"), "Sehr geehrte Frau Erika O&#39;Neil");
  EXPECT_EQ(v.at("ORDER_DATE"), "01.01.2025");
  EXPECT_EQ(v.at("AMOUNT"), "2.345.678,90" + kNBSPEuro);
  // The empty "addAdress" leaves no blank line between the name and the street.
  EXPECT_EQ(v.at("DELIVER_ADRESS"), "Erika O&#39;Neil\nWeg 1\n10115 Berlin");
  EXPECT_EQ(v.at("PHARMACY.ADRESS"), "Apotheke am Markt, Markt 1 - Hinterhaus, 10117 Berlin");
  EXPECT_EQ(v.at("PICKUP_BRANCH"), "Filiale\nMarkt 2\n10117 Berlin");
  EXPECT_EQ(v.at("PHARMACY.EMAIL"), "<a href=\"mailto:info@apotheke.example\">info@apotheke.example</a>");
  // The token is encoded for a query: the blank becomes "+" and "&" becomes "%26", which would
  // otherwise start a second parameter.
  EXPECT_EQ(v.at("ORDER_CONFIRM_LINK"),
            "<a clicktracking=off href=\"https://dash.example/confirm-order?token=t+k%26n\">hier</a>");
  EXPECT_EQ(v.at("DHL_TRACKING_LINK"),
            "<a clicktracking=off href=\"https://www.dhl.de/de/privatkunden/pakete-empfangen/verfolgen.html"
            "?piececode=00340+1\">00340 1</a>");
  EXPECT_EQ(v.at("UNZER_PAYLINK"), "") << "only http and https links";
  EXPECT_EQ(v.at("GO_TRACKING_LINK"), "");
  EXPECT_EQ(v.at("APOMAP_TRACKING_INFO"),
            "Der Status der Sendung kann auf <a clicktracking=off href=\"https://tracking.apomap.example/\" "
            "target=\"_blank\">tracking.apomap.example</a> verfolgt werden. Daf\xC3\xBCr wird die Tracking-ID AP-9 und "
            "die Empf\xC3\xA4nger-Postleitzahl ben\xC3\xB6tigt.");
  // Names without a value, such as GO_TRACKING_LINK, are present with an empty string. That
  // matters because a missing name counts as unknown and fails the render, while an empty one
  // renders as nothing.
  EXPECT_EQ(v.size(), 26u);
}

TEST(MailRender, TrackingLinksLeadToTheCarriersHosts) {
  const json::Value row = parse(R"json({"shipment": {"DHL": {"shipmentNo": "0034"},
    "DHL_EXPRESS": {"shipmentTrackingNumber": "JD01"}, "GO": {"hwbNumber": "G 7"}, "APOMAP": {"id": "AP-9"}}})json");
  const auto link = [](const std::string& target, const std::string& number) {
    return "<a clicktracking=off href=\"https://" + target + "\">" + number + "</a>";
  };
  const std::string dhl = "/de/privatkunden/pakete-empfangen/verfolgen.html?piececode=";
  const std::string go = "/deu_de/sendungsverfolgung.html?reference=";

  // With no hosts configured the carrier links use built-in hosts. The APOMAP text has no such
  // default and stays empty, even though the row carries an id.
  const auto byDefault = mailValues(row, "https://dash.example", {}, MailHosts{});
  EXPECT_EQ(byDefault.at("DHL_TRACKING_LINK"), link("www.dhl.de" + dhl + "0034", "0034"));
  EXPECT_EQ(byDefault.at("DHL_EXPRESS_TRACKING_LINK"), link("www.dhl.de" + dhl + "JD01", "JD01"));
  EXPECT_EQ(byDefault.at("GO_TRACKING_LINK"), link("www.general-overnight.com" + go + "G+7", "G 7"));
  EXPECT_EQ(byDefault.at("APOMAP_TRACKING_INFO"), "") << "no APOMAP site is known";

  // Configured names replace just the host; the path and the query stay the same.
  const auto configured =
      mailValues(row, "https://dash.example", {}, MailHosts{"dhl.mirror.example", "go.mirror.example", ""});
  EXPECT_EQ(configured.at("DHL_TRACKING_LINK"), link("dhl.mirror.example" + dhl + "0034", "0034"));
  EXPECT_EQ(configured.at("GO_TRACKING_LINK"), link("go.mirror.example" + go + "G+7", "G 7"));
}

// A pharmacy session on the fake dashboard with a catalogue of one order template and one prescription
// template.
struct MailSession : ::testing::Test {
  // The order of these members matters: they are destroyed in reverse, so the adapter goes before
  // the dashboard and the fixture it was built from.
  AdapterFixture f;
  dashboardtest::Dashboard dash;
  std::shared_ptr<Zerediva> z;
  const std::string catalogueRoute = "/api/v1/views/emailtemplates/full-list/4711";
  const std::string sealRoute = "/api/account/dashboard/pharmacy/micropayseal";

  void SetUp() override {
    z = f.adapter(onDashboard(f, dash));
    serveCatalogue(R"({"id":4711,"officialName":"Apotheke am Markt"})");
  }

  // The pharmacy is spliced in as raw JSON, so a test can pass null or an array as well as an
  // object. Calling it again replaces the reply for the route.
  void serveCatalogue(const std::string& pharmacy) {
    dash.On(catalogueRoute, JSON(R"({"data":{"pharmacy":)" + pharmacy + R"(,"templates":[
      {"key":"PAY","name":"Zahlung","tab":"order_status","subject":"Zahlung {{ORDER_NR}}",
       "template":"{{SALUTATION}}\nBitte zahlen: {{PAYMENT_URL}} {{MICROPAYMENT_URL}}","c_active":false},
      {"key":"RX","name":"Rezept","tab":"prescription_status","subject":"Rezept {{PRESCRIPTION_NUM}}",
       "template":"<p>{{SALUTATION}}, {{PHARMACY.OFFICIALNAME}}</p>","c_active":true}]}})"));
  }

  DashboardSession session() { return *z->DashboardSession(Context(), kPharmacy); }
};

TEST_F(MailSession, TheCatalogueBelongsToThisPharmacy) {
  auto catalogue = z->MailCatalogue(Context(), kPharmacy);
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  EXPECT_EQ(catalogue->Reservation.size(), 1u);
  EXPECT_EQ(catalogue->Prescription.size(), 1u);
  EXPECT_EQ(catalogue->Pharmacy.OfficialName, "Apotheke am Markt");
  auto rx = z->MailTemplates(Context(), kPharmacy, kMailKindPrescription);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->front().Text, "<p>{{SALUTATION}}, {{PHARMACY.OFFICIALNAME}}</p>");

  // A pharmacy without an id is accepted as long as it carries other facts. A different id, an
  // empty object or something that is no object is a fault, as the templates could then belong to
  // someone else.
  serveCatalogue(R"({"officialName":"ohne id"})");
  EXPECT_TRUE(z->MailCatalogue(Context(), kPharmacy));
  for (const char* other : {R"({"id":"4712","officialName":"x"})", "{}", "[]", "null"}) {
    serveCatalogue(other);
    EXPECT_TRUE(isMailFault(z->MailCatalogue(Context(), kPharmacy).error())) << other;
  }
  // The right pharmacy with null templates is a fault too, not an empty catalogue.
  dash.On(catalogueRoute, JSON(R"({"data":{"pharmacy":{"id":4711},"templates":null}})"));
  EXPECT_TRUE(isMailFault(z->MailCatalogue(Context(), kPharmacy).error()));
}

TEST_F(MailSession, AHeldCatalogueWithoutPayPlaceholdersNeedsNoRequest) {
  Catalogue held;
  held.Reservation = {{"HI", "HI", "Hallo", "Bestellung {{ORDER_NR}}", "<p>{{SALUTATION}}</p>"}};
  const json::Value order = parse(R"({"id":"o1","orderNr":"B-1","customer":{"firstName":"Tom}}"}})");
  DashboardSession d = session();
  ASSERT_FALSE(d.session()->conn.lock(Context()));  // held by another: the render never waits for it
  // Counted after the session exists, so that requests made while setting it up do not matter. The
  // same count at the end shows that the renders sent none.
  const std::size_t before = dash.Count();
  auto mail = d.RenderReservationMail(Context(), parse(R"({"id":"o1","orderNr":"B-1"})"), &held, "HI", {}, {});
  ASSERT_TRUE(mail) << mail.error().Text();
  EXPECT_EQ(*mail, (Content{"Bestellung B-1", "<p>Hallo </p>"}));
  EXPECT_TRUE(isMailFault(d.RenderReservationMail(Context(), order, &held, "HI", {}, {}).error()))
      << "braces from a value";
  EXPECT_TRUE(isMailFault(d.RenderReservationMail(Context(), order, &held, "HI", {}, {}, {{"ORDER_NR", "x"}}).error()));
  EXPECT_TRUE(isMailFault(
      d.RenderReservationMail(Context(), order, &held, "", std::string("Link"), std::string("{{ORDER_CONFIRM_LINK}}"))
          .error()));
  // Values given by the caller fill placeholders beyond the built-in ones and are escaped like the
  // others: "<b>" appears as "&lt;b&gt;" in the text and returns to "<b>" in the subject.
  auto extra =
      d.RenderReservationMail(Context(), parse(R"({"id":"o1","orderNr":"B-1"})"), &held, "",
                              std::string("{{GREETING}}"), std::string("{{ GREETING }}"), {{"GREETING", "<b>"}});
  ASSERT_TRUE(extra) << extra.error().Text();
  EXPECT_EQ(*extra, (Content{"<b>", "&lt;b&gt;"}));
  EXPECT_EQ(*d.RenderReservationMail(Context(), order, &held, "", {}, {}), Content{});
  d.session()->conn.unlock();
  EXPECT_EQ(dash.Count(), before);
}

// A subject is one header line, whatever a value or the template brings in; the text stays as it is.
TEST_F(MailSession, LineBreaksInASubjectBecomeBlanks) {
  Catalogue held;
  // The template's break is written as character references, so it appears only once the entities
  // are resolved; breaks have to be replaced after that step. A run such as CR LF becomes one
  // blank, and the break at the end of the last name disappears.
  held.Reservation = {{"HI", "HI", "Hallo", "Bestellung {{ORDER_NR}}&#13;&#10;f\xC3\xBCr {{SALUTATION}}",
                       "<p>{{CUSTOMER.FIRSTNAME}}</p>"}};
  const json::Value order = parse(
      R"({"id":"o1","orderNr":"B-1","customer":{"firstName":"Erika\r\nBcc: x@example.org","lastName":"Muster\nmann\r"}})");
  auto mail = session().RenderReservationMail(Context(), order, &held, "HI", {}, {});
  ASSERT_TRUE(mail) << mail.error().Text();
  EXPECT_EQ(mail->Subject, "Bestellung B-1 f\xC3\xBCr Hallo Erika Bcc: x@example.org Muster mann");
  EXPECT_EQ(mail->Text, "<p>Erika\r\nBcc: x@example.org</p>");
}

TEST_F(MailSession, PayPlaceholdersMakeOneSealRequestAndAnUnknownTemplateReadsTheCatalogue) {
  // The seal reply is a path without a host; the link puts the dashboard's own address in front of
  // it.
  dash.On(sealRoute, JSON(R"({"sealedUrl":"/pay/abc?x=1"})"));
  const json::Value order = parse(R"({"id":"o1","orderNr":"B-1","customer":{"email":"e@example.org"}})");
  Catalogue held;  // without "PAY": the catalogue is read from the dashboard
  DashboardSession d = session();
  auto mail = d.RenderReservationMail(Context(), order, &held, "PAY", {}, {});
  ASSERT_TRUE(mail) << mail.error().Text();
  const std::string link = "<a clicktracking=off href=\"https://" + dash.Addr() + "/pay/abc?x=1\">hier</a>";
  EXPECT_EQ(mail->Subject, "Zahlung B-1");
  // Both pay placeholders receive the link from the single seal request. It goes in as markup,
  // unescaped, and each of the two lines becomes a paragraph of its own.
  EXPECT_EQ(mail->Text, "<p>Hallo </p>\n<p>Bitte zahlen: " + link + " " + link + "</p>");
  EXPECT_EQ(dash.Count(catalogueRoute), 1u);
  auto seals = dash.RequestsTo(sealRoute);
  ASSERT_EQ(seals.size(), 1u);
  // The order is named by its number "B-1", not by its id "o1".
  EXPECT_EQ(seals[0].Body, R"({"email":"e@example.org","order_id":"B-1"})");
  EXPECT_FALSE(d.session()->conn.lock(Context())) << "the gate was released";
  d.session()->conn.unlock();

  EXPECT_TRUE(isMailFault(
      d.RenderReservationMail(Context(), parse(R"({"id":"o1","orderNr":"B-1"})"), nullptr, "PAY", {}, {}).error()))
      << "no customer e-mail";
  // A target with a host of its own, with or without a scheme, and an empty one are refused, so a
  // pay link cannot lead away from the dashboard.
  for (const char* sealed : {"//evil.example/pay", "https://evil.example/pay", ""}) {
    dash.On(sealRoute, JSON(std::string(R"({"sealedUrl":")") + sealed + "\"}"));
    EXPECT_TRUE(isMailFault(d.RenderReservationMail(Context(), order, nullptr, "PAY", {}, {}).error())) << sealed;
  }
}

TEST_F(MailSession, APrescriptionMailFromTheDashboardRow) {
  dash.On("/api/v1/views/prescriptions/prescriptions/4711",
          JSON(R"({"error":false,"data":{"data":[{"id":"rx-1","partnerId":"P-100","requestData":{"customer":
            {"firstname":"Erika","lastname":"Muster","homeAddress":{"streetName":"Weg","houseNr":"1"}}}}],
            "meta":{"pagination":{"total":1}}}})"));
  DashboardSession d = session();
  zeredivaSession& s = *d.session();
  // renderPrescriptionMail is called with the connection already locked and logged in, unlike
  // RenderReservationMail, which takes and releases the gate itself when it needs it.
  ASSERT_FALSE(s.lockAndLogin(Context()));
  auto mail = s.renderPrescriptionMail(Context(), "P-100", "rx-1", "RX", {}, {});
  // Neither a prescription missing from the dashboard's list nor an unknown template yields a
  // partial mail. With no template, subject or text at all, the result is empty content and no
  // error.
  EXPECT_TRUE(isMailFault(s.renderPrescriptionMail(Context(), "P-100", "rx-2", "RX", {}, {}).error()));
  EXPECT_TRUE(isMailFault(s.renderPrescriptionMail(Context(), "P-100", "rx-1", "NONE", {}, {}).error()));
  EXPECT_EQ(*s.renderPrescriptionMail(Context(), "P-100", "rx-1", "", {}, {}), Content{});
  s.conn.unlock();
  // Checked after the unlock, because a failing ASSERT returns at once and would leave the gate
  // held.
  ASSERT_TRUE(mail) << mail.error().Text();
  // The row spells its customer fields "firstname" and "lastname", unlike orders, yet the name
  // appears. The prescription number in the subject is the partner id, not the row id "rx-1".
  EXPECT_EQ(*mail, (Content{"Rezept P-100", "<p>Hallo Erika Muster, Apotheke am Markt</p>"}));
}

}  // namespace
}  // namespace veltrano::telemedicine
