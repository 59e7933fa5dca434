/*
 * Fills the texts, barcodes and codes of pharmacy labels and passes them with a layout to the
 * renderer. Values are stored under binding names such as "product.thc", and the layout's fields
 * refer to the same names. Patient labels go through PatientValues and Defektur labels through
 * BatchValues, while previews use sample values or values supplied by the caller. Layouts handed
 * in from outside pass render::Check before rendering; the standard layouts of the batch labels go
 * straight to it. Failures travel back as Result values.
 */
#include "server/internal/documents/label/label.h"

#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/label/render.h"

namespace veltrano::documents::label {
namespace {

using labellayout::Kind;
using labellayout::Layout;
using render::SetLine;

// Compares plain ASCII ranges, so neither the locale nor the bytes of a UTF-8 letter can pass as a
// digit.
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits, optionally a decimal point or comma and more digits.
bool number(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && digit(s[i])) ++i;
  // At least one digit must come first, so ",5" is refused.
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.' && s[i] != ',') return false;
  const std::size_t frac = ++i;
  while (i < s.size() && digit(s[i])) ++i;
  // The separator needs a digit after it and nothing may follow the digits: "22,5" passes, "22,"
  // and "22,5%" do not.
  return i > frac && i == s.size();
}

// The number written after the marker ("THC 22", "THC: 22,5%", "THC22").
std::optional<std::string> numberAfter(std::string_view name, std::string_view marker) {
  // Adding the marker's length to i, instead of subtracting it from the name's size, avoids
  // unsigned wrap-around when the name is shorter than the marker.
  for (std::size_t i = 0; i + marker.size() <= name.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < marker.size() && match; ++k) match = lower(name[i + k]) == lower(marker[k]);
    if (!match) continue;
    std::size_t p = i + marker.size();
    while (p < name.size() && (name[p] == ':' || name[p] == ' ' || name[p] == '\t')) ++p;
    const std::size_t start = p;
    while (p < name.size() && digit(name[p])) ++p;
    // A marker without a number does not end the search. In "THC-Extrakt THC 22" the first hit is
    // followed by a hyphen, and the second one yields "22".
    if (p == start) continue;
    // The separator counts only when a digit follows it. "THC 22, CBD 1" gives "22", while "THC:
    // 22,5%" gives "22,5" with the comma kept as written.
    if (p + 1 < name.size() && (name[p] == '.' || name[p] == ',') && digit(name[p + 1])) {
      ++p;
      while (p < name.size() && digit(name[p])) ++p;
    }
    return std::string(name.substr(start, p - start));
  }
  return std::nullopt;
}

// "<n>/<m>" at the end of the name, standing apart from a word before it.
std::optional<std::pair<std::string, std::string>> ratioAtEnd(std::string_view name) {
  name = text::TrimSpace(name);
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view right = name.substr(slash + 1);
  // Walks back from the last slash over digits and separators. For "Sorte 22/1" this leaves "22"
  // on the left and "1" on the right; number() then refuses malformed runs such as "1.2.3".
  std::size_t j = slash;
  while (j > 0 && (digit(name[j - 1]) || name[j - 1] == '.' || name[j - 1] == ',')) --j;
  std::string_view left = name.substr(j, slash - j);
  if (!number(left) || !number(right)) return std::nullopt;
  if (j > 0) {
    const auto c = static_cast<unsigned char>(name[j - 1]);
    // A letter or digit directly before the ratio makes it part of a word, as in "Typ22/1". Bytes
    // from 0x80 up belong to non-ASCII characters such as "ö" and count the same way. The cast to
    // unsigned char matters because isalnum is undefined for other negative values.
    if (std::isalnum(c) || c >= 0x80) return std::nullopt;
  }
  return std::pair{std::string(left), std::string(right)};
}

std::string kindText(int kind) {
  if (kind == 1) return "Cannabisblüten";
  if (kind == 2) return "Cannabisextrakt";
  return "";
}

std::string routeText(RouteOfAdministration r) {
  return r == RouteOfAdministration::kTakenByMouth ? "Zum Einnehmen" : "Zur Inhalation";
}

// NaN and infinity give an empty text, so they never appear as a weight on a label.
std::string grams(double g) { return std::isfinite(g) ? render::Decimal(2, g) + " g" : ""; }

void addContent(Values& v, std::string_view name, std::string_view thc, std::string_view cbd) {
  auto [t, c] = Content(name, thc, cbd);
  SetLine(v, "product.thc", "THC: " + t);
  SetLine(v, "product.cbd", "CBD: " + c);
}

Result<std::string> batch(const Kind& kind, const Layout& layout, const BatchLabel& label) {
  auto v = BatchValues(kind, label);
  if (!v) return Fail(v.error());
  return render::Document(layout, {std::move(*v)}, label.Sample);
}

}  // namespace

// Reduces the values to the bindings and variables the kind defines. A key missing from the source
// is skipped, so no empty entries arise in the result.
Values Values::Shown(const Kind& kind) const {
  Values out;
  auto copy = [](const auto& from, auto& to, const std::string& key) {
    if (auto it = from.find(key); it != from.end()) to[key] = it->second;
  };
  for (const labellayout::Field& f : labellayout::Fields(kind)) {
    if (f.Type == "text") {
      copy(Lines, out.Lines, f.Binding);
    } else if (f.Type == "barcode") {
      copy(Barcodes, out.Barcodes, f.Binding);
    } else if (f.Type == "qr") {
      copy(Codes, out.Codes, f.Binding);
    } else if (f.Type == "logo") {
      out.Logo = Logo;
      // A logo field can also carry a line of text under its binding, which is where SampleValues
      // puts the pharmacy's name, so picture and text are copied together.
      copy(Lines, out.Lines, f.Binding);
    }
  }
  for (const labellayout::Variable& var : labellayout::Variables(kind)) copy(Variables, out.Variables, var.Name);
  return out;
}

Result<Values> SampleValues(const Kind& kind) {
  if (!kind.Known()) return Fail(errors::Errorf("label: unknown label kind %q", kind.String()));
  Values v;
  std::string wordmark;
  for (const labellayout::Field& f : labellayout::Fields(kind)) {
    if (f.Binding == "pharmacy.name") wordmark = f.Sample;
    if (f.Type == "text" && !f.Sample.empty()) {
      v.Lines[f.Binding] = render::SplitLines(f.Sample);
    } else if (f.Type == "barcode" && !f.Sample.empty()) {
      v.Barcodes[f.Binding] = f.Sample;
    } else if (f.Type == "qr" && !f.Sample.empty()) {
      v.Codes[f.Binding] = f.Sample;
    }
  }
  // Runs after the loop because the wordmark is known only once the "pharmacy.name" field has been
  // met, wherever it stands in the list.
  if (labellayout::FieldOf(kind, "logo")) SetLine(v, "logo", wordmark);
  for (const labellayout::Variable& var : labellayout::Variables(kind)) v.Variables[var.Name] = var.Sample;
  return v;
}

Result<std::string> PreviewWith(const Layout& layout, const Values& values) {
  // No particular kind is demanded for a preview, whereas the printing functions name the one they
  // need.
  if (Error err = render::Check(layout, std::nullopt)) return Fail(err);
  return render::Document(layout, {values});
}

Result<std::string> Preview(const Layout& layout) {
  if (Error err = render::Check(layout, std::nullopt)) return Fail(err);
  auto v = SampleValues(layout.Kind);
  if (!v) return Fail(v.error());
  return render::Document(layout, {std::move(*v)});
}

Values PatientValues(time::Time printTime, const time::Zone& zone, const PatientLabel& l) {
  Values v;
  render::AddPharmacy(v, l.Pharmacy);
  v.Logo = l.Logo;
  SetLine(v, "patient.name", l.CustomerName);
  SetLine(v, "product.name", l.ProductName);
  SetLine(v, "product.kind", kindText(l.Kind));
  addContent(v, l.ProductName, l.THC, l.CBD);
  SetLine(v, "product.amount", grams(l.AmountGrams));
  SetLine(v, "product.route", routeText(l.Route));
  // Both dates below start from this one time, so a label without its own production time counts
  // its use-by date from the print time too.
  const time::Time produced = l.ProducedAt.IsZero() ? printTime : l.ProducedAt;
  SetLine(v, "label.produced-at", "Hergestellt: " + render::DateText(time::In(produced, zone)));
  const time::Time until = shelflife::LabelUsableUntil(produced, l.ShelfLife, zone);
  SetLine(v, "label.use-by", "Verwendbar bis: " + render::DateText(time::In(until, zone)));
  SetLine(v, "label.package", l.PackageMarking);
  if (!l.OrderNumber.empty()) {
    SetLine(v, "order.number", "Auftrag: " + l.OrderNumber);
    // The barcode holds the bare number without the "Auftrag: " prefix, so scanning returns the
    // number itself. NoBarcode drops the code but keeps the printed line.
    if (!l.NoBarcode) v.Barcodes["order.barcode"] = l.OrderNumber;
  }
  return v;
}

Result<std::string> patientPages(const Layout& layout, const std::vector<PatientLabel>& labels, time::Time producedAt,
                                 const time::Zone& zone) {
  auto rendered = PatientsFor(layout, labels, producedAt, zone, kLabelPrinterDPI);
  if (!rendered) return Fail(rendered.error());
  return std::move(rendered->PDF);
}

// Checks the layout before building values, then makes one page per label in the order given.
// patientPages calls this with the label printer's resolution and keeps only the PDF.
Result<Rendered> PatientsFor(const Layout& layout, const std::vector<PatientLabel>& labels, time::Time producedAt,
                             const time::Zone& zone, int dotsPerInch) {
  if (Error err = render::Check(layout, Kind("patient"))) return Fail(err);
  std::vector<Values> pages;
  pages.reserve(labels.size());
  for (const PatientLabel& l : labels) pages.push_back(PatientValues(producedAt, zone, l));
  return render::DocumentFor(layout, pages, dotsPerInch);
}

Result<std::string> Patients(const std::vector<PatientLabel>& labels, time::Time producedAt, const time::Zone& zone) {
  return patientPages(labellayout::Standard("patient"), labels, producedAt, zone);
}

Result<Values> BatchValues(const Kind& kind, const BatchLabel& l) {
  // Patient labels use other bindings, such as "order.number", so their kind is refused here with
  // an error.
  if (kind.String() != "stock" && kind.String() != "stock-bulk") {
    return Fail(errors::Errorf("label: %q is not a Defektur label kind", kind.String()));
  }
  Values v;
  render::AddPharmacy(v, l.Pharmacy);
  v.Logo = l.Logo;
  if (!l.BatchNumber.empty()) {
    SetLine(v, "batch.number", "Charge: " + l.BatchNumber);
    v.Barcodes["batch.barcode"] = l.BatchNumber;
  }
  SetLine(v, "product.name", l.ProductName);
  SetLine(v, "product.kind", kindText(static_cast<int>(l.Kind)));
  SetLine(v, "product.route", routeText(l.Route));
  addContent(v, l.ProductName, l.THC, l.CBD);
  if (l.FillGrams) SetLine(v, "batch.fill", "Inhalt: " + grams(*l.FillGrams));
  if (l.TotalGrams) SetLine(v, "batch.total", "Gesamt: " + grams(*l.TotalGrams));
  // A count of zero or less leaves the line out, and 1 takes the singular: "1 Packung", but "30
  // Packungen".
  if (l.PackageCount > 0) {
    SetLine(v, "batch.packages", l.PackageCount == 1 ? "1 Packung" : Sprintf("%d Packungen", l.PackageCount));
  }
  // The date is formatted from the time as passed in, without the zone conversion PatientValues
  // makes.
  if (!l.ProducedAt.IsZero()) SetLine(v, "batch.produced-at", "Hergestellt: " + render::DateText(l.ProducedAt));
  if (!l.UsableUntil.IsZero()) {
    SetLine(v, "batch.usable-until", "Verwendbar bis: " + render::DateText(l.UsableUntil));
  }
  return v;
}

Result<std::string> BatchProduction(const BatchLabel& label) {
  return batch("stock", labellayout::Standard("stock"), label);
}

Result<std::string> BatchBulk(const BatchLabel& label) {
  return batch("stock-bulk", labellayout::Standard("stock-bulk"), label);
}

Result<std::string> BatchProductionWith(const Layout& layout, const BatchLabel& label) {
  // The kind checked here must be the one given to batch, so that the values filled in suit the
  // layout's fields.
  if (Error err = render::Check(layout, Kind("stock"))) return Fail(err);
  return batch("stock", layout, label);
}

Result<std::string> BatchBulkWith(const Layout& layout, const BatchLabel& label) {
  if (Error err = render::Check(layout, Kind("stock-bulk"))) return Fail(err);
  return batch("stock-bulk", layout, label);
}

// Settles THC and CBD separately, each from the first source that has it: the stated value, a
// number after the marker in the name, the ratio at the end, then "?". With nothing stated, "Sorte
// THC 22/1" gives "22 %" from the marker and "1 %" from the ratio. Stated text is trimmed but gets
// no percent sign, since it may read "25 mg/g".
std::pair<std::string, std::string> Content(std::string_view productName, std::string_view statedTHC,
                                            std::string_view statedCBD) {
  const auto ratio = ratioAtEnd(productName);
  auto one = [&](std::string_view stated, std::string_view marker, bool first) -> std::string {
    if (auto s = text::TrimSpace(stated); !s.empty()) return std::string(s);
    if (auto n = numberAfter(productName, marker)) return *n + " %";
    if (ratio) return (first ? ratio->first : ratio->second) + " %";
    return "?";
  };
  return {one(statedTHC, "THC", true), one(statedCBD, "CBD", false)};
}

Result<double> BarcodeModuleWidth(std::string_view text, int dotsPerInch) {
  auto modules = code128::WidthModules(text);
  if (!modules) return Fail(modules.error());
  const auto bars = labellayout::Standard("patient").Places("barcode");
  // Without a barcode place the width is 0, and the maximum below then raises the result to the
  // minimum module.
  const double width = bars.empty() ? 0 : bars.front().Width;
  // A place 120 wide and a text of 100 modules give 120 / 120 = 1.0. Short texts are capped at
  // 1.9, and long ones never fall below the minimum for the resolution, even if the code then
  // outgrows its place.
  return std::max(labellayout::MinimumModule(dotsPerInch), std::min(1.9, width / (*modules + 20)));
}

}  // namespace veltrano::documents::label
