// The A4 frame of the pharmacy's regulatory documents: the pharmacy block and title at the top,
// "Seite n von m" with the document's number at the foot of every page, and the specimen watermark.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "server/internal/documents/pngdecode/pngdecode.h"

namespace veltrano::documents::page {

struct Pharmacy {
  std::string Name;
  std::string Street;
  std::string ZIP;
  std::string City;
};

inline constexpr double kA4Width = 595.28;
inline constexpr double kA4Height = 841.89;
inline constexpr double kMargin = 56.69;  // 2 cm
// The first baseline below the title and the lowest one above the foot, for the page's own content.
inline constexpr double kBodyTop = 700;
inline constexpr double kBodyBottom = 80;

// Content operations inside a text object: end it, draw "MUSTER" in light grey in /F2 at size, turned
// by the matrix 0.94 -0.34 0.34 0.94 at (x, y), back to black, and open a new text object.
std::string SampleWatermarkOperation(double size, double x, double y);

// The frame of page n of m: pharmacy block, title, and the foot with the document's number.
std::string Frame(const Pharmacy& pharmacy, std::string_view title, std::string_view number, int n, int m);

// A whole A4 document: each body (content operations of its own) drawn inside the frame of its page.
std::string Document(const Pharmacy& pharmacy, std::string_view title, std::string_view number,
                     const std::vector<std::string>& bodies);

// ---- Flowing bodies ----

// The text an absent value prints.
inline constexpr std::string_view kAbsent = "–";
// An empty line to fill in by hand on a working form.
inline constexpr std::string_view kWritingLine = "________________________";
// The same inside a narrow table cell.
inline constexpr std::string_view kCellWritingLine = "_________";

// Encoded text split into lines no wider than width at size: at blanks where it can, inside a word
// that is wider than the line by itself, and at every "\n". Empty text gives no line.
std::vector<std::string> Wrap(std::string_view encoded, double width, double size, bool bold);

// The smallest type the documents print, down to which an identifier is set to keep it whole.
inline constexpr double kSmallestType = 6;

// How one line of encoded text is set into a width: at the size when it fits, else smaller down to
// kSmallestType, and below that narrowed (horizontal scaling in percent) so that it stays whole.
struct Fitted {
  double Size = 0;
  double Scale = 100;
};
Fitted FitLine(std::string_view encoded, double width, double size, bool bold);

// A document's body set from kBodyTop down; whatever does not fit above kBodyBottom moves to a new
// page, so nothing is cut. The decoration (watermark, banner) is drawn first on every page.
class Flow {
 public:
  struct Column {
    std::string Title;
    double Width = 0;
    // Batch, order, product and article numbers, lot codes: never broken. The column takes the width
    // its values need from the others first; a value that still does not fit is set smaller.
    bool Identifier = false;
  };

  explicit Flow(std::string decoration = {});

  // A bold heading, kept with at least two lines below it.
  void Heading(std::string_view text);
  // A bold label in the left column and its value wrapped in the right one.
  void Field(std::string_view label, std::string_view value);
  // The same for an identifier: its value on one line, set smaller where it does not fit.
  void IdentifierField(std::string_view label, std::string_view value);
  // Text wrapped across the body's width; smaller when small.
  void Paragraph(std::string_view text, bool small = false);
  // A table whose header row comes back on every page it continues on; each cell wraps in its column.
  void Table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows);
  // The picture scaled into the box, keeping its proportions.
  void Image(const pngdecode::Image& image, double maxWidth, double maxHeight);
  void Gap(double points);

  // The content of each page, and the picture objects they draw (as "/ImN" in page order).
  std::vector<std::string> Pages() const;
  const std::vector<pngdecode::Image>& Images() const { return images_; }

 private:
  void need(double height);
  void newPage();
  void line(std::string_view font, double x, std::string_view encoded);
  // Identifier columns widened from the slack of the others; the total width stays.
  static std::vector<Column> widened(std::vector<Column> columns, const std::vector<std::vector<std::string>>& rows,
                                     double size);

  std::string decoration_;
  std::vector<std::string> pages_;
  std::string current_;
  double y_ = kBodyTop;
  bool started_ = false;
  std::vector<pngdecode::Image> images_;
};

// A whole A4 document of the flow's pages inside the frame, its pictures included.
std::string Document(const Pharmacy& pharmacy, std::string_view title, std::string_view number, const Flow& flow);

// ---- Values in their printed form ----

// "10,00 g"; "–" when absent or not finite.
std::string Grams(const std::optional<double>& grams);
// The number with a decimal comma and as few decimals as it needs ("1,04"); "–" when absent.
std::string Number(const std::optional<double>& v);
// An RFC 3339 text as "02.01.2006 15:04" in zone; a text that does not parse as given; "–" when empty.
std::string Moment(std::string_view rfc3339, const time::Zone& zone);
// The same as "02.01.2006".
std::string Day(std::string_view rfc3339, const time::Zone& zone);
std::string MomentOf(time::Time t, const time::Zone& zone);
std::string DayOf(time::Time t, const time::Zone& zone);
// The text, or "–" when it is empty after trimming.
std::string OrAbsent(std::string_view text);

// A saved wording text, or the built-in one when the saved one is empty.
template <class Group>
std::string Pick(const Group& saved, const Group& builtIn, std::string Group::*field) {
  return (saved.*field).empty() ? builtIn.*field : saved.*field;
}
// The lines numbered, one a line ("1. …"); no line gives the empty text.
std::string Numbered(const std::vector<std::string>& lines);
// A saved list of lines, or the built-in one when empty, as numbered lines.
template <class Group>
std::string PickNumbered(const Group& saved, const Group& builtIn, std::vector<std::string> Group::*field) {
  return Numbered((saved.*field).empty() ? builtIn.*field : saved.*field);
}

// ---- The release block ----

struct Release {
  std::string SignedBy;
  std::string SignedAt;  // RFC 3339
  std::string Algorithm;
  bool Qualified = false;  // a qualified electronic signature with the eHBA
  std::string ImagePNG;    // a drawn signature
  std::string RestoredNote;
};

// The release under its heading: the responsible pharmacist, then signer, time, procedure and kind
// ("Qualifizierte elektronische Signatur (eHBA)", the drawn picture when it decodes, else "Interne
// Freigabe"). No release, or one without signer and time, leaves the fields empty; a blank form gets
// writing lines.
void ReleaseBlock(Flow& flow, std::string_view heading, std::string_view pharmacist,
                  const std::optional<Release>& release, const time::Zone& zone, bool blank);

// The watermark on every page when sample, and the demonstration banner when demo.
std::string Decoration(bool sample, bool demo, std::string_view demoBanner, std::string_view printedAt);

}  // namespace veltrano::documents::page
