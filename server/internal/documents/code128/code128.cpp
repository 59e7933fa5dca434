/*
 * Encodes text as a Code 128 barcode in code set B and draws it with PDF operators. symbols turns
 * the text into symbol values, and both the width calculation and Rects build on it, so they
 * refuse the same inputs. PDF calls Rects, centres the bars over an optional caption and wraps the
 * result in a single page. Widths are counted in whole modules and scaled only when drawn.
 */
#include "server/internal/documents/code128/code128.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::code128 {
namespace {

using pdfwriter::Coord;
using pdfwriter::Fixed;

// Bar and space widths of each symbol value, bar first; 106 is the stop.
constexpr std::array<std::string_view, 107> kPatterns{
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312",  "132212", "221213", "221312",
    "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211",  "221132", "221231", "213212",
    "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",  "212123", "212321", "232121",
    "111323", "131123", "131321", "112313", "132113", "132311", "211313", "231113",  "231311", "112133", "112331",
    "132131", "113123", "113321", "133121", "313121", "211331", "231131", "213113",  "213311", "213131", "311123",
    "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",  "111224", "111422", "121124",
    "121421", "141122", "141221", "112214", "112412", "122114", "122411", "142112",  "142211", "241211", "221114",
    "413111", "241112", "134111", "111242", "121142", "121241", "114212", "124112",  "124211", "411212", "421112",
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113",  "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};
// Start and stop values are also indexes into kPatterns.
constexpr int kStartB = 104;
constexpr int kStop = 106;
// Blank modules kept on each side of the bars, which a scanner needs to find where the symbol
// begins and ends.
constexpr int kQuiet = 10;
constexpr double kDefaultModule = 1.1;
constexpr double kDefaultHeight = 60;
constexpr double kCaptionSize = 10;
constexpr double kMargin = 4;

// The symbol values: start, data, check, stop.
Result<std::vector<int>> symbols(std::string_view text) {
  if (text.empty()) return Fail(errors::New("code128: empty text"));
  std::vector<int> out{kStartB};
  // The start value enters the checksum with weight 1, as does the first character.
  int sum = kStartB, pos = 0;
  // i moves by bytes and pos by characters, so the position in the error counts characters even
  // after multi-byte ones.
  for (std::size_t i = 0; i < text.size(); ++pos) {
    text::DecodedRune d = text::DecodeRune(text, i);
    i += static_cast<std::size_t>(d.size);
    if (d.rune < 32 || d.rune > 126) return Fail(UnsupportedCharacterError(d.rune, pos));
    int v = static_cast<int>(d.rune) - 32;
    // Weights count from 1. For "AB" the values are 33 and 34, so the sum is 104 + 33 * 1 + 34 * 2
    // = 205 and the check symbol is 205 % 103 = 102.
    sum += v * (pos + 1);
    out.push_back(v);
  }
  out.push_back(sum % 103);
  out.push_back(kStop);
  return out;
}

}  // namespace

std::string UnsupportedCharacterError::Message() const {
  return Sprintf("code128: unsupported character %q at %d", text::EncodeRune(Character), Position);
}

Result<int> WidthModules(std::string_view text) {
  auto s = symbols(text);
  if (!s) return Fail(s.error());
  // Each symbol is 11 modules wide except the stop with 13. "AB" has five symbols, so 4 * 11 + 13
  // = 57; the quiet zones are not included.
  return static_cast<int>(s->size() - 1) * 11 + 13;
}

std::tuple<std::string, Error, double> Rects(std::string_view text, double x, double y, double moduleWidth,
                                             double barHeight) {
  auto s = symbols(text);
  if (!s) return {"", s.error(), 0};
  std::string ops = "0 0 0 rg\n";
  // x marks the left edge of the quiet zone, so the first bar starts 10 modules further right.
  int module = kQuiet;
  for (int v : *s) {
    bool bar = true;
    for (char w : kPatterns[static_cast<std::size_t>(v)]) {
      const int n = w - '0';
      if (bar) {
        // The position is computed from the module count each time, so rounding to two decimals
        // does not add up along the code.
        ops += Sprintf("%s %s %s %s re f\n", Fixed(2, x + module * moduleWidth), Fixed(2, y), Fixed(2, n * moduleWidth),
                       Fixed(2, barHeight));
      }
      module += n;
      bar = !bar;
    }
  }
  // The returned width includes both quiet zones: for "AB" at module width 1.1 it is (10 + 57 +
  // 10) * 1.1 = 84.7.
  return {ops, Error(), (module + kQuiet) * moduleWidth};
}

Result<std::string> PDF(std::string_view text, bool captionOff, double moduleWidth, double height) {
  // Zero selects the default here and for the height; negative values are refused below.
  if (moduleWidth == 0) moduleWidth = kDefaultModule;
  if (height == 0) height = kDefaultHeight;
  // Written as negated comparisons so that NaN is refused too.
  if (!(moduleWidth > 0) || !(height > 0)) {
    return Fail(
        errors::Errorf("code128: module width %s and height %s must be positive", Coord(moduleWidth), Coord(height)));
  }
  const std::string caption = pdfwriter::EncodeLatin1(text);
  const double captionWidth = captionOff ? 0 : pdfwriter::TextWidth(caption, kCaptionSize, false);
  const double captionRoom = captionOff ? 0 : kCaptionSize + kMargin;
  auto [bars, err, full] = Rects(text, 0, kMargin + captionRoom, moduleWidth, height);
  if (err) return Fail(err);
  // A caption wider than the bars widens the page, and the shift then centres the bars.
  const double width = std::max(full, captionWidth + 2 * kMargin);
  const double shift = (width - full) / 2;
  // q and Q confine the shift to the bars; the caption is centred separately.
  std::string content = Sprintf("q 1 0 0 1 %s 0 cm\n%sQ\n", Fixed(2, shift), bars);
  if (!captionOff) {
    content += Sprintf("BT /F2 %s Tf %s %s Td (%s) Tj ET\n", Coord(kCaptionSize), Fixed(2, (width - captionWidth) / 2),
                       Fixed(2, kMargin + 2), pdfwriter::Escape(caption));
  }
  // With the default height and a caption this is 60 + 2 * 4 + 14 = 82.
  const double pageHeight = height + 2 * kMargin + captionRoom;
  return pdfwriter::AssembleSinglePage(pdfwriter::MediaBoxOf(width, pageHeight), pdfwriter::FontResources(), content);
}

}  // namespace veltrano::documents::code128
