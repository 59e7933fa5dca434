// Flower filling protocols of three items (one page) per second, beside a reference that sets the same
// text lines and rules on an A4 page through cairo's PDF surface, in the same run; once released with a
// qualified signature, once with a drawn one (a 116 x 116 px picture placed at 60 x 60 pt, which the
// reference decodes from the same PNG and paints at the same size).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>

#include "server/internal/documents/page/page.h"
#include "server/internal/documents/pdftest/png.h"
#include "server/internal/documents/protocol/protocol.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace {

using namespace veltrano::documents;

// The edge length in pixels both of the generated PNG and of the image cairoPage scales, so the
// two uses have to stay equal for the picture to come out kPicturePoints wide.
constexpr int kPicturePixels = 116;
constexpr double kPicturePoints = 60;

// drawn holds the bytes of a PNG, and an empty string selects the qualified signature. The item
// weights add up to the totals: 10 + 5 + 2.5 = 17.5 g expected and 10.01 + 5.01 + 2.5 = 17.52 g
// weighed, so change them together.
protocol::Record record(const std::string& drawn) {
  protocol::Record r;
  r.OrderNumber = "A-1042";
  r.FirstName = "Jörg";
  r.LastName = "Weiß";
  r.ExpectedGrams = 17.5;
  r.WeighedGrams = 17.52;
  r.RecordedAt = "2026-03-01T09:30:00Z";
  r.PackagingMaterial = "Dose";
  r.Operator = "Tom Kraus";
  r.Items = {{"Bedrocan", 10, 10.01, "B-1", "Dose", "62 %", {}},
             {"Pedanios 22/1", 5, 5.01, "P-1", "Dose", "62 %", {}},
             {"Aurora 20/1", 2.5, 2.5, "AU-2", "Dose", "62 %", {}}};
  // The two releases fill different fields: the qualified one names a method and a kind and leaves
  // the picture empty, the drawn one leaves those two empty and carries the PNG.
  r.Signature = drawn.empty()
                    ? protocol::Signature{"Dr. Anna Größe", "2026-03-01T10:00:00Z", "ECDSA-SHA256", "qes-hba", ""}
                    : protocol::Signature{"Dr. Anna Größe", "2026-03-01T10:00:00Z", "", "", drawn};
  return r;
}

// A baseline start in points, with y counted up from the bottom of the page as PDF does; cairoPage
// turns it round for cairo.
struct Line {
  double x, y;
  bool bold;
  std::string text;
};

struct Reference {
  std::vector<Line> lines;
  double pictureTop = 0;  // from the bottom of the page, when drawn
};

// The lines the protocol sets, at the places it sets them.
Reference referenceLines(bool drawn) {
  std::vector<Line> out{{56.69, 785, true, "Löwen-Apotheke"},
                        {56.69, 773, false, "Hauptstraße 1"},
                        {56.69, 761, false, "10115 Berlin"},
                        {56.69, 730, true, "Abfüllprotokoll"}};
  // The running baseline, shared by reference with field and the row loop, so the order of the
  // calls below decides where each line lands.
  double y = 700;
  // Sets a bold label and its value 160 points to the right, then moves down 12. Seven calls from
  // 700 leave y at 616, and the three item rows at 11 each bring it to 583.
  auto field = [&](std::string_view label, std::string_view value) {
    out.push_back({56.69, y, true, std::string(label)});
    out.push_back({216.69, y, false, std::string(value)});
    y -= 12;
  };
  field("Bestellnummer", "A-1042");
  field("Herstellungsnummer", "A-1042");
  field("Patient", "Jörg Weiß");
  field("Präparat", "–");
  field("Charge", "–");
  field("Sollmenge gesamt", "17,50 g");
  field("Istmenge gesamt", "17,52 g");
  for (const char* row : {"1 Bedrocan B-1 10,00 g 10,01 g Dose 62 %", "2 Pedanios 22/1 P-1 5,00 g 5,01 g Dose 62 %",
                          "3 Aurora 20/1 AU-2 2,50 g 2,50 g Dose 62 %"}) {
    out.push_back({56.69, y, false, row});
    y -= 11;
  }
  for (const char* label : {"Packmittel", "Prüfnummer Packmittel", "Anzahl Einheiten", "Boveda",
                            "Herstellungsanweisung Nr.", "Herstellungsdatum", "Verwendbar bis", "Hergestellt von"}) {
    // All eight labels get the same filler value; cairo's work depends on the amount of text, not
    // on its wording.
    field(label, "Dose 01.03.2026 09:30");
  }
  // A local copy, so the pointers gathered in the loop below stay valid while it runs.
  const auto wording = veltrano::protocoltemplates::Defaults().Production;
  for (const std::string* text : {&wording.ProductionInstruction, &wording.Workplace, &wording.ProductionSteps,
                                  &wording.Storage, &wording.Warning, &wording.DirectionsForUse}) {
    // The width of 322 fits the value column, 216.69 + 322 = 538.69, close to where the rules end.
    // The wrapping is done here, outside the timed calls, so cairoPage gets lines already broken.
    // Each also adds an empty label entry.
    for (const std::string& l : page::Wrap(*text, 322, 9, false)) field("", l);
  }
  if (drawn) {
    for (const char* label : {"Verantwortliche/r Apotheker/in", "Freigegeben von", "Zeitpunkt"}) {
      field(label, "Dr. Anna Größe");
    }
    field("Art der Freigabe", "Gezeichnete Unterschrift");
    // field has already moved y 12 below the last baseline, so y + 10 puts the picture's top edge
    // 2 points under that line.
    return {out, y + 10};
  }
  for (const char* label :
       {"Verantwortliche/r Apotheker/in", "Freigegeben von", "Zeitpunkt", "Verfahren", "Art der Freigabe"}) {
    field(label, "Qualifizierte elektronische Signatur (eHBA)");
  }
  // The zero is not read, because cairoPage looks at pictureTop only when it gets a picture.
  return {out, 0};
}

struct PNGSource {
  std::string_view rest;
};

// cairo expects exactly length bytes per call, so a short remainder is an error and not a partial
// read. The view moves forward by what was copied and owns nothing; the PNG must outlive the
// decoding.
cairo_status_t readPNG(void* closure, unsigned char* data, unsigned int length) {
  auto* source = static_cast<PNGSource*>(closure);
  if (source->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, source->rest.data(), length);
  source->rest.remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t sink(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string cairoPage(const Reference& ref, std::string_view picture) {
  const std::vector<Line>& lines = ref.lines;
  std::string out;
  // cairo keeps the address of out and may append to it until the surface is finished, so out must
  // not be moved or returned before then.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(sink, &out, page::kA4Width, page::kA4Height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const Line& l : lines) {
    cairo_select_font_face(cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL,
                           l.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    // cairo counts y down from the top edge: on a page about 842 points high, a baseline at 785
    // becomes about 57.
    cairo_move_to(cr, l.x, page::kA4Height - l.y);
    cairo_show_text(cr, l.text.c_str());
  }
  cairo_set_line_width(cr, 0.5);
  // Eight rules 11 points apart, from 560 down to 483 above the bottom edge, collected in one path
  // and drawn by the single stroke after the loop.
  for (int i = 0; i < 8; ++i) {
    const double y = page::kA4Height - (560 - i * 11.0);
    cairo_move_to(cr, 56.69, y);
    cairo_line_to(cr, 538.59, y);
  }
  cairo_stroke(cr);
  if (!picture.empty()) {
    PNGSource source{picture};
    // Decoding is part of the timed work, once per page, as the opening comment promises for the
    // drawn release.
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(readPNG, &source);
    cairo_save(cr);
    cairo_translate(cr, 56.69 + 160, page::kA4Height - ref.pictureTop);
    // Scaling comes after the translation so that the offset stays in points; one pixel becomes 60
    // / 116, about 0.52 points. The source is set after both because cairo ties it to the
    // transformation in force at that moment.
    cairo_scale(cr, kPicturePoints / kPicturePixels, kPicturePoints / kPicturePixels);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
  }
  cairo_show_page(cr);
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through the sink callback, so it has to come before out
  // is returned.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

// Calls f until both the minimum count and the minimum time are reached. With seconds at 0 the
// count alone decides, and minimum must then be at least 1, or the division would have no elapsed
// time.
template <class F>
double perSecond(F&& f, double seconds, int minimum) {
  // Hides the callback of the same name. Adding up the sizes gives the results a use, so the calls
  // cannot be dropped as dead code.
  std::size_t sink = 0;
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (n < minimum || elapsed < seconds) {
    sink += f().size();
    ++n;
    // The clock is read after each call, so elapsed covers exactly the n calls, including one that
    // runs past the limit.
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (sink == 0) std::puts("empty output");
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const double seconds = tiny ? 0 : 2;
  const int minimum = tiny ? 1 : 20;
  protocol::Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.Pharmacist = "Dr. Anna Größe";
  // Built once, outside the timing; the views taken in the loop point into it.
  const std::string picture = pdftest::SignaturePNG(kPicturePixels, kPicturePixels);
  std::printf("%-40s %14s %14s %8s\n", "figure", "veltrano", "cairo", "ratio");
  for (const bool drawn : {false, true}) {
    const std::string_view png = drawn ? std::string_view(picture) : std::string_view();
    const protocol::Record r = record(std::string(png));
    const Reference ref = referenceLines(drawn);
    // With 0 seconds this makes exactly 50 calls, or one with --tiny, and its rate is thrown away.
    perSecond([&] { return protocol::Generate(r, o); }, 0, tiny ? 1 : 50);  // warm-up
    const double ours = perSecond([&] { return protocol::Generate(r, o); }, seconds, minimum);
    const double cairo = perSecond([&] { return cairoPage(ref, png); }, seconds, minimum);
    // Both figures are rates, so a ratio above 1 means that Generate is the faster side.
    std::printf("%-40s %14.0f %14.0f %8.2f\n",
                drawn ? "protocols per second, drawn release" : "flower protocols per second (3 items)", ours, cairo,
                ours / cairo);
  }
  std::printf("goal: ratio at least 1.0\n");
  return 0;
}
