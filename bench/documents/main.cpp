// Flower filling protocols of three items (one page) per second, beside a reference that sets the same
// text lines and rules on an A4 page through cairo's PDF surface, in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>

#include "server/internal/documents/page/page.h"
#include "server/internal/documents/protocol/protocol.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace {

using namespace veltrano::documents;

protocol::Record record() {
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
  r.Signature = protocol::Signature{"Dr. Anna Größe", "2026-03-01T10:00:00Z", "ECDSA-SHA256", "qes-hba", ""};
  return r;
}

struct Line {
  double x, y;
  bool bold;
  std::string text;
};

// The lines the protocol sets, at the places it sets them.
std::vector<Line> referenceLines() {
  std::vector<Line> out{{56.69, 785, true, "Löwen-Apotheke"},
                        {56.69, 773, false, "Hauptstraße 1"},
                        {56.69, 761, false, "10115 Berlin"},
                        {56.69, 730, true, "Abfüllprotokoll"}};
  double y = 700;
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
    field(label, "Dose 01.03.2026 09:30");
  }
  const auto wording = veltrano::protocoltemplates::Defaults().Production;
  for (const std::string* text : {&wording.ProductionInstruction, &wording.Workplace, &wording.ProductionSteps,
                                  &wording.Storage, &wording.Warning, &wording.DirectionsForUse}) {
    for (const std::string& l : page::Wrap(*text, 322, 9, false)) field("", l);
  }
  for (const char* label :
       {"Verantwortliche/r Apotheker/in", "Freigegeben von", "Zeitpunkt", "Verfahren", "Art der Freigabe"}) {
    field(label, "Qualifizierte elektronische Signatur (eHBA)");
  }
  return out;
}

cairo_status_t sink(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string cairoPage(const std::vector<Line>& lines) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(sink, &out, page::kA4Width, page::kA4Height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const Line& l : lines) {
    cairo_select_font_face(cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL,
                           l.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    cairo_move_to(cr, l.x, page::kA4Height - l.y);
    cairo_show_text(cr, l.text.c_str());
  }
  cairo_set_line_width(cr, 0.5);
  for (int i = 0; i < 8; ++i) {
    const double y = page::kA4Height - (560 - i * 11.0);
    cairo_move_to(cr, 56.69, y);
    cairo_line_to(cr, 538.59, y);
  }
  cairo_stroke(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

template <class F>
double perSecond(F&& f, double seconds, int minimum) {
  std::size_t sink = 0;
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (n < minimum || elapsed < seconds) {
    sink += f().size();
    ++n;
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
  const protocol::Record r = record();
  protocol::Options o;
  o.Pharmacy = {"Löwen-Apotheke", "Hauptstraße 1", "10115", "Berlin"};
  o.Pharmacist = "Dr. Anna Größe";
  const std::vector<Line> lines = referenceLines();
  perSecond([&] { return protocol::Generate(r, o); }, 0, tiny ? 1 : 50);  // warm-up
  const double ours = perSecond([&] { return protocol::Generate(r, o); }, seconds, minimum);
  const double cairo = perSecond([&] { return cairoPage(lines); }, seconds, minimum);
  std::printf("%-40s %14s %14s %8s\n", "figure", "veltrano", "cairo", "ratio");
  std::printf("%-40s %14.0f %14.0f %8.2f\n", "flower protocols per second (3 items)", ours, cairo, ours / cairo);
  std::printf("goal: ratio at least 1.0\n");
  return 0;
}
