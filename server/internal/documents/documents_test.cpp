/*
 * Exercises the type table, the plug-in registry, the incoming PDF check and the issuing clock
 * through their public functions. The registry is shared by all tests in the process, so each test
 * uses plug-in names of its own and unregisters them at the end. The entries stay behind inactive
 * and keep their numbers, so the tests compare types with each other and do not expect fixed
 * plug-in numbers.
 */
#include "server/internal/documents/documents.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::documents {
namespace {

TEST(Documents, PluginTypesParseByTheirExactWireKey) {
  auto t = RegisterPlugin("acme", "delivery-note", "Lieferschein");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->String(), "plugin:acme/delivery-note");
  EXPECT_EQ(t->Label(), "Lieferschein");
  EXPECT_EQ(t->Paper(), "label59x102");
  EXPECT_TRUE(t->BatchPrintable());
  EXPECT_FALSE(t->Canonical() || t->Chargeable());

  auto parsed = Parse("plugin:acme/delivery-note");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, *t);
  auto [plugin, key, ok] = parsed->Plugin();
  EXPECT_TRUE(ok);
  EXPECT_EQ(plugin, "acme");
  EXPECT_EQ(key, "delivery-note");
  EXPECT_FALSE(std::get<2>(kLabel.Plugin()));

  // Near misses of the registered key: other case, blanks at either end, no document key, no
  // prefix, nothing at all. The error must hand back the rejected text unchanged.
  for (const char* text : {"plugin:ACME/delivery-note", " plugin:acme/delivery-note", "plugin:acme/delivery-note ",
                           "plugin:acme", "acme/delivery-note", ""}) {
    auto bad = Parse(text);
    ASSERT_FALSE(bad) << text;
    const auto* unknown = errors::As<UnknownTypeError>(bad.error());
    ASSERT_NE(unknown, nullptr) << text;
    EXPECT_EQ(unknown->Text, text);
  }
  // The message quotes the text with escapes, so a quotation mark inside it stays recognisable.
  EXPECT_EQ(Parse("x\"y").error().Text(), R"(documents: unknown document type "x\"y")");

  UnregisterPlugin("acme");
  EXPECT_FALSE(Parse("plugin:acme/delivery-note"));
  // The type value t outlives the registration, but its profile is looked up on each call and is
  // now empty.
  EXPECT_EQ(t->Label(), "");
  EXPECT_EQ(t->Paper(), "");

  // The number stays reserved and comes back with the wire name.
  auto again = RegisterPlugin("acme", "delivery-note", "Lieferschein neu");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *t);
  EXPECT_EQ(again->Label(), "Lieferschein neu");
  UnregisterPlugin("acme");
}

TEST(Documents, PluginChecksRefuseWithTheirTexts) {
  // This active entry provokes the two conflicts below: the same wire name, and the same caption
  // under another name.
  ASSERT_TRUE(RegisterPlugin("held", "doc", "Vorhandenes Dokument"));
  struct Case {
    std::string plugin, key, caption, text;
  };
  // Every row breaks one rule, so its text shows which check refused it. The "held" row has a
  // fresh caption to make sure that the name alone is refused.
  for (const Case& c : std::vector<Case>{
           {"Pickup_Terminal", "doc", "X", R"(documents: plugin document "Pickup_Terminal"/"doc" is not kebab-case)"},
           {"abc", "a--b", "X", R"(documents: plugin document "abc"/"a--b" is not kebab-case)"},
           {"1abc", "doc", "X", R"(documents: plugin document "1abc"/"doc" is not kebab-case)"},
           {"abc-", "doc", "X", R"(documents: plugin document "abc-"/"doc" is not kebab-case)"},
           {"", "doc", "X", R"(documents: plugin document ""/"doc" is not kebab-case)"},
           {"a/b", "doc", "X", R"(documents: plugin document "a/b"/"doc" is not kebab-case)"},
           {"abc", "doc", " \t ", "documents: plugin:abc/doc has no label"},
           {"abc", "doc", "", "documents: plugin:abc/doc has no label"},
           {"held", "doc", "Anderes", "documents: plugin:held/doc is registered twice"},
           {"abc", "doc", "Etikett", R"(documents: plugin:abc/doc takes the label "Etikett" of label)"},
           {"abc", "doc", "Vorhandenes Dokument",
            R"(documents: plugin:abc/doc takes the label "Vorhandenes Dokument" of plugin:held/doc)"},
       }) {
    const auto before = Table();
    // Both functions must refuse with the same text. The unchanged table afterwards shows that a
    // failed registration left no active entry.
    for (bool reg : {false, true}) {
      auto got = reg ? RegisterPlugin(c.plugin, c.key, c.caption) : CheckPlugin(c.plugin, c.key, c.caption);
      ASSERT_FALSE(got) << c.plugin << "/" << c.key;
      EXPECT_EQ(got.error().Text(), c.text);
    }
    EXPECT_EQ(Table(), before);
  }

  // The built-in plug-in document of the pickup terminal.
  auto checked = CheckPlugin("pickup-terminal", "terminal-label", "Etikett Abholautomat");
  ASSERT_TRUE(checked) << checked.error().Text();
  auto reg = RegisterPlugin("pickup-terminal", "terminal-label", "Etikett Abholautomat");
  ASSERT_TRUE(reg) << reg.error().Text();
  // No other registration happens between the two calls, so the number foretold by the check is
  // the one assigned.
  EXPECT_EQ(*reg, *checked);
  EXPECT_EQ(Parse("plugin:pickup-terminal/terminal-label").value(), *reg);
  UnregisterPlugin("pickup-terminal");
  UnregisterPlugin("held");
}

TEST(Documents, ConcurrentRegistrationsGetDistinctNumbers) {
  // Sized before the threads start: each thread writes only its own element, so the vector needs
  // no lock.
  std::vector<Type> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &got] {
      const std::string plugin = "conc" + std::to_string(i);
      auto t = RegisterPlugin(plugin, "doc", "Beleg " + std::to_string(i));
      // A failed ASSERT returns from this lambda only and leaves a zero Type in the slot.
      ASSERT_TRUE(t) << t.error().Text();
      got[i] = *t;
      // These lookups overlap with registrations by other threads that may make the vector of
      // entries grow.
      for (int n = 0; n < 50; ++n) EXPECT_TRUE(Parse("plugin:" + plugin + "/doc"));
    });
  }
  // All threads must have ended before got is read and the plug-ins are removed.
  for (auto& t : threads) t.join();
  // A number handed out twice would collapse in the set and make it smaller than 8.
  EXPECT_EQ(std::set<Type>(got.begin(), got.end()).size(), got.size());
  for (int i = 0; i < 8; ++i) UnregisterPlugin("conc" + std::to_string(i));
  EXPECT_FALSE(Parse("plugin:conc0/doc"));
}

TEST(Documents, TableHoldsTheBuiltInProfilesInOrder) {
  auto plugin = RegisterPlugin("tbl", "note", "Notiz");
  ASSERT_TRUE(plugin) << plugin.error().Text();
  std::vector<std::string> keys;
  for (Type t : Table()) {
    // Plug-in types other than this test's own are left out, so the expected list does not depend
    // on what else is registered.
    if (!std::get<2>(t.Plugin()) || t == *plugin) keys.push_back(t.String());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "order-details-label", "protocol", "prescription", "invoice",
                                            "order-confirmation", "shipping-label", "barcode", "qr",
                                            "product-type-document", "plugin:tbl/note"}));
  // Round trip over the whole table: each listed type must be found again under its own key.
  for (Type t : Table()) {
    auto parsed = Parse(t.String());
    ASSERT_TRUE(parsed) << t.String();
    EXPECT_EQ(*parsed, t);
  }
  UnregisterPlugin("tbl");

  // 6 and 0 have no profile.
  EXPECT_EQ(Type(6).String(), "");
  // A default-constructed Type has number 0 and so behaves like any number without a profile.
  EXPECT_EQ(Type().String(), "");
  EXPECT_EQ(Type(6).Label(), "");
  EXPECT_EQ(Type(6).Paper(), "");
  EXPECT_FALSE(Parse(""));
  for (Type t : {kLabel, kOrderDetailsLabel, kProtocol, kPrescription, kInvoice, kOrderConfirmation, kShippingLabel}) {
    EXPECT_TRUE(t.Canonical() && t.BatchPrintable()) << t.String();
  }
  // The last three built-in types have a profile but are not canonical, and without a plug-in
  // behind them they are not batch-printable either.
  for (Type t : {kBarcode, kQR, kProductTypeDocument, Type(6)}) {
    EXPECT_FALSE(t.Canonical() || t.BatchPrintable()) << t.String();
  }
  struct Profile {
    Type type;
    const char* label;
    const char* paper;
  };
  for (const Profile& p : std::vector<Profile>{{kLabel, "Etikett", "label59x102"},
                                               {kOrderDetailsLabel, "Bestelldetails-Etikett", "label59x102"},
                                               {kProtocol, "Abfüllprotokoll", "A4"},
                                               {kPrescription, "Rezept", "A4"},
                                               {kInvoice, "Rechnung", "A4"},
                                               {kOrderConfirmation, "Bestellbestätigung", "A4"},
                                               {kShippingLabel, "Versandetikett", "dhl100x150"},
                                               {kBarcode, "Strichcode", "label59x102"},
                                               {kQR, "QR-Code", "label59x102"},
                                               {kProductTypeDocument, "Produkttyp-Dokument", "A4"}}) {
    EXPECT_EQ(p.type.Label(), p.label);
    EXPECT_EQ(p.type.Paper(), p.paper) << p.label;
    // The comparison yields true in a single row, so this also checks that the other nine types
    // are not chargeable.
    EXPECT_EQ(p.type.Chargeable(), p.type == kShippingLabel) << p.label;
  }
}

TEST(Documents, StoredKeysNameOnlyTheLabel) {
  EXPECT_EQ(ParseStoredKey("etikett").value(), kLabel);
  // A wire key is not a stored key, even for the label itself, and case counts: "Etikett" is the
  // label's caption, "etikett" its stored key.
  for (const char* text : {"label", "protocol", "", "Etikett"}) EXPECT_FALSE(ParseStoredKey(text)) << text;
}

TEST(Documents, IncomingPDFsAreCheckedBySizeAndHeader) {
  const std::string pdf = "%PDF-";
  struct Case {
    std::string bytes;
    std::string text;  // empty: accepted
  };
  // The sizes sit on both sides of each limit: 4 and 5 bytes, then exactly 26214400 and one more.
  // The bare header is accepted, since only size and beginning are checked. The last row is long
  // enough and fails on its fourth character.
  for (const Case& c : std::vector<Case>{
           {"%PDF", "documents: invalid PDF: 4 bytes is shorter than a header"},
           {"", "documents: invalid PDF: 0 bytes is shorter than a header"},
           {pdf, ""},
           {pdf + std::string(kMaxIncomingPDFBytes - pdf.size(), 'x'), ""},
           {pdf + std::string(kMaxIncomingPDFBytes - pdf.size() + 1, 'x'),
            "documents: invalid PDF: 26214401 bytes exceeds the ceiling of 26214400"},
           {"%PDX-1.4", "documents: invalid PDF: the first 5 bytes are not a PDF header"},
       }) {
    Error err = CheckIncomingPDF(c.bytes);
    if (c.text.empty()) {
      // On failure only the size is printed, as some of these inputs are 25 MiB long.
      EXPECT_FALSE(err) << c.bytes.size() << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.bytes.size();
    EXPECT_EQ(err.Text(), c.text);
    // The sentinel must still be found beneath the added details.
    EXPECT_TRUE(errors::Is(err, ErrInvalidPDF));
  }
}

TEST(Documents, ClockShowsTheInstantInItsZone) {
  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  Clock c = At(time::Time::FromUnix(1'700'000'000), *berlin);
  EXPECT_EQ(c.Instant, time::Time::FromUnix(1'700'000'000));
  // The instant falls in November, when Berlin is one hour ahead of UTC: 3600 seconds. The moment
  // itself is unchanged, only its presentation has moved.
  EXPECT_EQ(c.Instant.Offset(), 3600);
  ASSERT_TRUE(c.Zone);
  EXPECT_EQ(c.Zone->Name(), "Europe/Berlin");

  Clock zero = At(time::Time(), *berlin);
  EXPECT_TRUE(zero.Instant.IsZero());
  // An offset of 3600 here would mean the zero time had been converted after all.
  EXPECT_EQ(zero.Instant.Offset(), 0);
  ASSERT_TRUE(zero.Zone);
  EXPECT_EQ(zero.Zone->Name(), "Europe/Berlin");
  EXPECT_FALSE(Clock{}.Zone);
}

}  // namespace
}  // namespace veltrano::documents
