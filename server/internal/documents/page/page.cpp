/*
 * Sets text, tables and pictures as PDF content operators on A4 pages and joins them with a frame
 * into a whole document. Callers fill a Flow, whose methods share the page being written
 * (current_) and the next baseline (y_) and break to a new page before a line would run into the
 * foot. Text arrives as UTF-8 and is encoded to Latin-1 before it is measured, wrapped or fitted,
 * so widths and breaks work on single bytes. Document then takes the flow's pages, puts the frame
 * before each body and numbers the picture objects. Coordinates are points with y growing upwards,
 * so moving down subtracts.
 */
#include "server/internal/documents/page/page.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"

namespace veltrano::documents::page {
namespace {

using pdfwriter::Coord;

// Encodes before escaping, so that the escape works on the very bytes that end up in the PDF
// string.
std::string text(std::string_view font, double size, double x, double y, std::string_view utf8) {
  return Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", font, Coord(size), Coord(x), Coord(y),
                 pdfwriter::Escape(pdfwriter::EncodeLatin1(utf8)));
}

// Moves the start left by the measured width: a text 40 points wide with right at 500 starts at
// 460. The bold widths go with F1 alone, so the font name has to match the font that draws.
std::string rightAligned(std::string_view font, double size, double right, double y, std::string_view utf8) {
  const double width = pdfwriter::TextWidth(pdfwriter::EncodeLatin1(utf8), size, font == "F1");
  return text(font, size, right - width, y, utf8);
}

}  // namespace

// Tries three steps in order: the given size, a smaller size, then narrowing at the smallest size.
// Empty text and a width of zero or less come back unchanged, which also keeps the divisions below
// away from zero.
Fitted FitLine(std::string_view encoded, double width, double size, bool bold) {
  const double natural = pdfwriter::TextWidth(encoded, size, bold);
  if (natural <= width || !(natural > 0) || !(width > 0)) return {size, 100};
  // Width grows in step with size, so the ratio gives the size that fits. Rounding down to a tenth
  // keeps it inside: 100 points wide at size 9 with 85 to fill gives 7.65, set as 7.6.
  const double smaller = std::max(kSmallestType, std::floor(size * width / natural * 10) / 10);
  const double set = pdfwriter::TextWidth(encoded, smaller, bold);
  if (set <= width) return {smaller, 100};
  // Reached when even the smallest type is too wide: 100 points at size 9 are 66.7 at size 6, and
  // 41 to fill gives 61.5, rounded down to 61 percent. The lower bound of 1 keeps the scale from
  // reaching 0, which would collapse the line.
  return {smaller, std::max(1.0, std::floor(100 * width / set))};
}

namespace {

// One line of encoded text as fitted; a narrowed line restores the scaling, which outlives the text object.
std::string fittedLine(std::string_view font, const Fitted& f, double x, double y, std::string_view encoded) {
  if (f.Scale >= 100) {
    return Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", font, pdfwriter::Coord(f.Size), pdfwriter::Coord(x),
                   pdfwriter::Coord(y), pdfwriter::Escape(encoded));
  }
  return Sprintf("BT /%s %s Tf %s Tz %s %s Td (%s) Tj 100 Tz ET\n", font, pdfwriter::Coord(f.Size),
                 pdfwriter::Coord(f.Scale), pdfwriter::Coord(x), pdfwriter::Coord(y), pdfwriter::Escape(encoded));
}

}  // namespace

std::string SampleWatermarkOperation(double size, double x, double y) {
  return Sprintf("ET\n0.92 g\nBT\n/F2 %s Tf\n0.94 -0.34 0.34 0.94 %s %s Tm\n(MUSTER) Tj\nET\n0 g\nBT\n", Coord(size),
                 Coord(x), Coord(y));
}

// The address lines step y down only when they have content, so a missing street or place leaves
// no gap. Title, rule and foot hang on the body's limits instead, at 730, 60 and 46, and so stay
// clear of baselines between 700 and 80.
std::string Frame(const Pharmacy& pharmacy, std::string_view title, std::string_view number, int n, int m) {
  const double right = kA4Width - kMargin;
  std::string out;
  double y = kA4Height - kMargin;
  out += text("F1", 11, kMargin, y, pharmacy.Name);
  if (!pharmacy.Street.empty()) out += text("F2", 9, kMargin, y -= 12, pharmacy.Street);
  std::string place = pharmacy.ZIP;
  if (!place.empty() && !pharmacy.City.empty()) place += ' ';
  place += pharmacy.City;
  if (!place.empty()) out += text("F2", 9, kMargin, y -= 12, place);
  out += text("F1", 14, kMargin, kBodyTop + 30, title);
  out += Sprintf("0.5 w %s %s m %s %s l S\n", Coord(kMargin), Coord(kBodyBottom - 20), Coord(right),
                 Coord(kBodyBottom - 20));
  const std::string pageOf = Sprintf("Seite %d von %d", n, m);
  if (!number.empty()) {
    // The document's number stays whole on one line beside the page count.
    const std::string encoded = pdfwriter::EncodeLatin1(number);
    // What the page count on the right leaves free, less 12 points of air between the two. It is
    // measured for each page, as "Seite 10 von 12" is wider than "Seite 1 von 12".
    const double room = right - kMargin - pdfwriter::TextWidth(pdfwriter::EncodeLatin1(pageOf), 8, false) - 12;
    out += fittedLine("F2", FitLine(encoded, room, 8, false), kMargin, kBodyBottom - 34, encoded);
  }
  out += rightAligned("F2", 8, right, kBodyBottom - 34, pageOf);
  return out;
}

std::string Document(const Pharmacy& pharmacy, std::string_view title, std::string_view number,
                     const std::vector<std::string>& bodies) {
  std::vector<std::string> pages;
  // Without bodies there is still one page, showing the frame alone as page 1 of 1.
  const int m = bodies.empty() ? 1 : static_cast<int>(bodies.size());
  for (int n = 1; n <= m; ++n) {
    std::string content = Frame(pharmacy, title, number, n, m);
    if (!bodies.empty()) content += bodies[n - 1];
    pages.push_back(std::move(content));
  }
  return pdfwriter::AssemblePages(pdfwriter::MediaBoxOf(kA4Width, kA4Height), pdfwriter::FontResources(), pages);
}

}  // namespace veltrano::documents::page

namespace veltrano::documents::page {
namespace {

constexpr double kLeft = kMargin;
constexpr double kRight = kA4Width - kMargin;
constexpr double kSize = 9;
constexpr double kLeading = 12;
constexpr double kSmallSize = 8;
constexpr double kSmallLeading = 10;
constexpr double kLabelWidth = 160;
constexpr double kCellPadding = 3;

// Takes an unsigned char because it indexes the width table: a Latin-1 byte above 127 could turn
// negative as a plain char. The table counts thousandths of the type size, so 500 units at size 9
// are 4.5 points.
double charWidth(unsigned char c, double size, bool bold) {
  return (bold ? pdfwriter::TextUnits.HelveticaBold : pdfwriter::TextUnits.Helvetica)[c] * size / 1000;
}

// The counterpart of text for lines that are already encoded, such as those from Wrap; sending
// them through text would encode them a second time.
std::string placed(std::string_view font, double size, double x, double y, std::string_view encoded) {
  return Sprintf("BT /%s %s Tf %s %s Td (%s) Tj ET\n", font, Coord(size), Coord(x), Coord(y),
                 pdfwriter::Escape(encoded));
}

std::vector<std::string> wrapped(std::string_view utf8, double w, double size, bool bold) {
  return Wrap(pdfwriter::EncodeLatin1(utf8), w, size, bold);
}

std::string twoDigits(int v) { return Sprintf("%02d", v); }

}  // namespace

// Fills lines greedily, paragraph by paragraph. Runs of blanks shrink to one and blanks at the
// start of a line vanish, since only words are copied. It works byte by byte, so the text must be
// in the one-byte encoding, not UTF-8.
std::vector<std::string> Wrap(std::string_view encoded, double lineWidth, double size, bool bold) {
  std::vector<std::string> lines;
  if (encoded.empty()) return lines;
  const double space = charWidth(' ', size, bold);
  std::size_t start = 0;
  // The comparison includes the end of the text, so a closing "\n" still gives its empty last
  // line: "a\n" becomes "a" and "".
  while (start <= encoded.size()) {
    std::size_t end = encoded.find('\n', start);
    if (end == std::string_view::npos) end = encoded.size();
    std::string_view paragraph = encoded.substr(start, end - start);
    std::string current;
    double used = 0;
    bool any = false;
    std::size_t pos = 0;
    while (pos < paragraph.size()) {
      if (paragraph[pos] == ' ') {
        ++pos;
        continue;
      }
      std::size_t stop = paragraph.find(' ', pos);
      if (stop == std::string_view::npos) stop = paragraph.size();
      std::string_view word = paragraph.substr(pos, stop - pos);
      pos = stop;
      const double w = pdfwriter::TextWidth(word, size, bold);
      // The joining blank counts towards the width. With 50 used, a blank of 2.5 and a word of 30,
      // the word joins on a line of 82.5 but not on one of 82.
      if (!current.empty() && used + space + w <= lineWidth) {
        current += ' ';
        current += word;
        used += space + w;
        continue;
      }
      if (!current.empty()) {
        lines.push_back(std::move(current));
        // A moved-from string has no defined content, so it is cleared before it is filled again.
        current.clear();
        used = 0;
      }
      // A word wider than the line by itself is broken between characters.
      for (unsigned char c : word) {
        const double cw = charWidth(c, size, bold);
        // The check for a non-empty line lets a character through even when it alone is wider than
        // the line; without it an empty line would be pushed first. The rest of a broken word
        // stays in current, so the next word can follow it.
        if (!current.empty() && used + cw > lineWidth) {
          lines.push_back(std::move(current));
          current.clear();
          used = 0;
        }
        current += static_cast<char>(c);
        used += cw;
      }
      any = true;
    }
    // A paragraph without words, empty or all blanks, still gives one empty line, which keeps
    // blank lines in the source visible.
    if (!current.empty() || !any) lines.push_back(std::move(current));
    start = end + 1;
  }
  return lines;
}

Flow::Flow(std::string decoration) : decoration_(std::move(decoration)) {}

// Files the finished page, if there is one, and starts the next with the decoration, so that the
// content is painted over it. The first page is opened this way too, which is why started_ guards
// the push.
void Flow::newPage() {
  if (started_) pages_.push_back(std::move(current_));
  current_ = decoration_;
  y_ = kBodyTop;
  started_ = true;
}

// Must run before anything is drawn at y_. The limit is 80 - 12 = 68, because y_ is the baseline
// about to be used: at y_ 80 a line of 12 still fits, at 79 it moves to a new page.
void Flow::need(double height) {
  if (!started_ || y_ - height < kBodyBottom - kLeading) newPage();
}

void Flow::line(std::string_view font, double x, std::string_view encoded) {
  if (!encoded.empty()) current_ += placed(font, kSize, x, y_, encoded);
}

void Flow::Gap(double points) {
  // The page has to be open first, since newPage sets y_ back to the top and would swallow the
  // gap. No break is checked here; the next call of need does that.
  if (!started_) newPage();
  y_ -= points;
}

void Flow::Heading(std::string_view text) {
  // Asks for 4 + 3 * 12 = 40 points, so a heading that would start below 108 goes to the next page
  // instead of standing alone at the foot.
  need(4 + 3 * kLeading);
  // The extra space separates the heading from what stands above it, so it is left out at the top
  // of a page.
  if (y_ < kBodyTop) y_ -= 4;
  for (const std::string& l : wrapped(text, kRight - kLeft, 10.5, true)) {
    need(kLeading);
    current_ += placed("F1", 10.5, kLeft, y_, l);
    y_ -= kLeading + 1;
  }
}

void Flow::Field(std::string_view label, std::string_view value) {
  std::vector<std::string> labels = wrapped(label, kLabelWidth - 6, kSize, true);
  std::vector<std::string> values = wrapped(value, kRight - kLeft - kLabelWidth, kSize, false);
  // Label and value advance together, the longer one setting the count. The minimum of 1 makes a
  // field with both texts empty still take up its line.
  const std::size_t n = std::max({labels.size(), values.size(), std::size_t{1}});
  for (std::size_t i = 0; i < n; ++i) {
    need(kLeading);
    if (i < labels.size()) line("F1", kLeft, labels[i]);
    if (i < values.size()) line("F2", kLeft + kLabelWidth, values[i]);
    y_ -= kLeading;
  }
}

void Flow::IdentifierField(std::string_view label, std::string_view value) {
  std::vector<std::string> labels = wrapped(label, kLabelWidth - 6, kSize, true);
  const std::string encoded = pdfwriter::EncodeLatin1(text::TrimSpace(value));
  // The fit is computed once for the whole value, which is never passed to Wrap. It is drawn
  // beside the first label line, and further label lines run on below it.
  const Fitted fit = FitLine(encoded, kRight - kLeft - kLabelWidth, kSize, false);
  const std::size_t n = std::max(labels.size(), std::size_t{1});
  for (std::size_t i = 0; i < n; ++i) {
    need(kLeading);
    if (i < labels.size()) line("F1", kLeft, labels[i]);
    if (i == 0 && !encoded.empty()) current_ += fittedLine("F2", fit, kLeft + kLabelWidth, y_, encoded);
    y_ -= kLeading;
  }
}

void Flow::Paragraph(std::string_view text, bool small) {
  const double size = small ? kSmallSize : kSize;
  const double leading = small ? kSmallLeading : kLeading;
  for (const std::string& l : wrapped(text, kRight - kLeft, size, false)) {
    need(leading);
    // An empty line draws nothing but still moves y_ down, so blank lines in the text stay as
    // space.
    if (!l.empty()) current_ += placed("F2", size, kLeft, y_, l);
    y_ -= leading;
  }
  y_ -= 3;
}

namespace {

// The widest word of the text: what a column must keep so that none of its words breaks.
double widestWord(std::string_view encoded, double size, bool bold) {
  double widest = 0;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    // Without a further separator the search gives npos, which the minimum turns into the end of
    // the text. Neighbouring separators give an empty word of width 0.
    const std::size_t stop = std::min(encoded.find_first_of(" \n", pos), encoded.size());
    widest = std::max(widest, pdfwriter::TextWidth(encoded.substr(pos, stop - pos), size, bold));
    pos = stop + 1;
  }
  return widest;
}

}  // namespace

// First finds what each ordinary column can spare without breaking a word, then lets the
// identifier columns draw on it from left to right. What one column takes is added to it and
// removed from the others, so the table's right edge stays put.
std::vector<Flow::Column> Flow::widened(std::vector<Column> columns, const std::vector<std::vector<std::string>>& rows,
                                        double size) {
  std::vector<double> spare(columns.size(), 0);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // An identifier column keeps a spare of 0, so it never gives width to another one.
    if (columns[c].Identifier) continue;
    // The title is measured in bold and the cells in regular, as they are drawn.
    double keep = widestWord(pdfwriter::EncodeLatin1(columns[c].Title), size, true);
    for (const auto& row : rows) {
      if (c < row.size()) keep = std::max(keep, widestWord(pdfwriter::EncodeLatin1(row[c]), size, false));
    }
    spare[c] = std::max(0.0, columns[c].Width - keep - 2 * kCellPadding);
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!columns[c].Identifier) continue;
    double need = 0;
    for (const auto& row : rows) {
      if (c < row.size()) {
        need = std::max(need, pdfwriter::TextWidth(pdfwriter::EncodeLatin1(text::TrimSpace(row[c])), size, false));
      }
    }
    const double want = need + 2 * kCellPadding - columns[c].Width;
    double available = 0;
    for (double s : spare) available += s;
    if (!(want > 0) || !(available > 0)) continue;
    // Taking no more than is available keeps every spare at 0 or above. What is still missing is
    // left to FitLine when the cell is set.
    const double take = std::min(want, available);
    for (std::size_t o = 0; o < columns.size(); ++o) {
      // Each column gives in proportion to its slack: with 30 and 10 to spare and 20 wanted, they
      // give 15 and 5 and keep 15 and 5 for the next identifier column.
      const double give = spare[o] * take / available;
      columns[o].Width -= give;
      spare[o] -= give;
    }
    columns[c].Width += take;
  }
  return columns;
}

// Lays out the header once, then sets the rows line by line, so a long row can continue on the
// next page. Texts beyond the last column are ignored, and a row with too few leaves its last
// cells empty.
void Flow::Table(const std::vector<Column>& given, const std::vector<std::vector<std::string>>& rows) {
  const double size = kSmallSize + 0.5;
  const double leading = kSmallLeading + 0.5;
  const std::vector<Column> columns = widened(given, rows, size);
  struct Cell {
    std::vector<std::string> lines;
    Fitted fit;
  };
  auto cells = [&](const std::vector<std::string>& texts, bool header) {
    std::vector<Cell> out;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      Cell cell{{}, {size, 100}};
      const double width = columns[c].Width - 2 * kCellPadding;
      // Titles wrap even above an identifier column; only the values below are held on one line.
      if (c < texts.size() && !header && columns[c].Identifier) {
        const std::string encoded = pdfwriter::EncodeLatin1(text::TrimSpace(texts[c]));
        if (!encoded.empty()) cell = Cell{{encoded}, FitLine(encoded, width, size, false)};
      } else if (c < texts.size()) {
        cell.lines = wrapped(texts[c], width, size, header);
      }
      out.push_back(std::move(cell));
    }
    return out;
  };
  std::vector<std::string> titles;
  for (const Column& c : columns) titles.push_back(c.Title);
  const auto header = cells(titles, true);
  std::size_t headerLines = 1;
  for (const auto& h : header) headerLines = std::max(headerLines, h.lines.size());
  double tableRight = kLeft;
  for (const Column& c : columns) tableRight += c.Width;

  auto rule = [&](double at, double lineWidth) {
    // Callers have already moved y_ down one line, so adding the leading and taking off 3 puts the
    // rule 3 points below the last baseline: for a line at 500, y_ is 489.5 and the rule lies at
    // 497.
    current_ +=
        Sprintf("%s w %s %s m %s %s l S\n", Coord(lineWidth), Coord(kLeft), Coord(at), Coord(tableRight), Coord(at));
  };
  auto draw = [&](const std::vector<Cell>& row, std::size_t i, std::string_view font) {
    double x = kLeft;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (i < row[c].lines.size() && !row[c].lines[i].empty()) {
        current_ += fittedLine(font, row[c].fit, x + kCellPadding, y_, row[c].lines[i]);
      }
      // Moves on for empty cells as well, otherwise later cells would slide to the left.
      x += columns[c].Width;
    }
  };
  auto drawHeader = [&] {
    for (std::size_t i = 0; i < headerLines; ++i) {
      draw(header, i, "F1");
      y_ -= leading;
    }
    rule(y_ + leading - 3, 0.6);
  };

  // Room for the header and two more lines, so that the header is not left alone at the foot.
  need(static_cast<double>(headerLines + 2) * leading);
  drawHeader();
  for (const auto& texts : rows) {
    const auto row = cells(texts, false);
    std::size_t n = 1;
    for (const auto& c : row) n = std::max(n, c.lines.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The same limit as in need, written out because the header has to be drawn right after the
      // break, before the row goes on.
      if (y_ - leading < kBodyBottom - kLeading) {
        newPage();
        drawHeader();
      }
      draw(row, i, "F2");
      y_ -= leading;
    }
    rule(y_ + leading - 3, 0.2);
  }
  y_ -= 4;
}

void Flow::Image(const pngdecode::Image& image, double maxWidth, double maxHeight) {
  if (image.Width <= 0 || image.Height <= 0) return;
  const auto pixels = static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height);
  // The pixel data must match the stated size, three bytes per pixel and one for alpha if there is
  // any. A picture that does not match is left out without using up space or a number.
  if (image.RGB.size() != pixels * 3 || (!image.Alpha.empty() && image.Alpha.size() != pixels)) return;
  // The smaller ratio fits both sides: 360 by 60 pixels in a box of 180 by 60 gives 0.5, so 180 by
  // 30. A small picture is enlarged, as the scale has no upper bound.
  const double scale = std::min(maxWidth / image.Width, maxHeight / image.Height);
  const double w = image.Width * scale;
  const double h = image.Height * scale;
  need(h + 4);
  // Stored before the operator is written, so that the list's size is the picture's number,
  // counted from 1.
  images_.push_back(image);
  current_ += Sprintf("q %s 0 0 %s %s %s cm /Im%d Do Q\n", Coord(w), Coord(h), Coord(kLeft + kLabelWidth),
                      Coord(y_ - h + kLeading - 2), images_.size());
  y_ -= h + 4;
}

// The open page is added to a copy, so the flow can still be continued afterwards. A flow without
// content gives one page with just the decoration.
std::vector<std::string> Flow::Pages() const {
  std::vector<std::string> out = pages_;
  out.push_back(started_ ? current_ : decoration_);
  return out;
}

std::string Document(const Pharmacy& pharmacy, std::string_view title, std::string_view number, const Flow& flow) {
  const std::vector<std::string> bodies = flow.Pages();
  const int m = static_cast<int>(bodies.size());
  std::vector<std::string> pages;
  for (int n = 1; n <= m; ++n) pages.push_back(Frame(pharmacy, title, number, n, m) + bodies[n - 1]);
  std::vector<std::string> further;
  std::string xobjects;
  int next = pdfwriter::FirstFurtherObject(pages.size());
  int name = 0;
  for (const pngdecode::Image& image : flow.Images()) {
    // Counts up even for a picture that is skipped below, because the page content already refers
    // to the pictures by their place in the flow.
    ++name;
    auto objects = pdfwriter::ImageObjects(image.Width, image.Height, image.RGB, image.Alpha, next);
    if (!objects) continue;  // the flow only takes pictures whose pixels match their size
    xobjects += Sprintf(" /Im%d %d 0 R", name, next);
    // One picture may need several objects, so the next number follows from how many came back.
    next += static_cast<int>(objects->size());
    further.insert(further.end(), objects->begin(), objects->end());
  }
  const std::string resources =
      pdfwriter::FontResources(xobjects.empty() ? std::string() : "/XObject <<" + xobjects + " >>");
  return pdfwriter::AssemblePages(pdfwriter::MediaBoxOf(kA4Width, kA4Height), resources, pages, further);
}

std::string Grams(const std::optional<double>& grams) {
  if (!grams || !std::isfinite(*grams)) return std::string(kAbsent);
  std::string n = pdfwriter::Fixed(2, *grams);
  for (char& c : n) {
    if (c == '.') c = ',';
  }
  return n + " g";
}

std::string Number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return std::string(kAbsent);
  std::string n = Coord(*v);
  for (char& c : n) {
    if (c == '.') c = ',';
  }
  return n;
}

std::string MomentOf(time::Time t, const time::Zone& zone) {
  const time::Civil c = time::InZone(t, zone);
  return Sprintf("%s.%s.%04d %s:%s", twoDigits(c.day), twoDigits(c.month), c.year, twoDigits(c.hour),
                 twoDigits(c.minute));
}

std::string DayOf(time::Time t, const time::Zone& zone) {
  const time::Civil c = time::InZone(t, zone);
  return Sprintf("%s.%s.%04d", twoDigits(c.day), twoDigits(c.month), c.year);
}

std::string Moment(std::string_view rfc3339, const time::Zone& zone) {
  if (text::TrimSpace(rfc3339).empty()) return std::string(kAbsent);
  auto t = time::ParseRFC3339(rfc3339);
  return t ? MomentOf(*t, zone) : std::string(rfc3339);
}

std::string Day(std::string_view rfc3339, const time::Zone& zone) {
  if (text::TrimSpace(rfc3339).empty()) return std::string(kAbsent);
  auto t = time::ParseRFC3339(rfc3339);
  return t ? DayOf(*t, zone) : std::string(rfc3339);
}

// Puts the break between the lines and none after the last, since Wrap would turn a closing one
// into an empty line.
std::string Numbered(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + ". " + lines[i];
  }
  return out;
}

std::string OrAbsent(std::string_view value) {
  return text::TrimSpace(value).empty() ? std::string(kAbsent) : std::string(value);
}

// Writes to the flow from its current position. On a blank form the release is ignored, even when
// one is given, and only the pharmacist's name is filled in.
void ReleaseBlock(Flow& flow, std::string_view heading, std::string_view pharmacist,
                  const std::optional<Release>& release, const time::Zone& zone, bool blank) {
  flow.Heading(heading);
  if (blank) {
    flow.Field("Verantwortliche/r Apotheker/in", pharmacist.empty() ? kWritingLine : pharmacist);
    flow.Field("Freigegeben von", kWritingLine);
    flow.Field("Datum, Uhrzeit", kWritingLine);
    flow.Field("Unterschrift", kWritingLine);
    return;
  }
  flow.Field("Verantwortliche/r Apotheker/in", OrAbsent(pharmacist));
  // Either a signer or a time is enough to count as signed; the one that is missing then prints as
  // absent.
  const bool signedRelease = release && !(release->SignedBy.empty() && release->SignedAt.empty());
  if (!signedRelease) {
    flow.Field("Freigegeben von", kAbsent);
    flow.Field("Zeitpunkt", kAbsent);
    return;
  }
  flow.Field("Freigegeben von", OrAbsent(release->SignedBy));
  flow.Field("Zeitpunkt", Moment(release->SignedAt, zone));
  if (!release->Algorithm.empty()) flow.Field("Verfahren", release->Algorithm);
  std::optional<pngdecode::Image> drawn;
  // The picture is decoded before the kind is printed, because the kind depends on it: a drawing
  // that cannot be decoded is reported as an internal release. A qualified signature never shows
  // its picture.
  if (!release->Qualified && !release->ImagePNG.empty()) {
    if (auto image = pngdecode::Decode(release->ImagePNG)) drawn = std::move(*image);
  }
  flow.Field("Art der Freigabe", release->Qualified ? "Qualifizierte elektronische Signatur (eHBA)"
                                 : drawn            ? "Gezeichnete Unterschrift"
                                                    : "Interne Freigabe");
  if (drawn) flow.Image(*drawn, 180, 60);
  if (!release->RestoredNote.empty()) flow.Paragraph(release->RestoredNote, true);
}

std::string Decoration(bool sample, bool demo, std::string_view demoBanner, std::string_view printedAt) {
  std::string out;
  // The watermark operation closes a text object first and leaves one open at its end, so it needs
  // this BT before and ET after it to stay balanced.
  if (sample) out += "BT\n" + SampleWatermarkOperation(100, 90, 330) + "ET\n";
  // At 714, between the title at 730 and the first body line at 700.
  if (demo) out += text("F1", 10, kLeft, kBodyTop + 14, demoBanner);
  if (!printedAt.empty()) out += rightAligned("F2", 8, kRight, kA4Height - kMargin, printedAt);
  return out;
}

}  // namespace veltrano::documents::page
