// The drawing of layout blocks, shared by every label of the package.
#pragma once

#include <string>
#include <vector>

#include "server/internal/documents/label/label.h"

namespace veltrano::documents::label::render {

// The layout must keep its rules and be of the given kind (any known kind when none is given);
// otherwise an error wrapping ErrBreaksRules.
Error Check(const labellayout::Layout& layout, const std::optional<labellayout::Kind>& kind);

// The logo images the pages of one document use, each written once.
class Images {
 public:
  // The resource name ("Im1", ...) of the image.
  std::string NameOf(const Logo& logo);
  // The XObject resource entries and the image objects numbered from first on.
  Result<std::pair<std::string, std::vector<std::string>>> Objects(int first) const;

 private:
  std::vector<Logo> images_;
};

struct Sheet {
  double Width = 0;   // blocks beyond it are not drawn
  double Height = 0;  // layout y runs downwards from its top
  bool Sample = false;
  // A repeatable text block that overflows ends with "… und n weitere Positionen" instead of failing.
  bool SummariseOverflow = false;
  // The printer's resolution: a barcode module is never narrower than two of its dots.
  int DotsPerInch = kLabelPrinterDPI;
  // Where a barcode that cannot print in its block is reported ("barcode_too_wide"); may be null.
  std::vector<labellayout::Problem>* Warnings = nullptr;
};

// The content operators of the blocks on one sheet. Blocks that lie outside the sheet are skipped and,
// when outside is given, their ids are added to it.
Result<std::string> Blocks(const labellayout::Layout& layout, const Values& values, const Sheet& sheet, Images& images,
                           std::vector<std::string>* outside = nullptr);

// A document of one page per value set, each the layout's size.
Result<std::string> Document(const labellayout::Layout& layout, const std::vector<Values>& pages, bool sample = false,
                             bool summariseOverflow = false);
// The same for the printer's resolution, with the warnings of every page.
Result<Rendered> DocumentFor(const labellayout::Layout& layout, const std::vector<Values>& pages, int dotsPerInch,
                             bool sample = false, bool summariseOverflow = false);

// The pharmacy lines, wordmark and variables.
void AddPharmacy(Values& values, const Pharmacy& pharmacy);
// The text's lines, split at line breaks.
std::vector<std::string> SplitLines(std::string_view s);
// Sets the line of a binding; an empty text leaves the binding without lines.
void SetLine(Values& values, const std::string& binding, std::string text);
// Sets a variable; an empty text leaves it absent, so that its fallback applies.
void SetVariable(Values& values, const std::string& name, std::string text);
// "dd.mm.yyyy" of the time's own wall clock.
std::string DateText(time::Time t);
// Euros with two decimals, a decimal comma and points between thousands: "1.234,56 €".
std::string Euros(double v);
// The number with the given decimals and a decimal comma.
std::string Decimal(int decimals, double v);

}  // namespace veltrano::documents::label::render
