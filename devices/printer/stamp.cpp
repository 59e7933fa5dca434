/*
 * Draws over existing PDFs by adding objects to them: a slanted text stamp on every page, or a
 * form placed on the first page only. Both ways read the document, take object numbers from
 * nextObjectNumber upward, and build a new page dictionary whose contents enclose the old streams.
 * The collected objects then go to appendPDFUpdate together with the original bytes. Object
 * numbers are assigned by hand before the objects exist, so the offsets used by the callers and by
 * wrappedPage must stay in step. When there is nothing to draw, the input comes back unchanged.
 */
#include "devices/printer/stamp.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/text.h"
#include "devices/printer/errors.h"
#include "devices/printer/fit.h"

namespace veltrano::devices::printer {

namespace {

// Helvetica-Bold advance widths (Adobe font metrics) for U+0020 to U+007E.
constexpr int kASCIIWidths[95] = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975, 722, 722, 722, 722, 667,
    611, 778, 722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667,
    667, 611, 333, 278, 333, 584, 556, 333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556,
    278, 889, 611, 611, 611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584,
};

// The table is built on first use and deliberately not freed, so it remains valid while other
// static objects are destroyed. Widths are thousandths of the font size.
const std::unordered_map<char32_t, int>& helveticaBoldWidths() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<char32_t, int>;
    for (char32_t r = 0x20; r <= 0x7E; ++r) t->emplace(r, kASCIIWidths[r - 0x20]);
    const std::pair<char32_t, int> more[] = {{U'\u00C4', 722}, {U'\u00D6', 778}, {U'\u00DC', 722}, {U'\u00E4', 556},
                                             {U'\u00F6', 611}, {U'\u00FC', 611}, {U'\u00DF', 611}, {U'\u00A7', 556},
                                             {U'\u20AC', 556}, {U'\u2013', 556}};
    for (const auto& [r, w] : more) t->emplace(r, w);
    return t;
  }();
  return *table;
}

// Characters outside the table are measured as wide as a digit, so a text's width is then an
// estimate.
constexpr int kDefaultWidth = 556;

// Calls f once for each decoded code point, in order.
template <class F>
void eachRune(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s, i);
    f(d.rune);
    // Moves on by at least one byte, so a decoded size of 0 cannot keep the loop in place.
    i += static_cast<std::size_t>(std::max(d.size, 1));
  }
}

pdfValue refTo(std::int64_t n) { return pdfValue::Ref(n, 0); }

// Width and height as the page shows them.
std::pair<double, double> displayed(const pdfRect& box, int rotation) {
  double w = box.right - box.left;
  double h = box.top - box.bottom;
  // A quarter turn either way exchanges the sides; 0 and 180 keep them.
  if (rotation == 90 || rotation == 270) std::swap(w, h);
  return {w, h};
}

}  // namespace

// At 12 points an A, 722 units wide, takes 722 * 12 / 1000 = 8.664 points.
int helveticaBoldWidth(char32_t r) {
  const auto& t = helveticaBoldWidths();
  const auto it = t.find(r);
  return it == t.end() ? kDefaultWidth : it->second;
}

// Writes the text for a PDF literal string. Parentheses and the backslash would end or alter the
// string, so they get a backslash. Code points from 0x20 to 0xFF become one byte each, so ä is the
// byte 0xE4, and a line break turns into a question mark.
std::string escapePDFText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachRune(text, [&](char32_t r) {
    if (r == '(' || r == ')' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r <= 0xFF) {
      out += static_cast<char>(static_cast<unsigned char>(r));
    } else {
      out += '?';
    }
  });
  return out;
}

// Builds the drawing operators for one line of text centred in the box. Everything stands between
// q and Q, so colour, transparency and rotation end with the stamp.
std::string stampOperators(std::string_view text, double llx, double lly, double urx, double ury) {
  const double W = urx - llx;
  const double H = ury - lly;
  const double d = std::sqrt(W * W + H * H);
  std::int64_t units = 0;
  eachRune(text, [&](char32_t r) { units += helveticaBoldWidth(r); });
  // The size is 8.5 % of the diagonal, capped at 96 points. A box of 300 x 400 has a diagonal of
  // 500, which gives 42.5.
  double size = std::min(0.085 * d, 96.0);
  const double width = static_cast<double>(units) * size / 1000;
  double textWidth = width;
  // Long text is shrunk to 90 % of the diagonal. With 12000 units at size 42.5 the width is 510,
  // over the limit of 450, so the size becomes 42.5 * 450 / 510 = 37.5.
  if (width > 0.9 * d) {
    size *= (0.9 * d) / width;
    textWidth = static_cast<double>(units) * size / 1000;
  }
  std::string out = "q\n";
  out += "/" + std::string(kWatermarkAlpha) + " gs\n";
  out += "0.85 0.1 0.15 rg\n";
  // Moves the origin to the middle of the box and turns by 30 degrees counterclockwise: 0.8660254
  // is the cosine, 0.5 the sine.
  out += joinNumbers({0.8660254, 0.5, -0.5, 0.8660254, llx + 0.5 * W, lly + 0.5 * H}) + " cm\n";
  out += "BT ";
  out += "/" + std::string(kWatermarkFont) + " " + formatPDFNumber(size) + " Tf ";
  // Steps back by half the text width and half the font size, so the text sits around the new
  // origin. The width was measured before escaping, because the added backslashes are not drawn.
  out += formatPDFNumber(-textWidth / 2) + " " + formatPDFNumber(-size / 2) + " Td ";
  out += "(" + escapePDFText(text) + ") Tj ET\n";
  out += "Q";
  return out;
}

// Names a standard font without embedding it, so the viewer supplies the glyphs. The encoding has
// to suit the single bytes that escapePDFText writes.
pdfDict standardFontObject(std::string_view baseFont) {
  pdfDict d;
  d.Set("Type", pdfValue::Name("Font"));
  d.Set("Subtype", pdfValue::Name("Type1"));
  d.Set("BaseFont", pdfValue::Name(std::string(baseFont)));
  d.Set("Encoding", pdfValue::Name("WinAnsiEncoding"));
  return d;
}

// Sets 35 % opacity, ca for filling and CA for stroking.
pdfDict stampStateObject() {
  pdfDict d;
  d.Set("Type", pdfValue::Name("ExtGState"));
  d.Set("ca", pdfValue::Number(0.35));
  d.Set("CA", pdfValue::Number(0.35));
  return d;
}

// Returns a copy of one resource category, following a reference if there is one, so the caller
// can add to it without touching a dictionary that other pages may share. A missing entry or one
// of another kind gives an empty dictionary; only a failed lookup is an error.
Result<pdfDict> subDictionary(pdfDocument& document, const pdfDict& resources, std::string_view category) {
  const pdfValue* v = resources.Find(category);
  if (v == nullptr) return pdfDict{};
  auto resolved = document.resolve(*v);
  if (!resolved) return Fail(resolved.error());
  if (resolved->is(pdfKind::pdfDict)) return resolved->dict().Clone();
  return pdfDict{};
}

// Starts from the resources the page inherits, because a Resources entry on the page itself hides
// its parent's. Without the copy, the old content would lose its fonts and images.
Result<pdfDict> extendedResources(pdfDocument& document, std::int64_t page,
                                  const std::vector<resourceAddition>& additions) {
  auto inherited = document.inherited(page, "Resources");
  if (!inherited) return Fail(inherited.error());
  pdfDict resources = inherited->is(pdfKind::pdfDict) ? inherited->dict().Clone() : pdfDict{};
  for (const resourceAddition& a : additions) {
    auto sub = subDictionary(document, resources, a.category);
    if (!sub) return Fail(sub.error());
    sub->Set(a.name, refTo(a.number));
    resources.Set(a.category, pdfValue::Dict(std::move(*sub)));
  }
  return resources;
}

// Returns four objects: three new streams numbered b to b + 2, and the page under its own number
// so that it takes the old one's place. Without a value for resources, the page's entry stays as
// it is.
Result<std::vector<pdfIndirect>> wrappedPage(pdfDocument& document, std::int64_t page, std::int64_t b,
                                             const std::optional<pdfDict>& resources, std::string content) {
  auto refs = contentRefs(document, page);
  if (!refs) return Fail(refs.error());
  std::vector<pdfValue> contents;
  contents.reserve(refs->size() + 3);
  // The order is q, the old streams, Q, then the new content. The pair restores the graphics
  // state, so a scale or colour left behind by the old content does not affect what is drawn on
  // top.
  contents.push_back(refTo(b));
  contents.insert(contents.end(), refs->begin(), refs->end());
  contents.push_back(refTo(b + 1));
  contents.push_back(refTo(b + 2));
  auto dict = document.dictAt(page);
  if (!dict) return Fail(dict.error());
  pdfDict wrapped = dict->Clone();
  if (resources) wrapped.Set("Resources", pdfValue::Dict(*resources));
  wrapped.Set("Contents", pdfValue::Array(std::move(contents)));
  return std::vector<pdfIndirect>{
      {b, pdfLengthStream("q")},
      {b + 1, pdfLengthStream("Q")},
      {b + 2, pdfLengthStream(std::move(content))},
      {page, pdfValue::Dict(std::move(wrapped))},
  };
}

Result<std::string> overlayPDF(std::string_view pdf, bool withStampResources, const overlayContent& content) {
  auto document = readPDF(pdf);
  if (!document) return Fail(document.error());
  if (Error err = refuseEncrypted(*document)) return Fail(err);
  bool cut = false;
  auto pages = document->pages(&cut);
  if (!pages) return Fail(pages.error());
  // Marking only the pages before the bound would report a stamp the rest never got.
  if (cut) {
    return Fail(errors::Errorf("%w: the page tree has more than %d nodes, so not every page can be marked",
                               kErrNotRewritablePDF, kMaxPageTreeNodes));
  }
  // New numbers start here. If n is 10 with stamp resources, the font is 10, the graphics state
  // 11, the first page's streams 12 to 14 and the second page's 15 to 17.
  const std::int64_t n = nextObjectNumber(*document);
  std::vector<pdfIndirect> objects;
  std::int64_t next = n;
  if (withStampResources) {
    objects.push_back({n, pdfValue::Dict(standardFontObject("Helvetica-Bold"))});
    objects.push_back({n + 1, pdfValue::Dict(stampStateObject())});
    next = n + 2;
  }
  for (const std::int64_t page : *pages) {
    auto box = document->mediaBox(page);
    if (!box) return Fail(box.error());
    std::optional<pdfDict> resources;
    if (withStampResources) {
      auto extended = extendedResources(
          *document, page,
          {{"Font", std::string(kWatermarkFont), n}, {"ExtGState", std::string(kWatermarkAlpha), n + 1}});
      if (!extended) return Fail(extended.error());
      resources = std::move(*extended);
    }
    // The callback receives the lower left corner, width and height of the media box. With no
    // callback the added stream is empty, and the page is still wrapped.
    std::string drawn =
        content ? content(box->left, box->bottom, box->right - box->left, box->top - box->bottom) : std::string();
    auto wrapped = wrappedPage(*document, page, next, resources, std::move(drawn));
    if (!wrapped) return Fail(wrapped.error());
    for (pdfIndirect& o : *wrapped) objects.push_back(std::move(o));
    // Must equal the number of new streams wrappedPage creates, or two pages would claim the same
    // object numbers.
    next += 3;
  }
  return appendPDFUpdate(pdf, objects);
}

// The text is trimmed and put in capitals. Blank text returns the input before it is parsed, so in
// that case even a malformed document causes no error.
Result<std::string> stampPDF(std::string_view pdf, std::string_view text) {
  const std::string upper = text::ToUpper(text::TrimSpace(text));
  if (upper.empty()) return std::string(pdf);
  // overlayPDF passes a width and a height while stampOperators expects the opposite corner, hence
  // the additions.
  return overlayPDF(pdf, true, [&upper](double llx, double lly, double w, double h) {
    return stampOperators(upper, llx, lly, llx + w, lly + h);
  });
}

// The part of the media box that the crop box leaves visible. Media 0 0 595 842 with crop -10 20
// 600 800 gives 0 20 595 800. A crop box that is absent, is not a valid rectangle or does not
// overlap falls back to the media box.
Result<pdfRect> visibleBox(pdfDocument& document, std::int64_t page) {
  auto media = document.mediaBox(page);
  if (!media) return Fail(media.error());
  auto crop = document.inherited(page, "CropBox");
  if (!crop) return Fail(crop.error());
  if (crop->empty() || crop->is(pdfKind::pdfNull)) return media;
  auto c = document.rectangleOf(*crop, "CropBox");
  if (!c) return media;
  const pdfRect r{std::max(media->left, c->left), std::max(media->bottom, c->bottom), std::min(media->right, c->right),
                  std::min(media->top, c->top)};
  if (r.right - r.left > 0 && r.top - r.bottom > 0) return r;
  return media;
}

// Wraps content written for the upright page, with its origin at the lower left as displayed, in a
// form whose matrix undoes the page's rotation. The content can select its fonts as F1, bold, and
// F2, regular.
pdfStream imprintForm(std::string content, int rotation, std::int64_t bold, std::int64_t regular, const pdfRect& box) {
  const auto [w, h] = displayed(box, rotation);
  std::vector<double> matrix;
  switch (rotation) {
    // For a box 0 0 100 200 the displayed page is 200 x 100. The content's origin maps to (100,
    // 0), the lower right corner of the unturned page, which a clockwise quarter turn shows at the
    // lower left.
    case 90: matrix = {0, 1, -1, 0, box.right, box.bottom}; break;
    case 180: matrix = {-1, 0, 0, -1, box.right, box.top}; break;
    case 270: matrix = {0, -1, 1, 0, box.left, box.top}; break;
    default: matrix = {1, 0, 0, 1, box.left, box.bottom}; break;
  }
  const auto numbers = [](const std::vector<double>& xs) {
    std::vector<pdfValue> out;
    for (const double x : xs) out.push_back(pdfValue::Number(x));
    return pdfValue::Array(std::move(out));
  };
  pdfDict fonts;
  fonts.Set("F1", refTo(bold));
  fonts.Set("F2", refTo(regular));
  pdfDict resources;
  resources.Set("Font", pdfValue::Dict(std::move(fonts)));
  pdfDict d;
  // The length is taken here because the content is moved into the stream at the end.
  d.Set("Length", pdfValue::Number(static_cast<double>(content.size())));
  d.Set("Type", pdfValue::Name("XObject"));
  d.Set("Subtype", pdfValue::Name("Form"));
  d.Set("BBox", numbers({0, 0, w, h}));
  d.Set("Matrix", numbers(matrix));
  d.Set("Resources", pdfValue::Dict(std::move(resources)));
  return pdfStream::Owning(std::move(d), std::move(content));
}

// The callback is given the sides as displayed, already swapped for a quarter turn, and returns
// the operators for the form. Its failure is passed on.
Result<std::string> OverlayFirstPageForm(std::string_view pdf, const formContent& content) {
  if (!content) return std::string(pdf);
  auto document = readPDF(pdf);
  if (!document) return Fail(document.error());
  auto pages = document->pages();
  if (!pages) return Fail(pages.error());
  const std::int64_t page = pages->front();
  auto box = visibleBox(*document, page);
  if (!box) return Fail(box.error());
  auto rotation = document->rotation(page);
  if (!rotation) return Fail(rotation.error());
  const auto [w, h] = displayed(*box, *rotation);
  auto text = content(box->left, box->bottom, w, h);
  if (!text) return Fail(text.error());
  if (text::TrimSpace(*text).empty()) return std::string(pdf);
  // Checked only once there is something to draw, so an encrypted document with blank content is
  // still returned unchanged.
  if (Error err = refuseEncrypted(*document)) return Fail(err);

  // The layout is n for the bold font, n + 1 for the regular one, n + 2 for the form and n + 3 to
  // n + 5 for the page's streams. The references below rely on it.
  const std::int64_t n = nextObjectNumber(*document);
  auto resources = extendedResources(*document, page, {{"XObject", std::string(kImprintForm), n + 2}});
  if (!resources) return Fail(resources.error());
  auto wrapped = wrappedPage(*document, page, n + 3, *resources, "q /" + std::string(kImprintForm) + " Do Q");
  if (!wrapped) return Fail(wrapped.error());
  std::vector<pdfIndirect> objects = {
      {n, pdfValue::Dict(standardFontObject("Helvetica-Bold"))},
      {n + 1, pdfValue::Dict(standardFontObject("Helvetica"))},
      {n + 2, pdfValue::Stream(imprintForm(std::move(*text), *rotation, n, n + 1, *box))},
  };
  for (pdfIndirect& o : *wrapped) objects.push_back(std::move(o));
  return appendPDFUpdate(pdf, objects);
}

}  // namespace veltrano::devices::printer
