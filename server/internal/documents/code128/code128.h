// Code 128 symbols in code set B: the printable ASCII characters, drawn as PDF bars.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/errors.h"

namespace veltrano::documents::code128 {

class UnsupportedCharacterError final : public ErrorNode {
 public:
  char32_t Character;
  int Position;  // of the character in the text, counted in characters from 0

  UnsupportedCharacterError(char32_t c, int pos) : Character(c), Position(pos) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*code128.UnsupportedCharacterError"; }
  operator veltrano::Error() const {
    return MakeError<UnsupportedCharacterError>(*this);
  }  // NOLINT: implicit on purpose
};

// Modules of the symbol without quiet zones: 11 for the start, each character and the check character,
// 13 for the stop.
Result<int> WidthModules(std::string_view text);

// The fill operators of the bars, the first bar 10 modules right of x, and the full width with both quiet
// zones of 10 modules.
std::tuple<std::string, Error, double> Rects(std::string_view text, double x, double y, double moduleWidth,
                                             double barHeight);

// A one-page PDF of the symbol with the text centred under it unless the caption is off. A zero module
// width means 1.1 pt, a zero height 60 pt.
Result<std::string> PDF(std::string_view text, bool captionOff, double moduleWidth, double height);

}  // namespace veltrano::documents::code128
