/*
 * Produces labels without any carrier. CreateLabel makes the same request checks as the partner
 * client, asks the fault function what to act out for the order, and fills the label accordingly;
 * simulatedLabel draws the one-page PDF. NewSimulator has to supply clock, serial and fault, since
 * CreateLabel calls them without checking.
 */
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/integrations/carrier/carrier.h"

namespace veltrano::carrier {
namespace {

namespace pdf = documents::pdfwriter;

constexpr double kPageWidth = 420;
constexpr double kPageHeight = 150;
// A host under a name reserved never to resolve.
constexpr std::string_view kPlaceholderOrigin = "https://labels.simulated.invalid";
constexpr std::string_view kUnprintable =
    "<!DOCTYPE html><html><head><title>Sitzung</title></head><body><p>Ihre Sitzung ist abgelaufen.</p></body></html>";

std::string textOp(std::string_view font, double size, double y, std::string_view line) {
  // Tm sets an absolute position, so no line depends on the one before it.
  return Sprintf("/%s %s Tf 1 0 0 1 %s %s Tm (%s) Tj", font, pdf::Coord(size), pdf::Coord(18), pdf::Coord(y),
                 pdf::Escape(pdf::EncodeLatin1(line)));
}

}  // namespace

std::string simulatedLabel(const shipping::CarrierRequest& req, const std::string& tracking, bool express) {
  std::vector<std::string> details = {
      "Bestellung: " + req.Order,
      "Sendungsnummer: " + tracking,
      Sprintf("Versandart: %s · Gewicht: %d g", express ? "Express" : "Standard", req.WeightGrams),
  };
  if (req.HasRecipient) {
    details.push_back("Empfänger: " + req.Recipient.Name);
    details.push_back(req.Recipient.Street);
    details.push_back(std::string(text::TrimSpace(req.Recipient.PostalCode + " " + req.Recipient.City)));
  }
  std::vector<std::string> lines = {textOp("F1", 13, 120, "SIMULIERTES VERSANDLABEL"),
                                    textOp("F2", 8, 104, "Kein DHL-Etikett. Nicht auf ein Paket kleben.")};
  // Six details at most, 13 points apart: 84, 71, 58, 45, 32 and 19, all on the page.
  double y = 84;
  for (const auto& d : details) {
    lines.push_back(textOp("F2", 9, y, d));
    y -= 13;
  }
  std::string content = "BT\n" + documents::page::SampleWatermarkOperation(44, 90, 40);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content += "\n";
    content += lines[i];
  }
  content += "\nET";
  return pdf::AssembleSinglePage(pdf::MediaBoxOf(kPageWidth, kPageHeight), pdf::FontResources(), content);
}

Result<std::shared_ptr<Simulator>> NewSimulator(Clock clock, SerialFunc serial, FaultFunc fault) {
  if (!clock) return Fail(errors::New("carrier: the simulator needs a clock"));
  auto s = std::make_shared<Simulator>();
  s->now = std::move(clock);
  if (!serial) {
    // Shared, because copies of a std::function copy the lambda and must go on counting together;
    // fetch_add returns the old value, hence the + 1.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    serial = [counter] { return counter->fetch_add(1) + 1; };
  }
  s->serial = std::move(serial);
  s->fault = fault ? std::move(fault) : FaultFunc([](std::string_view) { return Fault::kNone; });
  return s;
}

Result<shipping::Label> Simulator::CreateLabel(const Context& ctx, const tenant::ID& pharmacy,
                                               const shipping::CarrierRequest& req) {
  auto express = classifyRequest(ctx, pharmacy, req);
  if (!express) return Fail(express.error());
  const Fault f = fault(req.Order);
  // Returns before serial() is called, so a refusal uses up no number.
  if (f == Fault::kRefused) return Fail(kErrShopRefused);
  const std::string tracking = shipping::NormalizeTracking(Sprintf("SIM-%09d-%s", serial(), req.Order));
  shipping::Label l;
  l.Order = req.Order;
  l.CreatedAt = now();
  l.Simulated = true;
  // The number is already taken, but the label does not show it.
  if (f == Fault::kAnswerLost) return l;
  l.Tracking = tracking;
  std::string document;
  if (f == Fault::kDocumentElsewhere) l.URL = std::string(kPlaceholderOrigin) + "/labels/" + tracking + ".pdf";
  if (f == Fault::kUnprintableDocument) document = std::string(kUnprintable);
  if (f == Fault::kNone) document = simulatedLabel(req, tracking, *express);
  // ValidateLabelPDF returns an error for a bad document; the HTML page fails here and leaves the
  // PDF empty.
  if (!document.empty() && !shipping::ValidateLabelPDF(document)) l.PDF = std::move(document);
  return l;
}

}  // namespace veltrano::carrier
