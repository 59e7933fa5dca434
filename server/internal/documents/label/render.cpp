/*
 * Turns a layout and its values into PDF drawing operators and assembles them into a document with
 * one page per set of values. DocumentFor calls Blocks for each page, which hands each block on
 * the sheet to the drawing function for its type; values that are absent draw nothing, while text
 * that cannot fit is an error. Layout positions count from the top left and are flipped to PDF's
 * bottom-left origin as they are drawn. One Images collection is shared by all pages and must be
 * turned into objects only after the last page is drawn. The setters at the end fill Values and
 * leave out empty text.
 */
#include "server/internal/documents/label/render.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/documents/qr/qr.h"

namespace veltrano::documents::label::render {
namespace {

using labellayout::Block;
using labellayout::kLineHeight;
using labellayout::Layout;
using pdfwriter::Fixed;

// Type sizes are in points. Shrinking stops here; text that is still too large is refused or, for
// item lists, counted.
constexpr double kSmallestType = 6;
constexpr double kShrinkStep = 0.5;
// Upper limit for a barcode's module width, so a short number in a wide block is not stretched
// across it.
constexpr double kMaxModule = 1.9;
// Blank modules kept on each side of a QR symbol, inside the block.
constexpr int kQRQuiet = 4;
// The first baseline below a text block's top, in multiples of the type size.
constexpr double kFirstBaseline = 0.78;
constexpr double kWordmarkType = 24;

std::string pos(double v) { return Fixed(2, v); }

// Measures the encoded bytes, the same ones textOps prints; in UTF-8 an umlaut would count as two
// characters.
double measure(std::string_view utf8, double size, bool bold) {
  return pdfwriter::TextWidth(pdfwriter::EncodeLatin1(utf8), size, bold);
}

// How many lines of the size fit the height.
std::size_t linesFor(double height, double size) {
  // Written as negations so that NaN also yields no lines.
  if (!(size > 0) || !(height >= size)) return 0;
  // The first line needs only the type size, each further one size * kLineHeight. The tiny addend
  // keeps an exact fit from losing a line to rounding.
  const double n = std::floor((height - size) / (size * kLineHeight) + 1e-9) + 1;
  // Capped before the cast, because converting a double beyond the integer's range is undefined.
  return n > 1e6 ? 1000000 : static_cast<std::size_t>(n);
}

// The value as printed lines of the width: one line as it is, or wrapped at blanks when it flows.
// Nothing when a line (or one word of a flowing one) is wider than the width.
bool wrap(std::string_view value, double width, double size, bool bold, bool flow, std::vector<std::string>& out) {
  if (!flow) {
    if (measure(value, size, bold) > width) return false;
    out.emplace_back(value);
    return true;
  }
  std::string current;
  for (std::string_view word : text::Fields(value)) {
    std::string next = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (measure(next, size, bold) <= width) {
      current = std::move(next);
      continue;
    }
    if (current.empty()) return false;
    // Stores the full line and starts the next with the word that did not fit: if "aa bb" fits but
    // "aa bb cc" does not, the lines are "aa bb" and "cc".
    out.push_back(std::exchange(current, std::string(word)));
    // The word now stands alone on its line, so breaking at blanks cannot make it narrower.
    if (measure(current, size, bold) > width) return false;
  }
  out.push_back(std::move(current));  // a blank value keeps its (empty) line
  return true;
}

// One size applies to all lines of a block.
struct Fitted {
  double Size = 0;
  std::vector<std::string> Lines;
};

// All values at the largest size from start down to 6 pt (in 0.5 pt steps) at which they fit.
std::optional<Fitted> fit(const std::vector<std::string>& values, const Block& b, double start, bool flow,
                          std::size_t maxLines, bool summarise) {
  double size = start;
  for (;;) {
    // Worked out again for each size, since smaller type leaves room for more lines, up to the
    // field's own limit.
    const std::size_t allowed = std::min(maxLines, linesFor(b.Height, size));
    Fitted f{size, {}};
    bool ok = true;
    for (const std::string& v : values) {
      if (!wrap(v, b.Width, size, b.Bold, flow, f.Lines) || f.Lines.size() > allowed) {
        ok = false;
        break;
      }
    }
    if (ok) return f;
    // A start size at or below 6 pt is tried once as it is and never enlarged.
    if (size <= kSmallestType) break;
    // From 7.2 pt the sizes tried are 7.2, 6.7, 6.2 and then 6, not 5.7.
    size = std::max(kSmallestType, size - kShrinkStep);
  }
  if (!summarise) return std::nullopt;
  // At the smallest size, as many values as fit and one line that counts the rest.
  const std::size_t allowed = std::min(maxLines, linesFor(b.Height, size));
  // Also keeps allowed - 1 below from wrapping round to a huge number.
  if (allowed == 0) return std::nullopt;
  Fitted f{size, {}};
  std::size_t shown = 0;
  for (const std::string& v : values) {
    std::vector<std::string> lines;
    // One line is held back for the count: with 8 allowed, seven one-line items print. Stopping at
    // the first misfit keeps the printed items the leading ones, so the count covers exactly the
    // tail. At least one value is always left over, as otherwise the loop above would have
    // succeeded.
    if (!wrap(v, b.Width, size, b.Bold, flow, lines) || f.Lines.size() + lines.size() > allowed - 1) break;
    f.Lines.insert(f.Lines.end(), lines.begin(), lines.end());
    ++shown;
  }
  std::string rest = Sprintf("… und %d weitere Positionen", values.size() - shown);
  if (measure(rest, size, b.Bold) > b.Width) return std::nullopt;
  f.Lines.push_back(std::move(rest));
  return f;
}

double alignedX(const Block& b, double width) {
  if (b.Align == "center") return b.X + (b.Width - width) / 2;
  if (b.Align == "right") return b.X + b.Width - width;
  return b.X;
}

Error notFitting(const Block& b) {
  return errors::Errorf("label: block %q (%q) cannot hold its text without cutting it: %w", b.ID, b.Binding,
                        ErrBreaksRules);
}

std::string textOps(const Block& b, const Fitted& f, const Sheet& sheet) {
  std::string out;
  const char* font = b.Bold ? "F1" : "F2";
  for (std::size_t i = 0; i < f.Lines.size(); ++i) {
    // Width is taken before escaping, because the added backslashes are not printed.
    const std::string encoded = pdfwriter::EncodeLatin1(f.Lines[i]);
    const double x = alignedX(b, pdfwriter::TextWidth(encoded, f.Size, b.Bold));
    // Measured from the top of the sheet and flipped when written: on a 200 pt high sheet, a block
    // at Y = 10 with 10 pt type has its first baseline at 17.8, written as 182.2.
    const double baseline = b.Y + f.Size * kFirstBaseline + static_cast<double>(i) * f.Size * kLineHeight;
    out += Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", font, pdfwriter::Coord(f.Size), pos(x),
                   pos(sheet.Height - baseline), pdfwriter::Escape(encoded));
  }
  return out;
}

// The pointer refers into the map, so it holds only while the values are left unchanged.
const std::vector<std::string>* linesOf(const Values& v, const std::string& binding) {
  auto it = v.Lines.find(binding);
  return it == v.Lines.end() ? nullptr : &it->second;
}

// Treats an empty entry like a missing one, so no empty symbol reaches an encoder.
const std::string* textOf(const std::map<std::string, std::string>& m, const std::string& binding) {
  auto it = m.find(binding);
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

// A block without a binding prints its template, flowing and with no line limit but its height. A
// bound block takes flow, line limit and repeatability from its field.
Result<std::string> drawText(const Layout& layout, const Block& b, const Values& values, const Sheet& sheet) {
  std::vector<std::string> lines;
  bool flow = true;
  std::size_t maxLines = SIZE_MAX;
  bool repeatable = false;
  if (b.Binding.empty()) {
    std::string filled = labellayout::FillTemplate(b.Text, [&](std::string_view name) -> std::optional<std::string> {
      auto it = values.Variables.find(std::string(name));
      if (it == values.Variables.end()) return std::nullopt;
      return it->second;
    });
    lines = SplitLines(filled);
  } else {
    if (const auto* l = linesOf(values, b.Binding)) lines = *l;
    if (auto f = labellayout::FieldOf(layout.Kind, b.Binding)) {
      flow = f->Flow;
      // At least one line, which also keeps a negative number from becoming a huge unsigned limit.
      maxLines = static_cast<std::size_t>(std::max(f->Lines, 1));
      repeatable = f->Repeatable;
    }
  }
  // Holds for an empty list too, so an unset binding ends here. Blank lines among others with text
  // are kept and take up their space.
  if (std::ranges::all_of(lines, [](const std::string& l) { return text::TrimSpace(l).empty(); })) {
    return std::string();
  }
  // The count line needs both a repeatable field and a caller that asked for it; otherwise
  // overflow is an error.
  auto f = fit(lines, b, b.FontSize, flow, maxLines, repeatable && sheet.SummariseOverflow);
  if (!f) return Fail(notFitting(b));
  return textOps(b, *f, sheet);
}

Result<std::string> drawBarcode(const Block& b, const Values& values, const Sheet& sheet) {
  const std::string* text = textOf(values.Barcodes, b.Binding);
  if (!text) return std::string();
  auto modules = code128::WidthModules(*text);
  if (!modules) return Fail(errors::Errorf("label: block %q (%q): %w", b.ID, b.Binding, modules.error()));
  // The 20 extra modules are reserved in the width, here and in the alignment. With 70 modules, a
  // 135 pt block gives 1.5 pt each, while 180 pt would give 2 and is held at 1.9.
  const double module = std::min(kMaxModule, b.Width / (*modules + 20));
  if (module < labellayout::MinimumModule(sheet.DotsPerInch)) {
    // Thinner bars print as a grey smear no scanner reads; the label keeps its number in clear.
    if (sheet.Warnings) {
      labellayout::Problem p{"barcode_too_wide", b.ID, b.Binding};
      // The same block can fail on many pages, so an equal warning is added only once. The empty
      // result is a success, and the other blocks still print.
      if (std::ranges::find(*sheet.Warnings, p) == sheet.Warnings->end()) sheet.Warnings->push_back(std::move(p));
    }
    return std::string();
  }
  const double x = alignedX(b, module * (*modules + 20));
  auto [ops, err, full] = code128::Rects(*text, x, sheet.Height - b.Y - b.Height, module, b.Height);
  if (err) return Fail(errors::Errorf("label: block %q (%q): %w", b.ID, b.Binding, err));
  return ops;
}

Result<std::string> drawCode(const Block& b, const Values& values, const Sheet& sheet) {
  const std::string* payload = textOf(values.Codes, b.Binding);
  if (!payload) return std::string();
  auto m = qr::Encode(*payload);
  if (!m) return Fail(errors::Errorf("label: block %q (%q): %w", b.ID, b.Binding, m.error()));
  // The shorter side decides. A symbol of 21 modules takes 29 with its margins, so a 58 by 80 pt
  // block gives 2 pt modules and the symbol starts 8 pt inside the block.
  const double module = std::min(b.Width, b.Height) / (m->Size + 2 * kQRQuiet);
  const double left = alignedX(b, module * (m->Size + 2 * kQRQuiet)) + kQRQuiet * module;
  const double top = sheet.Height - b.Y - kQRQuiet * module;
  return qr::Rects(*m, left, top, module);
}

// A picture with a positive size wins; otherwise the pharmacy's logo text is set as a bold
// wordmark on a single line.
Result<std::string> drawLogo(const Block& b, const Values& values, const Sheet& sheet, Images& images) {
  if (values.Logo && values.Logo->Width > 0 && values.Logo->Height > 0) {
    const auto& img = *values.Logo;
    // One scale for both sides keeps the proportions: a 200 by 100 image in a 100 pt square
    // becomes 100 by 50, with 25 pt free above and below.
    const double scale = std::min(b.Width / img.Width, b.Height / img.Height);
    const double w = img.Width * scale;
    const double h = img.Height * scale;
    const double x = b.X + (b.Width - w) / 2;
    const double y = sheet.Height - b.Y - (b.Height + h) / 2;
    // PDF draws an image in a unit square, so the matrix carries its size and its lower left
    // corner; q and Q keep that matrix from the blocks that follow.
    return Sprintf("q %s 0 0 %s %s %s cm /%s Do Q\n", Fixed(3, w), Fixed(3, h), pos(x), pos(y),
                   images.NameOf(values.Logo));
  }
  const auto* wordmark = linesOf(values, "logo");
  if (!wordmark || wordmark->empty() || text::TrimSpace(wordmark->front()).empty()) return std::string();
  // The copy is bold for both measuring and drawing, whatever the block says; the layout stays
  // untouched.
  Block box = b;
  box.Bold = true;
  auto f = fit({wordmark->front()}, box, std::min(b.Height, kWordmarkType), false, 1, false);
  if (!f) return Fail(notFitting(b));
  return textOps(box, *f, sheet);
}

// A block may touch the edges. One that sticks out even slightly is left out whole, not clipped.
bool onSheet(const Block& b, const Sheet& s) {
  return b.X >= 0 && b.Y >= 0 && b.X + b.Width <= s.Width && b.Y + b.Height <= s.Height;
}

std::string watermark(const Sheet& s) {
  const double unit = pdfwriter::TextWidth("MUSTER", 1, false);
  // Unit is the word's width at size 1, so the first term limits the word to 70% of the sheet's
  // width and the second limits the type to half its height.
  const double size = std::min(s.Width * 0.7 / unit, s.Height * 0.5);
  const double w = unit * size;
  const double x = (s.Width - w * 0.94) / 2;
  const double y = (s.Height + w * 0.34) / 2 - size * 0.35;
  return "BT\n" + page::SampleWatermarkOperation(size, x, y) + "ET\n";
}

}  // namespace

// With a kind given the layout must be of exactly that kind; without one, any known kind will do.
// Only the first broken rule is reported.
Error Check(const labellayout::Layout& layout, const std::optional<labellayout::Kind>& kind) {
  if (kind ? !(layout.Kind == *kind) : !layout.Kind.Known()) {
    return errors::Errorf("label: a layout of kind %q cannot print this label: %w", layout.Kind.String(),
                          ErrBreaksRules);
  }
  auto problems = labellayout::ValidateStored(layout);
  if (!problems.empty()) {
    const auto& p = problems.front();
    return errors::Errorf("label: the layout breaks the rule %q (block %q, binding %q): %w", p.Code, p.Block, p.Binding,
                          ErrBreaksRules);
  }
  return Error();
}

// Gives each distinct picture one name, numbered from 1 in order of first use. Contents are
// compared as well as pointers, so a logo loaded twice is embedded once.
std::string Images::NameOf(const Logo& logo) {
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const auto& known = *images_[i];
    if (images_[i] == logo || (known.Width == logo->Width && known.Height == logo->Height && known.RGB == logo->RGB &&
                               known.Alpha == logo->Alpha)) {
      return Sprintf("Im%d", i + 1);
    }
  }
  images_.push_back(logo);
  return Sprintf("Im%d", images_.size());
}

Result<std::pair<std::string, std::vector<std::string>>> Images::Objects(int first) const {
  if (images_.empty()) return std::pair<std::string, std::vector<std::string>>{};
  std::string entries = "/XObject <<";
  std::vector<std::string> objects;
  int number = first;
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const auto& img = *images_[i];
    auto objs = pdfwriter::ImageObjects(img.Width, img.Height, img.RGB, img.Alpha, number);
    if (!objs) return Fail(errors::Errorf("label: the logo cannot be embedded: %w", objs.error()));
    entries += Sprintf(" /Im%d %d 0 R", i + 1, number);
    // A picture may take more than one object. If first is 7 and the first picture takes two, Im1
    // refers to object 7 and Im2 to object 9.
    number += static_cast<int>(objs->size());
    objects.insert(objects.end(), std::make_move_iterator(objs->begin()), std::make_move_iterator(objs->end()));
  }
  return std::pair{entries + " >>", std::move(objects)};
}

Result<std::string> Blocks(const labellayout::Layout& layout, const Values& values, const Sheet& sheet, Images& images,
                           std::vector<std::string>* outside) {
  std::string out;
  // Painted first, so the blocks lie over the watermark.
  if (sheet.Sample) out += watermark(sheet);
  for (const Block& b : layout.Blocks) {
    if (!onSheet(b, sheet)) {
      // Callers that pass no list get the block skipped without notice.
      if (outside) outside->push_back(b.ID);
      continue;
    }
    Result<std::string> ops;
    if (b.Type == "text") {
      ops = drawText(layout, b, values, sheet);
    } else if (b.Type == "barcode") {
      ops = drawBarcode(b, values, sheet);
    } else if (b.Type == "qr") {
      ops = drawCode(b, values, sheet);
    } else if (b.Type == "logo") {
      ops = drawLogo(b, values, sheet, images);
    }
    if (!ops) return ops;
    out += *ops;
  }
  return out;
}

Result<std::string> Document(const labellayout::Layout& layout, const std::vector<Values>& pages, bool sample,
                             bool summariseOverflow) {
  // Passes on only the PDF; callers that need the warnings about omitted barcodes use DocumentFor.
  auto rendered = DocumentFor(layout, pages, kLabelPrinterDPI, sample, summariseOverflow);
  if (!rendered) return Fail(rendered.error());
  return std::move(rendered->PDF);
}

Result<Rendered> DocumentFor(const labellayout::Layout& layout, const std::vector<Values>& pages, int dotsPerInch,
                             bool sample, bool summariseOverflow) {
  if (pages.empty()) return Fail(errors::New("label: there is no label to print"));
  Rendered out;
  Images images;
  std::vector<std::string> contents;
  contents.reserve(pages.size());
  // Warnings from all pages gather in out through this pointer, so out must outlive the loop.
  const Sheet sheet{layout.WidthPt, layout.HeightPt, sample, summariseOverflow, dotsPerInch, &out.Warnings};
  for (const Values& v : pages) {
    auto ops = Blocks(layout, v, sheet, images);
    if (!ops) return Fail(ops.error());
    contents.push_back(std::move(*ops));
  }
  // Has to follow the loop, since drawing is what registers the pictures. The page count decides
  // which object numbers are still free.
  auto objects = images.Objects(pdfwriter::FirstFurtherObject(pages.size()));
  if (!objects) return Fail(objects.error());
  out.PDF = pdfwriter::AssemblePages(pdfwriter::MediaBoxOf(layout.WidthPt, layout.HeightPt),
                                     pdfwriter::FontResources(objects->first), contents, objects->second);
  return out;
}

// Always gives at least one line: "" gives one empty line, and "a\n" gives "a" and an empty one.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find('\n', start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Replaces earlier lines of the binding; empty text leaves them as they are.
void SetLine(Values& values, const std::string& binding, std::string text) {
  if (text.empty()) return;
  values.Lines[binding] = {std::move(text)};
}

void SetVariable(Values& values, const std::string& name, std::string text) {
  if (text.empty()) return;
  values.Variables[name] = std::move(text);
}

void AddPharmacy(Values& values, const Pharmacy& p) {
  SetLine(values, "pharmacy.name", p.Name);
  SetLine(values, "pharmacy.official-name", p.OfficialName);
  SetLine(values, "pharmacy.street", p.Street);
  SetLine(values, "pharmacy.city", p.City);
  SetLine(values, "pharmacy.phone", p.Phone);
  SetLine(values, "logo", p.LogoText);
  SetVariable(values, "pharmacyName", p.Name);
  SetVariable(values, "pharmacyOfficialName", p.OfficialName);
  SetVariable(values, "pharmacyStreet", p.Street);
  SetVariable(values, "pharmacyCity", p.City);
  SetVariable(values, "pharmacyPhone", p.Phone);
}

std::string DateText(time::Time t) {
  const time::Civil c = time::Fields(t);
  return Sprintf("%02d.%02d.%04d", c.day, c.month, c.year);
}

// 1234.56 becomes "1.234,56 €". The value must be finite, which PrescriptionImprintOps checks
// before calling.
std::string Euros(double v) {
  std::string s = Fixed(2, v);
  const bool negative = !s.empty() && s[0] == '-';
  // The sign is taken off so that only digits are grouped; left in, -123 would come out as
  // "-.123".
  if (negative) s.erase(0, 1);
  const std::size_t point = s.find('.');
  std::string whole = s.substr(0, point);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A point goes in wherever a multiple of three digits remains, but not in front of the first.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + "," + s.substr(point + 1) + " €";
}

// Uses a decimal comma but no grouping: 1234.5 with two decimals gives "1234,50".
std::string Decimal(int decimals, double v) {
  std::string s = Fixed(decimals, v);
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

}  // namespace veltrano::documents::label::render
