/*
 * Reads media sizes out of keywords, and scales a PDF's first page onto a given media size by
 * appending an update. fitPDFToMedia takes the page's box and rotation, computes one scale for
 * both axes, applies the floor, and then returns the input or calls rewriteFittedPage. That
 * function puts the page's content between two new streams, one setting the matrix and one
 * restoring the state, and redefines the page and the tree root under their old object numbers.
 * Lengths are points, except in selfDescribingSize and ParseMedia, which use millimetres.
 */
#include "devices/printer/fit.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "devices/printer/errors.h"
#include "devices/printer/pdf_update.h"

namespace veltrano::devices::printer {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A side length the PDF can carry: above zero and finite.
bool physical(double v) { return v > 0 && std::isfinite(v); }

}  // namespace

mediaMM selfDescribingSize(std::string_view keyword) {
  const std::string k = text::ToLower(text::TrimSpace(keyword));
  const std::size_t underscore = k.rfind('_');
  if (underscore == std::string::npos) return {};
  // Only the part after the last underscore counts: "Custom_62X100MM_62x100MM" leaves "62x100mm".
  // The view points into k, which must outlive it.
  std::string_view rest = std::string_view(k).substr(underscore + 1);
  double unit = 0;
  if (endsWith(rest, "mm")) {
    unit = 1;
  } else if (endsWith(rest, "in")) {
    unit = 25.4;
  } else {
    return {};
  }
  rest.remove_suffix(2);
  // Splits at the first x, so a third dimension stays in the height: "4x6x2in" gives "4" and
  // "6x2", and the latter is not a decimal.
  const std::size_t x = rest.find('x');
  if (x == std::string_view::npos) return {};
  const auto w = parsePDFDecimal(rest.substr(0, x));
  const auto h = parsePDFDecimal(rest.substr(x + 1));
  // Written as a negated comparison so that NaN would be refused along with zero and negative
  // sides.
  if (!w || !h || !(*w > 0) || !(*h > 0)) return {};
  return {true, *w * unit, *h * unit};
}

mediaMM mediaSize(std::string_view keyword) {
  const mediaMM mm = selfDescribingSize(keyword);
  const double w = mm.width * kPointsPerMM;
  const double h = mm.height * kPointsPerMM;
  // Checked after the conversion, because a finite size in millimetres can still overflow to
  // infinity in points.
  if (!mm.present || !physical(w) || !physical(h)) return {};
  return {true, w, h};
}

devices::Media ParseMedia(std::string_view keyword) {
  devices::Media m;
  m.Name = std::string(text::TrimSpace(keyword));
  const mediaMM size = selfDescribingSize(keyword);
  if (size.present) {
    m.WidthMM = size.width;
    m.HeightMM = size.height;
  }
  return m;
}

std::string joinNumbers(const std::vector<double>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ' ';
    out += formatPDFNumber(numbers[i]);
  }
  return out;
}

// Each matrix turns the box upright, scales it and moves its shown lower left corner to the
// origin. For rotation 90, box {10, 20, 110, 220} and s = 2 it is 0 -2 2 0 -40 220: corner (110,
// 20) lands on (0, 0) and (10, 220) on (400, 200). The leading q saves the graphics state and
// needs the Q that rewriteFittedPage places after the content.
std::string fitMatrixOperator(int rotation, const pdfRect& box, double s) {
  const double llx = box.left;
  const double lly = box.bottom;
  const double W = box.right - box.left;
  const double H = box.top - box.bottom;
  std::vector<double> m;
  switch (rotation) {
    case 90: m = {0, -s, s, 0, -s * lly, s * (llx + W)}; break;
    case 180: m = {-s, 0, 0, -s, s * (llx + W), s * (lly + H)}; break;
    case 270: m = {0, s, -s, 0, s * (lly + H), -s * llx}; break;
    default: m = {s, 0, 0, s, -s * llx, -s * lly}; break;
  }
  // A negative zero is written "0" by the integer form of formatPDFNumber.
  return "q " + joinNumbers(m) + " cm";
}

// A rotated page never counts as fitting, even when its box equals the media, because its shown
// sides are swapped.
bool alreadyFits(int rotation, const pdfRect& box, double s, double mediaWidthPt, double mediaHeightPt) {
  const double W = box.right - box.left;
  const double H = box.top - box.bottom;
  return rotation == 0 && std::abs(s - 1) < 0.01 && std::abs(box.left) < 0.01 && std::abs(box.bottom) < 0.01 &&
         std::abs(W - mediaWidthPt) < 0.01 && std::abs(H - mediaHeightPt) < 0.01;
}

Result<std::vector<pdfValue>> contentRefs(pdfDocument& document, std::int64_t page) {
  auto dict = document.dictAt(page);
  if (!dict) return Fail(dict.error());
  const pdfValue* contents = dict->Find("Contents");
  if (contents == nullptr) return std::vector<pdfValue>{};
  if (contents->is(pdfKind::pdfArray)) return contents->array();
  if (!contents->is(pdfKind::pdfRef)) return std::vector<pdfValue>{};
  auto resolved = document.resolve(*contents);
  if (!resolved) return Fail(resolved.error());
  // A referenced array is flattened into its elements, since the caller puts them in an array of
  // its own and Contents arrays do not nest. A referenced stream is kept as the reference, because
  // streams must be indirect objects.
  if (resolved->is(pdfKind::pdfArray)) return resolved->array();
  return std::vector<pdfValue>{*contents};
}

Result<std::string> rewriteFittedPage(pdfDocument& document, std::string_view pdf, std::int64_t page, int rotation,
                                      const pdfRect& box, double s, double mediaWidthPt, double mediaHeightPt) {
  if (Error err = refuseEncrypted(document)) return Fail(err);
  auto pageDict = document.dictAt(page);
  if (!pageDict) return Fail(pageDict.error());
  auto catalog = document.catalog();
  if (!catalog) return Fail(catalog.error());
  const pdfValue* tree = catalog->Find("Pages");
  // The update replaces the tree root by its object number, so a root written inline in the
  // catalog cannot be rewritten.
  if (tree == nullptr || !tree->is(pdfKind::pdfRef)) {
    return Fail(errors::Errorf("%w: the page tree is not an indirect object", kErrNotRewritablePDF));
  }
  auto root = document.dictAt(tree->refNumber());
  if (!root) return Fail(root.error());

  const std::int64_t n = nextObjectNumber(document);
  auto refs = contentRefs(document, page);
  if (!refs) return Fail(refs.error());
  std::vector<pdfValue> contents;
  contents.reserve(refs->size() + 2);
  contents.push_back(pdfValue::Ref(n, 0));
  contents.insert(contents.end(), refs->begin(), refs->end());
  contents.push_back(pdfValue::Ref(n + 1, 0));

  pdfDict fitted = pageDict->Clone();
  // The page is moved directly under the tree root below, so resources it inherited from a node in
  // between would be lost unless copied onto it.
  if (auto resources = document.inherited(page, "Resources"); resources && !resources->empty()) {
    fitted.Set("Resources", *resources);
  }
  fitted.Set("MediaBox", pdfValue::Array({pdfValue::Number(0), pdfValue::Number(0), pdfValue::Number(mediaWidthPt),
                                          pdfValue::Number(mediaHeightPt)}));
  // The matrix already turns the content. An explicit 0 also overrides a rotation inherited from
  // the root, which would turn the page a second time.
  fitted.Set("Rotate", pdfValue::Number(0));
  fitted.Set("Contents", pdfValue::Array(std::move(contents)));
  fitted.Set("Parent", *tree);
  // These hold coordinates of the old page, which the content matrix does not move; an old crop
  // box, for instance, would cut the new page in the wrong place.
  for (const char* key : {"CropBox", "BleedBox", "TrimBox", "ArtBox", "Annots"}) fitted.Delete(key);

  pdfDict newRoot = root->Clone();
  // The page keeps its number and generation. The other pages' objects stay in the file but are no
  // longer reachable through the tree.
  newRoot.Set("Kids", pdfValue::Array({pdfValue::Ref(page, document.generationOf(page))}));
  newRoot.Set("Count", pdfValue::Number(1));

  return appendPDFUpdate(pdf, {
                                  {n, pdfLengthStream(fitMatrixOperator(rotation, box, s))},
                                  {n + 1, pdfLengthStream("Q")},
                                  {page, pdfValue::Dict(std::move(fitted))},
                                  {tree->refNumber(), pdfValue::Dict(std::move(newRoot))},
                              });
}

Result<std::string> fitPDFToMedia(std::string_view pdf, double mediaWidthPt, double mediaHeightPt, double minScale) {
  // An infinite side would write a non-number into the media box.
  if (!physical(mediaWidthPt) || !physical(mediaHeightPt)) {
    return Fail(errors::New(Sprintf("printer: {%v %v} is not a physical page size", mediaWidthPt, mediaHeightPt)));
  }
  auto document = readPDF(pdf);
  if (!document) return Fail(document.error());
  auto pages = document->pages();
  if (!pages) return Fail(pages.error());
  const std::int64_t page = pages->front();
  auto box = document->mediaBox(page);
  if (!box) return Fail(box.error());
  auto rotation = document->rotation(page);
  if (!rotation) return Fail(rotation.error());

  double shownW = box->right - box->left;
  double shownH = box->top - box->bottom;
  if (*rotation == 90 || *rotation == 270) std::swap(shownW, shownH);
  // The smaller ratio keeps the whole page on the media. A4, 595.276 × 841.89, onto 283.46 × 425.2
  // gives 0.47619 and 0.50505, so 0.47619 is used; the spare 24.3 points of height stay empty at
  // the top, as the matrix anchors the page at the lower left.
  const double s = std::min(mediaWidthPt / shownW, mediaHeightPt / shownH);
  // Tested before alreadyFits, so a floor above 1 refuses even a page of exactly the media size.
  if (minScale > 0 && minScale > s) {
    return Fail(errors::Errorf("%w: %v \u00d7 %v onto %v \u00d7 %v is a factor of %s, and the floor is %s",
                               kErrIllegibleFit, shownW, shownH, mediaWidthPt, mediaHeightPt, formatPDFNumber(s),
                               formatPDFNumber(minScale)));
  }
  if (alreadyFits(*rotation, *box, s, mediaWidthPt, mediaHeightPt)) return std::string(pdf);
  return rewriteFittedPage(*document, pdf, page, *rotation, *box, s, mediaWidthPt, mediaHeightPt);
}

}  // namespace veltrano::devices::printer
