/*
 * Holds the catalogue of fields and template variables for each label kind, builds the standard
 * layouts, and checks layouts against both. A kind's text selects its catalogue, which is built
 * anew on each call, so the functions keep no state between calls and need no fixed order.
 * Validate and ValidateStored share one pass that reports broken rules. Warnings sets the
 * catalogue's sample values, or a filled template, into each text block with the PDF writer's
 * Helvetica widths and tests the barcode samples for width. ParseTemplate serves both the
 * unknown-variable check and FillTemplate, so both read a template the same way.
 */
#include "server/internal/labellayout/labellayout.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/labellayout/internal.h"

namespace veltrano::labellayout {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// A layout of exactly 200 blocks is still checked. With 201, check reports nothing but the count
// and warnings returns nothing, which bounds the work on one layout.
constexpr std::size_t kMaxBlocks = 200;
constexpr double kMaxSide = 2000;
// Sizes from 4 to 72 points, ends included, pass fontValid; outside that range a text block is a
// problem.
constexpr double kMinFont = 4;
constexpr double kMaxFont = 72;
// Only a warning threshold: type of 5 points passes Validate but gets "font_small", while exactly
// 6 points gets neither.
constexpr double kSmallFont = 6;
constexpr std::string_view kPatientBasis = "§ 14 ApBetrO";
constexpr std::string_view kStockBasis = "§ 14 ApBetrO, Defektur";

bool knownType(std::string_view t) { return t == "text" || t == "barcode" || t == "qr" || t == "logo"; }

// --- Catalogues ----------------------------------------------------------------------------------------

Field textField(std::string binding, std::string sample, std::string_view basis = {}, int lines = 1, bool flow = false,
                bool repeatable = false) {
  Field f;
  f.Binding = std::move(binding);
  f.Type = "text";
  // A basis is what makes a field mandatory, so the two cannot disagree. Passing an empty basis
  // gives an optional field.
  f.Mandatory = !basis.empty();
  f.Basis = std::string(basis);
  f.Lines = lines;
  f.Sample = std::move(sample);
  f.Flow = flow;
  f.Repeatable = repeatable;
  return f;
}

// Fields drawn as a barcode, QR code or image. They keep the default Mandatory of false, so a
// layout may leave them out.
Field symbolField(std::string binding, std::string type, std::string sample) {
  Field f;
  f.Binding = std::move(binding);
  f.Type = std::move(type);
  f.Written = false;
  f.Sample = std::move(sample);
  return f;
}

// The letterhead fields; name, street and city are mandatory where the kind has a basis.
std::vector<Field> pharmacyFields(std::string_view basis) {
  // With an empty basis every field here becomes optional, which is how orderDetailsFields offers
  // the letterhead without demanding it.
  return {textField("pharmacy.name", "Löwen-Apotheke", basis),
          textField("pharmacy.official-name", "Löwen-Apotheke, Inh. Dr. Anna Muster e.K."),
          textField("pharmacy.street", "Hauptstraße 1", basis),
          textField("pharmacy.city", "10115 Berlin", basis),
          textField("pharmacy.phone", "Tel. 030 1234567"),
          symbolField("logo", "logo", "")};
}

std::vector<Field> patientFields() {
  std::vector<Field> f = pharmacyFields(kPatientBasis);
  const std::string_view b = kPatientBasis;
  f.push_back(textField("patient.name", "Erika Mustermann", b));
  // Three lines with wrapping. The standard patient block is 33 points high at size 9, which gives
  // linesThatFit exactly these three lines.
  f.push_back(textField("product.name", "Bedrocan Cannabisblüten, unzerkleinert", b, 3, true));
  f.push_back(textField("product.kind", "Blüte"));
  f.push_back(textField("product.thc", "THC: 22,0 %", b));
  f.push_back(textField("product.cbd", "CBD: < 1,0 %", b));
  f.push_back(textField("product.amount", "Inhalt: 10,00 g", b));
  f.push_back(textField("product.route", "Zur Inhalation"));
  f.push_back(textField("label.produced-at", "Hergestellt: 28.12.2026", b));
  f.push_back(textField("label.use-by", "Verwendbar bis: 22.02.2027", b));
  f.push_back(textField("label.package", "Packung 1 von 2"));
  f.push_back(textField("order.number", "Auftrag: A-1042"));
  f.push_back(symbolField("order.barcode", "barcode", "A-1042"));
  return f;
}

// Shared by "stock" and "stock-bulk", so a field added here is offered on both labels, and a
// mandatory one must be placed by stockStandard too.
std::vector<Field> stockFields() {
  std::vector<Field> f = pharmacyFields(kStockBasis);
  const std::string_view b = kStockBasis;
  f.push_back(textField("batch.number", "Charge: D-2026-0042", b));
  f.push_back(symbolField("batch.barcode", "barcode", "D-2026-0042"));
  f.push_back(textField("product.name", "Bedrocan Cannabisblüten, unzerkleinert", b, 3, true));
  f.push_back(textField("product.kind", "Blüte"));
  f.push_back(textField("product.route", "Zur Inhalation"));
  f.push_back(textField("product.thc", "THC: 22,0 %", b));
  f.push_back(textField("product.cbd", "CBD: < 1,0 %", b));
  f.push_back(textField("batch.fill", "Inhalt: 10,00 g", b));
  f.push_back(textField("batch.total", "Gesamt: 500,00 g"));
  f.push_back(textField("batch.packages", "50 Packungen"));
  f.push_back(textField("batch.produced-at", "Hergestellt: 28.12.2026", b));
  f.push_back(textField("batch.usable-until", "Verwendbar bis: 28.06.2027", b));
  return f;
}

std::vector<Field> orderDetailsFields() {
  std::vector<Field> f = pharmacyFields({});
  f.push_back(textField("order.number", "Auftrag: A-1042"));
  f.push_back(textField("patient.name", "Erika Mustermann"));
  f.push_back(textField("order.delivery", "Versand mit DHL"));
  // The sample holds one item per line and does not flow, so an item wider than the block counts
  // as cut instead of wrapping. This is the repeatable field: several blocks may bind it without
  // "binding_repeated".
  f.push_back(textField("order.items", "1 × Bedrocan 10,00 g\n1 × Pedanios 22/1 5,00 g", {}, 8, false, true));
  f.push_back(textField("order.customer-note", "Bitte beim Nachbarn abgeben", {}, 2, true));
  f.push_back(symbolField("order.barcode", "barcode", "A-1042"));
  return f;
}

// No field has a basis here, so a prescription layout with no blocks at all breaks no mandatory
// rule.
std::vector<Field> prescriptionFields() {
  return {textField("order.total", "Summe: 123,45 €"), textField("order.number", "Auftrag: A-1042"),
          textField("patient.name", "Erika Mustermann"), symbolField("order.barcode", "barcode", "A-1042")};
}

std::vector<Field> pluginFields() {
  return {textField("plugin.title", "Abholfach 12"), textField("plugin.field1", "Fach: 12"),
          textField("plugin.field2", "Code: 4711"), textField("plugin.field3", "Bis: 30.12.2026"),
          symbolField("plugin.code", "qr", "PICKUP:12:4711")};
}

std::vector<Variable> pharmacyVariables() {
  return {{"pharmacyName", "Löwen-Apotheke"},
          {"pharmacyOfficialName", "Löwen-Apotheke, Inh. Dr. Anna Muster e.K."},
          {"pharmacyStreet", "Hauptstraße 1"},
          {"pharmacyCity", "10115 Berlin"},
          {"pharmacyPhone", "Tel. 030 1234567"}};
}

bool pluginKind(std::string_view s) {
  if (!s.starts_with(kPluginPrefix)) return false;
  s.remove_prefix(kPluginPrefix.size());
  std::size_t slash = s.find('/');
  // Both parts around the first slash must be non-empty: "plugin:a/b" passes, "plugin:/b" and
  // "plugin:a/" do not. Later slashes simply belong to the key.
  return slash != std::string_view::npos && slash > 0 && slash + 1 < s.size();
}

// --- Standard layouts ------------------------------------------------------------------------------------

Block text(std::string id, double x, double y, double w, double h, std::string binding, double size,
           bool bold = false) {
  return Block{std::move(id), "text", x, y, w, h, std::move(binding), "", size, bold, "left"};
}

// The type size is 0 because a symbol has none; the font checks look at text blocks only, so this
// is not reported.
Block symbol(std::string id, std::string type, double x, double y, double w, double h, std::string binding) {
  return Block{std::move(id), std::move(type), x, y, w, h, std::move(binding), "", 0, false, "left"};
}

// 101.6 x 58.76 mm, the label paper turned.
constexpr double kLabelW = 288;
constexpr double kLabelH = 166.56;

Layout patientStandard() {
  return Layout{
      kSchemaVersion,
      "patient",
      kLabelW,
      kLabelH,
      {text("pharmacy-name", 6, 6, 180, 10, "pharmacy.name", 8, true),
       text("pharmacy-street", 6, 16, 180, 9, "pharmacy.street", 7),
       text("pharmacy-city", 6, 25, 180, 9, "pharmacy.city", 7),
       symbol("order-barcode", "barcode", 190, 6, 92, 28, "order.barcode"),
       text("patient-name", 6, 38, 276, 11, "patient.name", 9, true),
       text("product-name", 6, 51, 276, 33, "product.name", 9, true),
       text("product-thc", 6, 86, 90, 10, "product.thc", 8), text("product-cbd", 100, 86, 90, 10, "product.cbd", 8),
       text("product-amount", 194, 86, 88, 10, "product.amount", 8),
       text("produced-at", 6, 100, 136, 10, "label.produced-at", 8),
       text("use-by", 146, 100, 136, 10, "label.use-by", 8), text("route", 6, 114, 136, 10, "product.route", 8),
       text("order-number", 146, 114, 136, 10, "order.number", 8),
       text("package", 6, 128, 136, 10, "label.package", 8)}};
}

// The stock label's blocks at a scale, for the small and the bulk label.
Layout stockStandard(const Kind& kind, double w, double h, double s) {
  // Positions, sizes and type all take the same factor, so line counts stay as at scale 1. At 1.55
  // the rightmost edge is (190 + 92) * 1.55 = 437.1 points, within the bulk label's 450.71. A
  // changed scale must keep the blocks inside w and h, and the type within kMinFont and kMaxFont.
  return Layout{kSchemaVersion,
                kind,
                w,
                h,
                {text("pharmacy-name", 6 * s, 6 * s, 180 * s, 10 * s, "pharmacy.name", 8 * s, true),
                 text("pharmacy-street", 6 * s, 16 * s, 180 * s, 9 * s, "pharmacy.street", 7 * s),
                 text("pharmacy-city", 6 * s, 25 * s, 180 * s, 9 * s, "pharmacy.city", 7 * s),
                 symbol("batch-barcode", "barcode", 190 * s, 6 * s, 92 * s, 28 * s, "batch.barcode"),
                 text("batch-number", 6 * s, 38 * s, 276 * s, 11 * s, "batch.number", 9 * s, true),
                 text("product-name", 6 * s, 51 * s, 276 * s, 33 * s, "product.name", 9 * s, true),
                 text("product-thc", 6 * s, 86 * s, 90 * s, 10 * s, "product.thc", 8 * s),
                 text("product-cbd", 100 * s, 86 * s, 90 * s, 10 * s, "product.cbd", 8 * s),
                 text("batch-fill", 194 * s, 86 * s, 88 * s, 10 * s, "batch.fill", 8 * s),
                 text("produced-at", 6 * s, 100 * s, 136 * s, 10 * s, "batch.produced-at", 8 * s),
                 text("usable-until", 146 * s, 100 * s, 136 * s, 10 * s, "batch.usable-until", 8 * s),
                 text("route", 6 * s, 114 * s, 136 * s, 10 * s, "product.route", 8 * s)}};
}

Layout orderDetailsStandard() {
  return Layout{kSchemaVersion,
                "order-details",
                kLabelW,
                kLabelH,
                {text("pharmacy-name", 6, 6, 180, 10, "pharmacy.name", 8, true),
                 symbol("order-barcode", "barcode", 190, 6, 92, 28, "order.barcode"),
                 text("order-number", 6, 18, 180, 10, "order.number", 8),
                 text("patient-name", 6, 38, 276, 11, "patient.name", 9, true),
                 text("delivery", 6, 51, 276, 10, "order.delivery", 8), text("items", 6, 64, 276, 66, "order.items", 7),
                 text("customer-note", 6, 134, 276, 18, "order.customer-note", 7)}};
}

Layout prescriptionStandard() {
  // The size in points is 148 x 105 mm. The barcode ends at 290 + 110 = 400, inside the 419.53
  // width.
  return Layout{kSchemaVersion,
                "prescription",
                419.53,
                297.64,
                {text("patient-name", 20, 20, 260, 14, "patient.name", 11, true),
                 text("order-number", 20, 40, 260, 12, "order.number", 10),
                 text("order-total", 20, 58, 260, 12, "order.total", 10),
                 symbol("order-barcode", "barcode", 290, 20, 110, 40, "order.barcode")}};
}

Layout pluginStandard(const Kind& kind) {
  // The kind is passed through because all plugin kinds share this layout and differ only in their
  // text.
  return Layout{
      kSchemaVersion,
      kind,
      kLabelW,
      kLabelH,
      {text("title", 6, 6, 180, 14, "plugin.title", 11, true), text("field1", 6, 28, 180, 11, "plugin.field1", 9),
       text("field2", 6, 42, 180, 11, "plugin.field2", 9), text("field3", 6, 56, 180, 11, "plugin.field3", 9),
       symbol("code", "qr", 196, 6, 86, 86, "plugin.code")}};
}

// --- Checks ------------------------------------------------------------------------------------------------

bool inside(const Block& b, double w, double h) {
  // The negated comparisons also reject NaN, which is false in every comparison. A block with no
  // width or height therefore counts as outside.
  if (!(b.Width > 0) || !(b.Height > 0) || !(b.X >= 0) || !(b.Y >= 0)) return false;
  // There is no tolerance, but touching the edge is allowed: X 6 and width 282 on a 288 point
  // label passes.
  return b.X + b.Width <= w && b.Y + b.Height <= h;
}

bool fontValid(double s) { return s >= kMinFont && s <= kMaxFont; }

// Collects problems instead of stopping at the first, so a designer sees them together.
// Layout-wide findings come first, then those of each block in layout order, then missing
// mandatory fields. handDrawn adds the empty-text and unknown-variable checks; all other rules
// hold for stored layouts too.
std::vector<Problem> check(const Layout& l, bool handDrawn) {
  std::vector<Problem> out;
  if (l.Blocks.size() > kMaxBlocks) return {{"too_many_blocks", "", ""}};
  if (l.SchemaVersion != kSchemaVersion) out.push_back({"schema_version", "", ""});
  if (!l.Kind.Known()) out.push_back({"kind_unknown", "", ""});
  // Written so that NaN fails as well. The checks go on after a bad size, so blocks may be
  // reported outside in addition.
  if (!(l.WidthPt > 0) || !(l.HeightPt > 0) || l.WidthPt > kMaxSide || l.HeightPt > kMaxSide) {
    out.push_back({"size_invalid", "", ""});
  }
  // An unknown kind has no fields, so each bound block of such a layout also gets
  // "binding_unknown", and no mandatory field is missed.
  const std::vector<Field> fields = Fields(l.Kind);
  std::vector<Variable> vars;
  if (handDrawn) vars = Variables(l.Kind);
  std::set<std::string, std::less<>> ids, placed;
  for (const Block& b : l.Blocks) {
    if (b.ID.empty()) {
      out.push_back({"block_id_missing", "", b.Binding});
    } else if (!ids.insert(b.ID).second) {
      // Each repeat is reported on its own: three blocks with the same ID give two problems.
      out.push_back({"block_id_repeated", b.ID, b.Binding});
    }
    const bool typeKnown = knownType(b.Type);
    if (!typeKnown) out.push_back({"block_type_unknown", b.ID, b.Binding});
    if (!inside(b, l.WidthPt, l.HeightPt)) out.push_back({"block_outside", b.ID, b.Binding});
    if (!b.Binding.empty()) {
      auto f = std::ranges::find(fields, b.Binding, &Field::Binding);
      if (f == fields.end()) {
        out.push_back({"binding_unknown", b.ID, b.Binding});
      } else {
        // Skipped for an unknown type, which has already been reported and could never match the
        // field.
        if (typeKnown && f->Type != b.Type) out.push_back({"binding_type", b.ID, b.Binding});
        // The insert must stay on the left of the test, as it also records the binding for the
        // mandatory check at the end. A block of the wrong type still counts as placed, so the
        // field is not reported missing as well.
        if (!placed.insert(b.Binding).second && !f->Repeatable) {
          out.push_back({"binding_repeated", b.ID, b.Binding});
        }
      }
    }
    if (b.Type == "text" && !fontValid(b.FontSize)) out.push_back({"font_size_invalid", b.ID, b.Binding});
    // Only unbound text boxes have their template checked; the Text of a bound block is not looked
    // at.
    if (handDrawn && b.Type == "text" && b.Binding.empty()) {
      if (text::TrimSpace(b.Text).empty()) {
        out.push_back({"text_empty", b.ID, ""});
        continue;
      }
      // One set per block: a variable used twice in a box is reported once, and again if another
      // box uses it.
      std::set<std::string, std::less<>> reported;
      for (const TemplatePart& p : ParseTemplate(b.Text)) {
        if (!p.Variable || std::ranges::find(vars, p.Text, &Variable::Name) != vars.end()) continue;
        // For this code the problem's Binding slot carries the variable's name.
        if (reported.insert(p.Text).second) out.push_back({"variable_unknown", b.ID, p.Text});
      }
    }
  }
  for (const Field& f : fields) {
    if (f.Mandatory && !placed.contains(f.Binding)) out.push_back({"mandatory_missing", "", f.Binding});
  }
  return out;
}

// How many lines of the type size fit the block's height.
std::size_t linesThatFit(const Block& b) {
  // Type taller than the block leaves room for no line at all; fits then fails even for an empty
  // text, which counts as one line.
  if (!(b.FontSize > 0) || !(b.Height >= b.FontSize)) return 0;
  // The first line needs only the type size, each further one the full line distance. Height 33 at
  // size 9: (33 - 9) / 10.8 = 2.2, floored to 2, plus 1 is 3 lines. The small addend keeps a
  // quotient that rounding left just under a whole number from losing a line.
  double n = std::floor((b.Height - b.FontSize) / (b.FontSize * kLineHeight) + 1e-9) + 1;
  // Capped before the cast, since converting a double beyond the integer's range is undefined.
  return n > 1e6 ? 1000000 : static_cast<std::size_t>(n);
}

// Whether text fits the block: each line within the width, flowing ones wrapped at blanks, and no more
// lines than allowed. A flowing line is measured word by word (the line so far, a blank, the word), so the
// work grows with the text, not with its square.
bool fits(std::string_view utf8, const Block& b, bool flow, std::size_t allowed, const internal::Measure& measure) {
  const auto within = [&b](std::uint64_t units) {
    // The same arithmetic as the PDF writer's widths, so a line measured in parts compares like a whole one.
    return static_cast<double>(units) * b.FontSize / 1000.0 <= b.Width;
  };
  const std::uint64_t blank = flow ? measure(" ", b.Bold) : 0;
  std::size_t lines = 0;
  std::size_t start = 0;
  // The comparison includes the end, so an empty text is one line and a trailing line break opens
  // another, empty one.
  while (start <= utf8.size()) {
    std::size_t end = utf8.find('\n', start);
    if (end == std::string_view::npos) end = utf8.size();
    std::string_view line = utf8.substr(start, end - start);
    if (!flow) {
      ++lines;
      if (!within(measure(line, b.Bold))) return false;
    } else {
      std::uint64_t current = 0;
      bool open = false;  // a word is on the current line
      std::size_t used = 0;
      for (std::string_view word : text::Fields(line)) {
        const std::uint64_t units = measure(word, b.Bold);
        // Take room for 1000 units, a blank of 200 and three words of 400. The second word brings
        // the line to exactly 1000 and stays; the third would make 1600, so it starts a new line
        // and the text takes two.
        if (open && within(current + blank + units)) {
          current += blank + units;
          continue;
        }
        if (!within(units)) return false;  // one word wider than the block
        if (open) ++used;
        current = units;
        open = true;
      }
      // used counts the lines already closed, and the one still open is added here. A line without
      // words adds one as well, so blank lines take up height.
      lines += used + 1;
    }
    if (lines > allowed) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool Kind::Known() const {
  // Fields and Standard repeat this list of kinds. A new kind needs a branch in each, or it would
  // be known yet have no fields or an empty layout.
  return text_ == "patient" || text_ == "stock" || text_ == "stock-bulk" || text_ == "prescription" ||
         text_ == "order-details" || pluginKind(text_);
}

bool Kind::OnSheet() const { return text_ == "prescription"; }

Kind PluginKind(std::string_view id, std::string_view key) {
  // The parts are joined unchecked; an empty id or key gives a kind for which Known is false.
  return Kind(std::string(kPluginPrefix) + std::string(id) + "/" + std::string(key));
}

std::vector<Block> Layout::Places(std::string_view type) const {
  std::vector<Block> out;
  for (const Block& b : Blocks) {
    if (b.Type == type) out.push_back(b);
  }
  return out;
}

std::vector<Field> Fields(const Kind& kind) {
  const std::string& k = kind.String();
  if (k == "patient") return patientFields();
  if (k == "stock" || k == "stock-bulk") return stockFields();
  if (k == "order-details") return orderDetailsFields();
  if (k == "prescription") return prescriptionFields();
  if (pluginKind(k)) return pluginFields();
  return {};
}

std::vector<Variable> Variables(const Kind& kind) {
  // An unknown kind offers nothing, so every variable in its hand-drawn boxes is reported.
  // Patient, stock and plugin kinds offer only the pharmacy's variables.
  if (!kind.Known()) return {};
  std::vector<Variable> v = pharmacyVariables();
  if (kind.String() == "order-details") {
    v.insert(v.end(), {{"orderNumber", "A-1042"},
                       {"customerName", "Erika Mustermann"},
                       {"delivery", "Versand mit DHL"},
                       {"itemCount", "2"},
                       {"customerNote", "Bitte beim Nachbarn abgeben"}});
  } else if (kind.String() == "prescription") {
    v.insert(v.end(), {{"orderNumber", "A-1042"}, {"customerName", "Erika Mustermann"}, {"orderTotal", "123,45 €"}});
  }
  return v;
}

std::optional<Field> FieldOf(const Kind& kind, std::string_view binding) {
  for (Field& f : Fields(kind)) {
    // Moving out is fine because the vector is a temporary of this call, kept alive by the loop
    // and dropped on return.
    if (f.Binding == binding) return std::move(f);
  }
  return std::nullopt;
}

Layout Standard(const Kind& kind) {
  const std::string& k = kind.String();
  if (k == "patient") return patientStandard();
  if (k == "stock") return stockStandard(kind, kLabelW, kLabelH, 1);
  // 159 x 104 mm inside the bulk label paper.
  if (k == "stock-bulk") return stockStandard(kind, 450.71, 294.8, 1.55);
  if (k == "order-details") return orderDetailsStandard();
  if (k == "prescription") return prescriptionStandard();
  if (pluginKind(k)) return pluginStandard(kind);
  // The zero layout does not pass Validate: it gets "schema_version", "kind_unknown" and
  // "size_invalid".
  return Layout{};
}

std::vector<Problem> Validate(const Layout& layout) { return check(layout, true); }

std::vector<Problem> ValidateStored(const Layout& layout) { return check(layout, false); }

// A point is 1/72 inch, so two dots at 203 dpi are 144 / 203, about 0.709 points. A resolution of
// zero or less falls back to the label printers' own.
double MinimumModule(int dotsPerInch) { return 2 * 72.0 / (dotsPerInch > 0 ? dotsPerInch : kLabelPrinterDPI); }

bool internal::barcodeFits(std::string_view text, double width) {
  auto modules = documents::code128::WidthModules(text);
  if (!modules) return true;  // a text the symbol cannot carry is the drawing's refusal, not a warning
  // The 20 modules added are the quiet zones. A width of 92 points leaves room for 109 modules,
  // since 92 / 129 is about 0.713 and above the 0.709 minimum, while 110 modules would give 0.708
  // and fail. The cap never decides the result here, as it lies above that minimum.
  return std::min(kMaxModule, width / (*modules + 20)) >= MinimumModule(kLabelPrinterDPI);
}

std::vector<Problem> Warnings(const Layout& layout) { return internal::warnings(layout, internal::textUnits); }

std::uint64_t internal::textUnits(std::string_view utf8, bool bold) {
  const auto& units = bold ? documents::pdfwriter::TextUnits.HelveticaBold : documents::pdfwriter::TextUnits.Helvetica;
  std::uint64_t sum = 0;
  // The cast matters because char may be signed: "ö" is byte 0xF6 in Latin-1 and would index
  // before the table. Widths are summed byte by byte without kerning, so parts add up to the
  // whole, which fits relies on when it measures words.
  for (const char c : documents::pdfwriter::EncodeLatin1(utf8)) sum += units[static_cast<unsigned char>(c)];
  return sum;
}

// Looks only at what can be measured. Unknown bindings, invalid type sizes and too many blocks are
// passed over here because check reports them.
std::vector<Problem> internal::warnings(const Layout& layout, const Measure& measure) {
  std::vector<Problem> out;
  if (layout.Blocks.size() > kMaxBlocks) return out;
  const std::vector<Variable> vars = Variables(layout.Kind);
  auto sample = [&](std::string_view name) -> std::optional<std::string> {
    auto v = std::ranges::find(vars, name, &Variable::Name);
    // No value for an unknown name lets FillTemplate use the template's fallback, or nothing.
    if (v == vars.end()) return std::nullopt;
    return v->Sample;
  };
  for (const Block& b : layout.Blocks) {
    if (b.Type == "barcode") {
      auto f = FieldOf(layout.Kind, b.Binding);
      if (f && !f->Sample.empty() && !barcodeFits(f->Sample, b.Width))
        out.push_back({"barcode_too_wide", b.ID, b.Binding});
      continue;
    }
    if (b.Type != "text" || !(b.FontSize > 0)) continue;
    if (b.FontSize < kSmallFont) out.push_back({"font_small", b.ID, b.Binding});
    if (b.Binding.empty()) {
      // Hand-drawn text always wraps and is limited only by the block's height, as it has no field
      // to set a line count.
      if (!fits(FillTemplate(b.Text, sample), b, true, linesThatFit(b), measure)) out.push_back({"text_cut", b.ID, ""});
      continue;
    }
    auto f = FieldOf(layout.Kind, b.Binding);
    if (!f || f->Type != "text") continue;
    // The tighter of block height and field limit applies, so a one-line field stays at one line
    // in a tall block. The lower bound of 1 keeps a negative count from turning into a huge
    // unsigned one.
    const std::size_t allowed = std::min<std::size_t>(linesThatFit(b), static_cast<std::size_t>(std::max(f->Lines, 1)));
    if (!fits(f->Sample, b, f->Flow, allowed, measure)) out.push_back({"text_cut", b.ID, b.Binding});
  }
  return out;
}

double SmallestType(const Layout& layout) {
  double smallest = 0;
  for (const Block& b : layout.Blocks) {
    if (b.Type != "text" || !(b.FontSize > 0)) continue;
    // 0 can stand for "none yet" because sizes of zero or less were skipped above.
    if (smallest == 0 || b.FontSize < smallest) smallest = b.FontSize;
  }
  return smallest;
}

double Round(double v) {
  if (!std::isfinite(v)) return v;
  // For example -0.125 becomes -12.5, then -13, then -0.13. If the scaling overflows, the value is
  // returned as it came, as are NaN and infinities.
  const double scaled = std::round(v * 100);
  return std::isfinite(scaled) ? scaled / 100 : v;
}

// Scans once from left to right and never fails: each "{{" is tried as a variable, and a mismatch
// gives up one character only. In "{{{name}}" the first brace becomes literal and the next attempt
// finds the variable.
std::vector<TemplatePart> ParseTemplate(std::string_view s) {
  std::vector<TemplatePart> out;
  std::string literal;
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 2) != "{{") {
      literal += s[i++];
      continue;
    }
    // Try one variable from here; on any mismatch the "{" stays literal text.
    std::size_t p = i + 2;
    while (p < s.size() && isBlank(s[p])) ++p;
    std::size_t nameStart = p;
    if (p < s.size() && isLetter(s[p])) {
      ++p;
      while (p < s.size() && (isLetter(s[p]) || isDigit(s[p]))) ++p;
    }
    std::string_view name = s.substr(nameStart, p - nameStart);
    std::optional<std::string> fallback;
    // A name must begin with a letter, so "{{}}" and "{{1a}}" stay literal.
    bool ok = !name.empty();
    if (ok) {
      // A separate position looks ahead for the fallback; p moves only once a closed one is found.
      std::size_t q = p;
      while (q < s.size() && isBlank(s[q])) ++q;
      if (s.substr(q, 2) == "??") {
        q += 2;
        while (q < s.size() && isBlank(s[q])) ++q;
        if (q < s.size() && (s[q] == '\'' || s[q] == '"')) {
          // The fallback runs to the next quote of the same sort, with no escapes. It may hold the
          // other quote or even "}}", and an empty one still counts as a fallback.
          std::size_t close = s.find(s[q], q + 1);
          if (close == std::string_view::npos) {
            ok = false;
          } else {
            fallback = std::string(s.substr(q + 1, close - q - 1));
            p = close + 1;
          }
        } else {
          ok = false;
        }
      }
    }
    if (ok) {
      while (p < s.size() && isBlank(s[p])) ++p;
      ok = s.substr(p, 2) == "}}";
    }
    if (!ok) {
      literal += s[i++];
      continue;
    }
    // Flushes the text gathered so far and leaves literal empty for what follows. Variables side
    // by side get no empty part between them.
    if (!literal.empty()) out.push_back({false, std::exchange(literal, {}), std::nullopt});
    out.push_back({true, std::string(name), std::move(fallback)});
    i = p + 2;
  }
  if (!literal.empty()) out.push_back({false, std::move(literal), std::nullopt});
  return out;
}

std::string FillTemplate(std::string_view text,
                         const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  for (const TemplatePart& p : ParseTemplate(text)) {
    if (!p.Variable) {
      out += p.Text;
    } else if (auto v = lookup ? lookup(p.Text) : std::nullopt) {
      out += *v;
    } else if (p.Fallback) {
      out += *p.Fallback;
    }
  }
  return out;
}

// These names are the keys of the layout documents, so renaming one changes the format for layouts
// already stored.
void Block::JsonFields(json::Fields<Block>& f) {
  f.Field("id", &Block::ID);
  f.Field("type", &Block::Type);
  f.Field("x", &Block::X);
  f.Field("y", &Block::Y);
  f.Field("width", &Block::Width);
  f.Field("height", &Block::Height);
  f.Field("binding", &Block::Binding, json::kOmitEmpty);
  f.Field("text", &Block::Text, json::kOmitEmpty);
  f.Field("fontSize", &Block::FontSize);
  f.Field("bold", &Block::Bold);
  f.Field("align", &Block::Align);
}

void Layout::JsonFields(json::Fields<Layout>& f) {
  f.Field("schemaVersion", &Layout::SchemaVersion);
  f.Field("kind", &Layout::Kind);
  f.Field("widthPt", &Layout::WidthPt);
  f.Field("heightPt", &Layout::HeightPt);
  f.Field("blocks", &Layout::Blocks);
}

void Field::JsonFields(json::Fields<Field>& f) {
  f.Field("binding", &Field::Binding);
  f.Field("type", &Field::Type);
  f.Field("mandatory", &Field::Mandatory);
  f.Field("basis", &Field::Basis);
  f.Field("written", &Field::Written);
  f.Field("repeatable", &Field::Repeatable);
  f.Field("lines", &Field::Lines);
  f.Field("sample", &Field::Sample);
  f.Field("flow", &Field::Flow);
}

void Variable::JsonFields(json::Fields<Variable>& f) {
  f.Field("name", &Variable::Name);
  f.Field("sample", &Variable::Sample);
}

void Problem::JsonFields(json::Fields<Problem>& f) {
  // Block and binding are left out when empty, as for layout-wide findings that belong to no
  // block.
  f.Field("code", &Problem::Code);
  f.Field("block", &Problem::Block, json::kOmitEmpty);
  f.Field("binding", &Problem::Binding, json::kOmitEmpty);
}

void to_json(json::Writer& w, const Kind& k) { w.String(k.String()); }

// Accepts any string, even an unknown kind, which check then reports as "kind_unknown". On a
// decoding error k keeps its former value.
Error from_json(const json::Value& j, Kind& k, json::Decoder& d) {
  std::string s;
  if (Error err = d.Decode(j, s)) return err;
  k = Kind(s);
  return Error();
}

}  // namespace veltrano::labellayout
