// The label renderer: patient labels, Defektur stock labels, order-details labels, plug-in labels and
// the prescription imprint, drawn from a layout (the standard one of the kind or a designed one) and the
// values its blocks are bound to. A value never prints cut: text wraps and shrinks, and what still does
// not fit refuses the label with ErrBreaksRules so that the caller can fall back to the standard layout.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/documents/pngdecode/pngdecode.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::documents::label {

// Every refusal of a layout, and every value that does not fit a designed layout, wraps this.
inline const Error ErrBreaksRules = errors::New("label: the layout breaks its rules");

using labellayout::kLabelPrinterDPI;

// A label document and what of its layout could not print as designed.
struct Rendered {
  std::string PDF;
  // "barcode_too_wide": the block is too narrow for the symbol at two printer dots a module; the label
  // prints without it and keeps the text in clear.
  std::vector<labellayout::Problem> Warnings;
};

// A decoded logo, shared by every label that prints it.
using Logo = std::shared_ptr<const pngdecode::Image>;

// What a label prints, by the bindings of its blocks.
struct Values {
  std::map<std::string, std::vector<std::string>> Lines;  // text lines by binding; "logo" holds the wordmark
  std::map<std::string, std::string> Barcodes;            // Code 128 texts by binding
  std::map<std::string, std::string> Codes;               // QR payloads by binding
  label::Logo Logo;                                       // none: a logo block prints the wordmark
  std::map<std::string, std::string> Variables;           // of hand-drawn text boxes

  // Only the bindings and variables the kind's catalogue offers, each in the map of its block type.
  Values Shown(const labellayout::Kind& kind) const;
};

// The catalogue's samples of a known kind.
Result<Values> SampleValues(const labellayout::Kind& kind);
// The layout filled with the values; the layout must keep its rules and be of a known kind.
Result<std::string> PreviewWith(const labellayout::Layout& layout, const Values& values);
// PreviewWith the samples of the layout's kind.
Result<std::string> Preview(const labellayout::Layout& layout);

struct Pharmacy {
  std::string Name;
  std::string OfficialName;
  std::string Street;
  std::string City;
  std::string Phone;
  std::string LogoText;  // the wordmark where no logo image is given
};

enum class RouteOfAdministration : int { kInhaled = 0, kTakenByMouth = 1 };

struct PatientLabel {
  std::string CustomerName;
  std::string ProductName;
  std::string THC;  // stated contents; empty: read from the product name
  std::string CBD;
  double AmountGrams = 0;
  time::Time ProducedAt;  // zero: the production time of the print
  shelflife::Period ShelfLife;
  std::string OrderNumber;
  std::string PackageMarking;
  bool NoBarcode = false;
  int Kind = 0;  // 1 flower, 2 extract, 0 not known
  RouteOfAdministration Route = RouteOfAdministration::kInhaled;
  label::Pharmacy Pharmacy;
  label::Logo Logo;
};

// The values of one patient label printed at the given production time; dates are read in the zone.
Values PatientValues(time::Time printTime, const time::Zone& zone, const PatientLabel& label);
// One page per label, in order, in the standard patient layout.
Result<std::string> Patients(const std::vector<PatientLabel>& labels, time::Time producedAt, const time::Zone& zone);
// The same in a designed patient layout.
Result<std::string> patientPages(const labellayout::Layout& layout, const std::vector<PatientLabel>& labels,
                                 time::Time producedAt, const time::Zone& zone);
// The same for a printer of the given resolution, with the label's warnings.
Result<Rendered> PatientsFor(const labellayout::Layout& layout, const std::vector<PatientLabel>& labels,
                             time::Time producedAt, const time::Zone& zone, int dotsPerInch);

struct BatchLabel {
  inventory::Kind Kind = inventory::Kind::kUndeclared;
  RouteOfAdministration Route = RouteOfAdministration::kInhaled;
  std::string BatchNumber;
  std::string ProductName;
  std::optional<double> FillGrams;
  std::optional<double> TotalGrams;
  int PackageCount = 0;
  std::string THC;
  std::string CBD;
  time::Time ProducedAt;   // read at its own offset: the caller converts it into the pharmacy's zone
  time::Time UsableUntil;  // likewise
  label::Pharmacy Pharmacy;
  label::Logo Logo;
  bool Sample = false;  // "MUSTER" across the label
};

// The values of a Defektur label of kind "stock" or "stock-bulk".
Result<Values> BatchValues(const labellayout::Kind& kind, const BatchLabel& label);
Result<std::string> BatchProduction(const BatchLabel& label);
Result<std::string> BatchBulk(const BatchLabel& label);
Result<std::string> BatchProductionWith(const labellayout::Layout& layout, const BatchLabel& label);
Result<std::string> BatchBulkWith(const labellayout::Layout& layout, const BatchLabel& label);

// The THC and CBD texts of a position: a stated text wins, else the value read from the product name,
// else "?".
std::pair<std::string, std::string> Content(std::string_view productName, std::string_view statedTHC,
                                            std::string_view statedCBD);
// The module width of the text's barcode on the standard patient label: at most 1.9 pt and never below
// two dots of the printer; wider than the block can hold when the text is long.
Result<double> BarcodeModuleWidth(std::string_view text, int dotsPerInch = kLabelPrinterDPI);

// An order-details label: what goes into the parcel with the order.
struct OrderDetails {
  label::Pharmacy Pharmacy;
  label::Logo Logo;
  std::string OrderNumber;
  std::string CustomerName;
  std::string Delivery;  // the delivery word; empty leaves its block empty
  std::vector<std::string> Items;
  std::string CustomerNote;
};

// In the standard layout, items beyond the block end with "… und n weitere Positionen".
Result<std::string> OrderDetailsLabel(const OrderDetails& data);
// In a designed "order-details" layout, where items that do not fit refuse the label.
Result<std::string> OrderDetailsLabelWith(const labellayout::Layout& layout, const OrderDetails& data);

struct PluginField {
  std::string Caption;
  std::string Value;
};

inline constexpr std::size_t kMaxPluginFields = 3;

// A plug-in's label in the standard layout of "plugin:plugin/label": the title, up to three
// "Caption: Value" lines and the code as a QR symbol of exactly its text.
Result<std::string> Plugin(std::string_view title, const std::vector<PluginField>& fields, std::string_view code);
// The same in a given layout of a plug-in kind.
Result<std::string> pluginWith(const labellayout::Layout& layout, std::string_view title,
                               const std::vector<PluginField>& fields, std::string_view code);

// What the imprint on a prescription prints.
struct ImprintValues {
  label::Pharmacy Pharmacy;  // City holds the place
  std::string OrderNumber;
  std::string CustomerName;
  double Total = 0;  // euros
  bool TotalKnown = false;
};

struct Imprint {
  std::string Operators;             // content operators in "q" ... "Q", text in /F1 and /F2
  std::vector<std::string> Outside;  // ids of the blocks that lie beyond the sheet and were left out
};

// The imprint's blocks placed from the sheet's top left corner (y downwards); blocks beyond the sheet are
// left out and named, the others print.
Result<Imprint> PrescriptionImprintOps(const labellayout::Layout& layout, double sheetWidth, double sheetHeight,
                                       const ImprintValues& values);

}  // namespace veltrano::documents::label
