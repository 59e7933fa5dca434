// Patient labels per second in the standard layout with the barcode on, beside a reference measured in
// the same run: cairo's PDF surface drawing the same text lines (Helvetica, same sizes and places) and
// the same bars into memory. Prints labels per second (best of the runs) and the ratio ours ÷ cairo
// (the goal: at least 1.0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>

#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/label/label.h"

namespace {

using namespace veltrano;
using Clock = std::chrono::steady_clock;

// A text line as cairo takes it: x and y are the start of the baseline, with y counted down from
// the top of the page.
struct Line {
  double x, y, size;
  bool bold;
  std::string text;
};
// A bar in PDF coordinates: y is the lower edge, counted up from the bottom of the page, unlike
// the y of a text line.
struct Bar {
  double x, y, w, h;
};

// Feeds both our label and the cairo reference, so the two draw from the same values.
documents::label::PatientLabel sample() {
  documents::label::PatientLabel l;
  l.CustomerName = "Jörg Weiß";
  l.ProductName = "Bedrocan Cannabisblüten, unzerkleinert 22/1";
  l.AmountGrams = 10;
  l.ShelfLife = {8, "weeks"};
  l.OrderNumber = "ORDER-100042";
  l.PackageMarking = "Packung 1/3";
  l.Kind = 1;
  l.Pharmacy = {"Löwen-Apotheke",   "Löwen-Apotheke, Inh. Dr. Anna Muster e.K.",
                "Hauptstraße 1",    "10115 Berlin",
                "Tel. 030 1234567", "LÖWEN"};
  return l;
}

// The first line of every placed text binding, and the bars of the barcode block.
void reference(std::vector<Line>& lines, std::vector<Bar>& bars) {
  const auto layout = labellayout::Standard("patient");
  const auto values = documents::label::PatientValues(time::Date(2026, 3, 2, 9), time::Zone::UTC(), sample());
  for (const auto& b : layout.Blocks) {
    if (b.Type == "text") {
      auto it = values.Lines.find(b.Binding);
      // Moves from the top of the block to the baseline: a 10-point font sits 7.8 points below
      // b.Y. Bindings without a value are skipped, and a binding that is present must have at
      // least one line.
      if (it != values.Lines.end()) lines.push_back({b.X, b.Y + b.FontSize * 0.78, b.FontSize, b.Bold, it->second[0]});
    } else if (b.Type == "barcode") {
      const std::string& text = values.Barcodes.at(b.Binding);
      // The symbol plus 20 modules of margin has to fit the block, and a module is never wider
      // than 1.9. With 130 modules, a block 300 wide would give 300 / 150 = 2.0 and is held at
      // 1.9, while one 150 wide gives 1.0.
      const double module = std::min(1.9, b.Width / (*documents::code128::WidthModules(text) + 20));
      // Blocks are placed from the top but the rectangles from the bottom, so y is flipped: on a
      // page 200 high, a block at 150 with height 30 starts at 20.
      auto [ops, err, full] = documents::code128::Rects(text, b.X, layout.HeightPt - b.Y - b.Height, module, b.Height);
      std::istringstream in(ops);
      std::string row;
      while (std::getline(in, row)) {
        Bar r{};
        // Takes the bars back out of the PDF operators, one rectangle a row. Rows that don't begin
        // with four numbers are skipped.
        if (std::sscanf(row.c_str(), "%lf %lf %lf %lf re f", &r.x, &r.y, &r.w, &r.h) == 4) bars.push_back(r);
      }
    }
  }
}

// Cairo may deliver the PDF in several pieces, so each is appended. The closure is the string in
// cairoLabel, which must outlive the surface.
cairo_status_t sinkWrite(void* closure, const unsigned char* data, unsigned int n) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), n);
  return CAIRO_STATUS_SUCCESS;
}

std::size_t cairoLabel(const std::vector<Line>& lines, const std::vector<Bar>& bars, double w, double h) {
  std::string out;
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(sinkWrite, &out, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const Line& l : lines) {
    cairo_select_font_face(cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL,
                           l.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, l.size);
    cairo_move_to(cr, l.x, l.y);
    cairo_show_text(cr, l.text.c_str());
  }
  // Flips the bars back to cairo's top-down axis: on a page 200 high, a bar at 20 with height 30
  // lands at 150. The rectangles collect in one path and are filled together.
  for (const Bar& b : bars) cairo_rectangle(cr, b.x, h - b.y - b.h, b.w, b.h);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF through sinkWrite. The size read below would be short
  // without it.
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  return out.size();
}

// Labels per second, best of the runs.
template <class F>
double rate(int runs, int perRun, F&& f) {
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < perRun; ++i) f();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The highest rate is the least disturbed run: 400 labels in 0.1 s make 4000 a second. The
    // lower bound on the time avoids a division by zero when the clock shows no progress.
    best = std::max(best, perRun / std::max(s, 1e-9));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int runs = tiny ? 1 : 5;
  const int perRun = tiny ? 1 : 400;
  const auto labels = std::vector{sample()};
  const auto zone = time::Zone::UTC();
  std::size_t sink = 0;
  bool failed = false;
  const double ours = rate(runs, perRun, [&] {
    auto pdf = documents::label::Patients(labels, time::Date(2026, 3, 2, 9), zone);
    if (!pdf) {
      // A lambda can't end main, so the failure is noted here and reported once the timing is
      // over.
      failed = true;
      return;
    }
    sink += pdf->size();
  });
  if (failed) {
    std::fprintf(stderr, "bench documents: the patient label failed\n");
    return 1;
  }
  std::vector<Line> lines;
  std::vector<Bar> bars;
  // Lines and bars are worked out once, before the timing, so the cairo rate covers drawing and
  // writing the PDF but not the layout or the barcode.
  reference(lines, bars);
  const auto layout = labellayout::Standard("patient");
  const double ref = rate(runs, perRun, [&] { sink += cairoLabel(lines, bars, layout.WidthPt, layout.HeightPt); });
  if (sink == 0) std::fprintf(stderr, "bench documents: nothing produced\n");
  std::printf("%-40s %14s %14s %8s\n", "document", "ours labels/s", "cairo labels/s", "ratio");
  // These are rates, not times, so a ratio above 1 means our labels are the faster ones.
  std::printf("%-40s %14.0f %14.0f %8.2f\n", "patient label (standard, barcode on)", ours, ref, ours / ref);
  return 0;
}
