/*
 * Builds label layouts in memory and runs them through the layout library, comparing whole results
 * rather than single entries. Validate, ValidateStored and Warnings each return a list of
 * problems, so the expected lists fix the order of the problems as well as their presence. Most
 * layouts start from the standard patient label, which passes validation, so a reported problem
 * comes from what the case changed. The remaining tests cover the field catalogue, the template
 * syntax, JSON and rounding. The tests share no mutable state and can run in any order.
 */
#include "server/internal/labellayout/labellayout.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/labellayout/internal.h"

namespace veltrano::labellayout {
namespace {

// The defaults keep a block inside the 288 by 166.56 pt patient label: it ends at x = 105 and y =
// 17. Text starts empty, so a case without a binding has to set it afterwards.
Block textBlock(std::string id, std::string binding, double size = 8, double x = 5, double y = 5, double w = 100,
                double h = 12) {
  return Block{std::move(id), "text", x, y, w, h, std::move(binding), "", size, false, "left"};
}

// A patient label that places every mandatory field, so that each case shows only its own problems.
Layout patient(std::vector<Block> extra = {}) {
  // The standard blocks stay in front and the extras follow in the given order. An extra that
  // reuses a standard block's binding is therefore the later one, and the repetition is reported
  // on the extra.
  Layout l = Standard("patient");
  l.Blocks.insert(l.Blocks.end(), extra.begin(), extra.end());
  return l;
}

TEST(Kind, KnownKindsAndPluginKinds) {
  // Only the first slash has to separate two non-empty parts; "plugin:a/b/c" shows that a further
  // slash is accepted.
  for (const char* k :
       {"patient", "stock", "stock-bulk", "prescription", "order-details", "plugin:a/b", "plugin:a/b/c"}) {
    EXPECT_TRUE(Kind(k).Known()) << k;
  }
  // Matching is exact: a capital letter or a trailing blank makes a kind unknown, and so does an
  // empty part on either side of the plugin slash.
  for (const char* k : {"Patient", "patient ", "", "plugin:", "plugin:a", "plugin:/b", "plugin:a/", "shipping"}) {
    EXPECT_FALSE(Kind(k).Known()) << k;
  }
  EXPECT_TRUE(Kind("prescription").OnSheet());
  EXPECT_FALSE(Kind("patient").OnSheet());
  EXPECT_EQ(PluginKind("pickup-terminal", "terminal-label").String(), "plugin:pickup-terminal/terminal-label");
}

TEST(Validate, EachBrokenRuleGivesItsProblem) {
  // `full` is what Validate must return and `stored` what ValidateStored must return for the same
  // layout.
  struct Case {
    const char* name;
    Layout layout;
    std::vector<Problem> full, stored;
  };
  Layout wrongSchema = patient();
  wrongSchema.SchemaVersion = 2;
  Layout unknownKind = patient();
  unknownKind.Kind = "Patient";
  Layout huge = patient();
  huge.WidthPt = 1e6;
  // The single block binds an optional field, so each mandatory field is missing and nothing else
  // is wrong.
  Layout noMandatory{1, "patient", 288, 166.56, {textBlock("a", "pharmacy.phone")}};
  Layout hand = patient({textBlock("note", "", 8, 5, 140), textBlock("blank", "", 8, 5, 150)});
  // The two extras are the last blocks, so size() - 2 is "note". The unknown variable appears
  // twice with different spacing but is expected once, under its trimmed name.
  hand.Blocks[hand.Blocks.size() - 2].Text = "{{pharmacyName}} {{ unknownThing }} {{unknownThing}}";
  // Text made only of blanks counts as empty.
  hand.Blocks.back().Text = "  ";
  std::vector<Problem> mandatory;
  // Taken from the catalogue instead of being written out, so the expected problems follow
  // catalogue order and keep up with a changed field list.
  for (const Field& f : Fields("patient")) {
    if (f.Mandatory) mandatory.push_back({"mandatory_missing", "", f.Binding});
  }
  // In "blocks", one block can give several problems: the second "x" repeats an id and also has an
  // unknown binding. "out" ends at 280 + 20 = 300 pt, past the width of 288. The edges of "big"
  // overflow to infinity and must still count as outside. Sizes 3 and 73 lie beyond the two ends
  // of the permitted range. In "hand-drawn", only Validate objects to the unknown variable and the
  // empty text; ValidateStored lets both pass.
  std::vector<Case> cases{
      {"schema", wrongSchema, {{"schema_version", "", ""}}, {{"schema_version", "", ""}}},
      {"kind", unknownKind, {}, {}},
      {"size", huge, {{"size_invalid", "", ""}}, {{"size_invalid", "", ""}}},
      {"blocks",
       patient({textBlock("", "pharmacy.phone"), textBlock("x", "logo"), textBlock("x", "nope"),
                Block{"sym", "circle", 0, 0, 10, 10, "", "", 0, false, "left"},
                Block{"out", "logo", 280, 160, 20, 20, "", "", 0, false, "left"},
                Block{"big", "logo", 1e308, 1e308, 1e308, 1e308, "", "", 0, false, "left"},
                textBlock("twice", "patient.name"), textBlock("tiny", "label.package", 3),
                textBlock("giant", "product.kind", 73)}),
       {{"block_id_missing", "", "pharmacy.phone"},
        {"binding_type", "x", "logo"},
        {"block_id_repeated", "x", "nope"},
        {"binding_unknown", "x", "nope"},
        {"block_type_unknown", "sym", ""},
        {"block_outside", "out", ""},
        {"block_outside", "big", ""},
        {"binding_repeated", "twice", "patient.name"},
        {"binding_repeated", "tiny", "label.package"},
        {"font_size_invalid", "tiny", "label.package"},
        {"font_size_invalid", "giant", "product.kind"}},
       {}},
      {"mandatory", noMandatory, mandatory, mandatory},
      {"hand-drawn", hand, {{"variable_unknown", "note", "unknownThing"}, {"text_empty", "blank", ""}}, {}},
  };
  // Filled in after the table because the expected list depends on the blocks of the standard
  // label. The numeric indexes here and below rely on the order of the cases, so a new case
  // belongs at the end.
  cases[1].full = {{"kind_unknown", "", ""}};
  // An unknown kind offers no fields, so every bound block is unknown to it.
  for (const Block& b : unknownKind.Blocks) cases[1].full.push_back({"binding_unknown", b.ID, b.Binding});
  cases[1].stored = cases[1].full;
  // The block faults are the same for a stored layout, so the long list is copied, not repeated.
  cases[3].stored = cases[3].full;
  for (const Case& c : cases) {
    EXPECT_EQ(Validate(c.layout), c.full) << c.name;
    EXPECT_EQ(ValidateStored(c.layout), c.stored) << c.name;
  }

  Layout many = patient();
  // Each added block would be faulty by itself, yet the only problem expected is the excessive
  // count, and Warnings stays silent. An oversized layout thus gives one entry, not thousands.
  many.Blocks.resize(5000, textBlock("same", "nope"));
  EXPECT_EQ(Validate(many), (std::vector<Problem>{{"too_many_blocks", "", ""}}));
  EXPECT_TRUE(Warnings(many).empty());
}

TEST(Standard, EveryKindsStandardKeepsItsOwnRules) {
  struct Case {
    Kind kind;
    double width, height;
    // Empty when no barcode is expected, which skips the barcode check below.
    std::string barcode;
  };
  for (const Case& c : std::vector<Case>{{"patient", 288, 166.56, "order.barcode"},
                                         {"stock", 288, 166.56, "batch.barcode"},
                                         {"stock-bulk", 450.71, 294.8, "batch.barcode"},
                                         {"order-details", 288, 166.56, "order.barcode"},
                                         {"prescription", 419.53, 297.64, "order.barcode"},
                                         {PluginKind("pickup-terminal", "terminal-label"), 288, 166.56, ""}}) {
    const Layout l = Standard(c.kind);
    EXPECT_EQ(l.Kind, c.kind);
    EXPECT_EQ(l.SchemaVersion, 1);
    EXPECT_EQ(l.WidthPt, c.width) << c.kind.String();
    EXPECT_EQ(l.HeightPt, c.height) << c.kind.String();
    // A standard layout must pass the same rules as an edited one, mandatory fields included.
    EXPECT_EQ(Validate(l), std::vector<Problem>{}) << c.kind.String();
    // The small stock label's barcode block is too narrow for its sample batch number at 203 dpi.
    const std::vector<Problem> warned =
        c.kind == Kind("stock") ? std::vector<Problem>{{"barcode_too_wide", "batch-barcode", "batch.barcode"}}
                                : std::vector<Problem>{};
    EXPECT_EQ(Warnings(l), warned) << c.kind.String();
    if (!c.barcode.empty()) {
      // at() throws if the layout places no barcode, so a missing block fails the test instead of
      // reading past the end.
      EXPECT_EQ(l.Places("barcode").at(0).Binding, c.barcode);
    }
    // Only kinds whose catalogue offers product.name are checked here. They must also place it,
    // and the field must flow over up to three lines.
    for (const Field& f : Fields(c.kind)) {
      if (f.Binding == "product.name") {
        auto b = std::ranges::find(l.Blocks, f.Binding, &Block::Binding);
        ASSERT_NE(b, l.Blocks.end());
        EXPECT_TRUE(f.Flow);
        EXPECT_EQ(f.Lines, 3);
      }
    }
  }
  // An unknown kind gives an empty layout and an empty catalogue, not an error or a fallback to
  // another kind.
  EXPECT_EQ(Standard("Patient"), Layout{});
  EXPECT_EQ(Standard("shipping"), Layout{});
  EXPECT_EQ(Fields("shipping"), std::vector<Field>{});
}

TEST(Catalogue, MandatoryFieldsCarryTheirBasis) {
  for (const Field& f : Fields("patient")) {
    // Written holds for text fields and for no other type, and an optional field must leave its
    // legal basis empty.
    EXPECT_EQ(f.Written, f.Type == "text") << f.Binding;
    EXPECT_EQ(f.Basis, f.Mandatory ? "§ 14 ApBetrO" : "") << f.Binding;
  }
  // Both stock sizes share one mandatory list. The comparison includes the order, so moving a
  // field in the catalogue also fails here.
  for (const Kind& k : {Kind("stock"), Kind("stock-bulk")}) {
    std::vector<std::string> mandatory;
    for (const Field& f : Fields(k)) {
      if (f.Mandatory) {
        mandatory.push_back(f.Binding);
        EXPECT_EQ(f.Basis, "§ 14 ApBetrO, Defektur");
      }
    }
    EXPECT_EQ(mandatory, (std::vector<std::string>{"pharmacy.name", "pharmacy.street", "pharmacy.city", "batch.number",
                                                   "product.name", "product.thc", "product.cbd", "batch.fill",
                                                   "batch.produced-at", "batch.usable-until"}));
  }
  auto items = FieldOf("order-details", "order.items");
  // Stops the test here on an empty result, because the next line dereferences it.
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->Repeatable);
  EXPECT_FALSE(FieldOf("order-details", "product.thc"));
  // The plugin and label names are arbitrary: the plugin fields do not depend on a particular
  // plugin.
  EXPECT_EQ(FieldOf(PluginKind("a", "b"), "plugin.code")->Type, "qr");
  std::vector<std::string> names;
  for (const Variable& v : Variables("prescription")) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"pharmacyName", "pharmacyOfficialName", "pharmacyStreet", "pharmacyCity",
                                             "pharmacyPhone", "orderNumber", "customerName", "orderTotal"}));
  EXPECT_TRUE(Variables("Patient").empty());
}

TEST(Warnings, SmallTypeAndCutText) {
  Layout l{1, "patient", 288, 166.56, {}};
  l.Blocks.push_back(textBlock("small", "product.kind", 5.5));
  // Only 30 pt wide, too narrow for the sample patient name at 8 pt, though the height would do
  // for one line.
  l.Blocks.push_back(textBlock("narrow", "patient.name", 8, 5, 5, 30, 12));
  // Three lines of 9 pt need 33 pt; 20 pt takes one line only.
  l.Blocks.push_back(textBlock("flat", "product.name", 9, 5, 30, 80, 20));
  // Exactly the 33 pt that three lines need, so this block must give no warning: the limit itself
  // still fits.
  l.Blocks.push_back(textBlock("tall", "product.name", 9, 5, 60, 140, 33));
  Block hand = textBlock("hand", "", 8, 5, 100, 40, 12);
  // The variable is replaced by its sample value before measuring, and that value is too wide for
  // 40 pt. The problem carries no binding because the block has none.
  hand.Text = "{{pharmacyOfficialName}}";
  l.Blocks.push_back(hand);
  Block fallback = textBlock("fallback", "", 8, 5, 120, 200, 12);
  // The fallback text stands in for the unknown variable and fits. The unknown name itself is a
  // matter for Validate, not for Warnings.
  fallback.Text = "{{unknown ?? 'kurz'}}";
  l.Blocks.push_back(fallback);
  EXPECT_EQ(Warnings(l), (std::vector<Problem>{{"font_small", "small", "product.kind"},
                                               {"text_cut", "narrow", "patient.name"},
                                               {"text_cut", "flat", "product.name"},
                                               {"text_cut", "hand", ""}}));
  EXPECT_EQ(SmallestType(l), 5.5);
  EXPECT_EQ(SmallestType(Layout{}), 0);
  // The logo block carries a font size of 3, which must not count because it sets no text; the
  // result is 0, as for a layout without blocks.
  Layout symbols{1, "patient", 288, 166.56, {Block{"c", "logo", 0, 0, 10, 10, "logo", "", 3, false, "left"}}};
  EXPECT_EQ(SmallestType(symbols), 0);
}

TEST(Warnings, BarcodesThatNeedBarsThinnerThanTwoPrinterDots) {
  // The sample "A-1042" is 101 modules with 20 of quiet zone: 121 × 2 dots of 203 dpi is 85.8 pt.
  struct Case {
    std::string binding;
    double width;
    bool warned;
  } cases[] = {{"order.barcode", 86, false}, {"order.barcode", 85, true}, {"", 10, false}};
  // 86 pt is just above the required 85.8 pt and 85 pt just below. The unbound block is far
  // narrower but has no sample value to measure, so it gives no warning.
  for (const Case& c : cases) {
    Layout l{1, "patient", 288, 166.56, {Block{"bars", "barcode", 0, 0, c.width, 28, c.binding, "", 0, false, "left"}}};
    const std::vector<Problem> want = {{"barcode_too_wide", "bars", c.binding}};
    EXPECT_EQ(Warnings(l), c.warned ? want : std::vector<Problem>{}) << c.width;
  }
  // Two dots at 203 dpi are 2 × 72 / 203 pt, about 0.71 pt. A resolution of 0 falls back to the
  // label printer's default.
  EXPECT_DOUBLE_EQ(MinimumModule(203), 144.0 / 203);
  EXPECT_DOUBLE_EQ(MinimumModule(0), MinimumModule(kLabelPrinterDPI));
}

TEST(Warnings, ALongFlowingTextIsMeasuredOnceOver) {
  // Gives 81,920 bytes, which is 40,960 one-letter words, each followed by a blank.
  std::string words;
  while (words.size() < 80 * 1024) words += "a ";
  struct Case {
    double size, height;
    std::vector<Problem> want;
  };
  // Set at 1 pt, about 120 words fill a line of 100 pt: some 340 lines fit 1,000 pt and not 100 pt.
  const Case cases[] = {{1e-6, 12, {{"font_small", "hand", ""}}},
                        {1, 1000, {{"font_small", "hand", ""}}},
                        {1, 100, {{"font_small", "hand", ""}, {"text_cut", "hand", ""}}}};
  for (const Case& c : cases) {
    Block hand = textBlock("hand", "", c.size, 0, 0, 100, c.height);
    hand.Text = words;
    std::size_t calls = 0, bytes = 0;
    // Passes each request on to the real measuring function, so the warnings stay genuine while
    // the calls and bytes are counted.
    const auto counted = [&](std::string_view utf8, bool bold) {
      ++calls;
      bytes += utf8.size();
      return internal::textUnits(utf8, bold);
    };
    EXPECT_EQ(internal::warnings(Layout{1, "patient", 2000, 2000, {hand}}, counted), c.want) << c.size;
    // Each word once, and the blank.
    EXPECT_LE(calls, words.size() / 2 + 1) << c.size;
    // The byte bound is needed besides the call bound: measuring the growing line again for each
    // word would keep the number of calls low but let the bytes grow with the square of the text
    // length.
    EXPECT_LE(bytes, words.size() / 2 + 1) << c.size;
  }
}

TEST(Template, VariablesAndLiteralText) {
  using P = TemplatePart;
  struct Case {
    const char* in;
    std::vector<P> parts;
  };
  for (const Case& c : std::vector<Case>{
           {"{{ orderNumber }}", {P{true, "orderNumber", std::nullopt}}},
           {"{{name?\?'–'}}", {P{true, "name", "–"}}},
           {"{{ a1 ?? \"x\" }}", {P{true, "a1", "x"}}},
           {"Nr. {{orderNumber}}!",
            {P{false, "Nr. ", std::nullopt}, P{true, "orderNumber", std::nullopt}, P{false, "!", std::nullopt}}},
           {"{{1a}}", {P{false, "{{1a}}", std::nullopt}}},
           {"{{ name ?? x }}", {P{false, "{{ name ?? x }}", std::nullopt}}},
           {"{{name", {P{false, "{{name", std::nullopt}}},
           {"{{name ?? 'open}}", {P{false, "{{name ?? 'open}}", std::nullopt}}},
           {"{{{a}}", {P{false, "{", std::nullopt}, P{true, "a", std::nullopt}}},
       }) {
    EXPECT_EQ(ParseTemplate(c.in), c.parts) << c.in;
  }
  // Knows only orderNumber, so the text below covers a found value, a fallback, and an unknown
  // name without a fallback, which becomes nothing.
  auto lookup = [](std::string_view n) -> std::optional<std::string> {
    if (n == "orderNumber") return "A-1";
    return std::nullopt;
  };
  EXPECT_EQ(FillTemplate("Auftrag {{orderNumber}} für {{name ?? \"Kunde\"}}{{gone}}.", lookup),
            "Auftrag A-1 für Kunde.");
}

TEST(Layout, JSONRoundTripAndRounding) {
  // The text must come back byte for byte, so it fixes the key order and shows that an empty
  // binding or text is left out.
  const std::string text =
      R"({"schemaVersion":1,"kind":"patient","widthPt":288,"heightPt":166.56,"blocks":[)"
      R"({"id":"a","type":"text","x":1.5,"y":2,"width":100,"height":12,"binding":"patient.name","fontSize":9,"bold":true,"align":"left"},)"
      R"({"id":"b","type":"text","x":0,"y":20,"width":50,"height":10,"text":"{{pharmacyName}}","fontSize":8,"bold":false,"align":"center"}]})";
  Layout l;
  // Unmarshal returns an error that is true on failure, so success reads as false here.
  ASSERT_FALSE(json::Unmarshal(text, l));
  EXPECT_EQ(l.Blocks.size(), 2U);
  EXPECT_EQ(l.Kind, Kind("patient"));
  auto back = json::Marshal(l);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  EXPECT_EQ(json::Marshal(Problem{"text_cut", "a", ""}).value(), R"({"code":"text_cut","block":"a"})");
  EXPECT_TRUE(json::Unmarshal(R"({"widthPt":"wide"})", l));
  EXPECT_TRUE(json::Unmarshal(R"({"kind":5})", l));

  struct R {
    double in, out;
  };
  // 0.125 is exact in binary, so it is a true tie: it rounds away from zero, to 0.13 and -0.13.
  for (R r : std::vector<R>{{0.125, 0.13}, {-0.125, -0.13}, {1.234, 1.23}, {2, 2}, {0, 0}}) {
    EXPECT_EQ(Round(r.in), r.out) << r.in;
  }
  // Scaling 1e308 by 100 would overflow to infinity, so a value this large has to come back
  // unchanged.
  EXPECT_EQ(Round(1e308), 1e308);
  EXPECT_TRUE(std::isnan(Round(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace veltrano::labellayout
