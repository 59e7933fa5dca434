/*
 * Turns a print request and a workstation's print profile into a job plan, chooses between handing
 * a document back and putting it on paper, and gives printing faults their texts and codes.
 * PlanJob finds the profile entry through stationDocumentOf, and DocumentTypeOf searches that same
 * mapping backwards, so a change to the mapping moves both. These functions touch no device, which
 * lets a caller refuse a request before anything is rendered or sent. The rest defines how the
 * package's types are written and read as JSON.
 */
#include "server/internal/domain/printing/printing.h"

#include "base/format.h"
#include "base/json/record.h"
#include "server/internal/domain/printing/batch.h"
#include "server/internal/domain/printing/internal.h"
#include "server/internal/domain/printing/inventory.h"
#include "server/internal/domain/printing/local.h"

namespace veltrano::printing {
namespace {

using internal::stationDocumentOf;

// Requests travel without their station; it is written as an empty object and never read.
struct noStation {
  static void JsonFields(json::Fields<noStation>&) {}
};

// The members of a document as the decoder reads them; null bytes read as none.
struct documentFields {
  std::string Name;
  std::string Format;
  std::vector<std::uint8_t> Bytes;
  static void JsonFields(json::Fields<documentFields>& f) {
    f.Name("Document");
    f.Field("Name", &documentFields::Name);
    f.Field("Format", &documentFields::Format);
    f.Field("Bytes", &documentFields::Bytes);
  }
};

}  // namespace

namespace internal {

// Several types can share a slot: a plug-in type is answered as kLabel before its number is looked
// at, so it prints with the label's settings. A type without a case, such as kBarcode, gets slot
// 0, which leads PlanJob to the profile's default printer.
stations::Document stationDocumentOf(documents::Type t) {
  if (std::get<2>(t.Plugin())) return stations::Document::kLabel;
  switch (t.Number()) {
    case documents::kLabel.Number(): return stations::Document::kLabel;
    case documents::kProtocol.Number(): return stations::Document::kProtocol;
    case documents::kPrescription.Number(): return stations::Document::kPrescription;
    case documents::kInvoice.Number(): return stations::Document::kInvoice;
    case documents::kShippingLabel.Number(): return stations::Document::kDHL;
    case documents::kOrderConfirmation.Number(): return stations::Document::kOrderConfirmation;
    case documents::kOrderDetailsLabel.Number(): return stations::Document::kOrderDetailsLabel;
    default: return stations::Document{0};
  }
}

}  // namespace internal

// The code alone picks the sentence; Doc, Min and Max only fill it in. A code without a sentence
// here, such as kCodePending, is shown as itself: "printing: print.pending".
std::string Error::Message() const {
  const std::string doc = Doc.String();
  if (Code == kCodeRunTooLarge) return Sprintf("printing: a batch run takes at most %d orders", Max);
  if (Code == kCodeRequired) return Sprintf("printing: document %q needs an order number", doc);
  if (Code == kCodeStationUnknown) return "printing: a print job has no workstation";
  if (Code == kCodeOutOfRange) return Sprintf("printing: copies outside %d..%d", Min, Max);
  if (Code == kCodeUnsupportedType) {
    // A default Doc means that the fault carries no document. A type with a number but an empty
    // name, such as 6, still takes the second text, with empty quotes.
    if (Doc == documents::Type()) return "printing: this document may not be printed the way it was asked for";
    return Sprintf("printing: document %q cannot be printed here", doc);
  }
  if (Code == kCodeAgentNotConfigured) return "printing: this installation has no device seam";
  if (Code == kCodeMethodNotAllowed) return "printing: paper may not be asked for by a safe request";
  return "printing: " + Code;
}

// Checks the request first, then lays it over the profile's entry for the document. Printer and
// Copies can come from the request; paper, scale and orientation come from the profile alone.
Result<Plan> PlanJob(const stations::PrintProfile& profile, const Request& request) {
  // A type with an empty name must stop here; slot 0 would otherwise carry it on to the default
  // printer.
  if (request.Doc.String().empty()) return Fail(Error(kCodeUnsupportedType, request.Doc));
  if (request.Blank && request.Doc != documents::kProtocol) return Fail(Error(kCodeUnsupportedType, request.Doc));
  // Unsigned, so that negative counts fall outside as well.
  if (static_cast<std::uint64_t>(request.Copies) > static_cast<std::uint64_t>(kMaxCopies)) {
    // As unsigned, -1 becomes 2^64 - 1 and fails the same test as 21, while 0 and 20 pass. Min is
    // reported as 1 although 0 is accepted, because 0 stands for one copy.
    Error e(kCodeOutOfRange, request.Doc);
    e.Min = 1;
    e.Max = kMaxCopies;
    return Fail(e);
  }
  stations::PrintConfig config = stations::ResolvePrintConfig(profile, stationDocumentOf(request.Doc));
  // Media names belong to the configured printer.
  if (!config.DeviceMedia.empty() && !request.Printer.empty() && request.Printer != config.Printer) {
    // With printer A and medium M configured, a request for B keeps the label's paper size but
    // loses M. The comparison is exact, so a request for "a" loses it too.
    config.DeviceMedia.clear();
  }
  Plan p;
  p.DeviceMedia = config.DeviceMedia;
  p.Order = request.Order;
  p.Doc = request.Doc;
  // If neither the request nor the profile names a printer, the plan's Printer is empty.
  p.Printer = !request.Printer.empty() ? request.Printer : config.Printer;
  // From here on the count lies between 1 and 20; recordSent logs this value and not the request's
  // 0.
  p.Copies = request.Copies > 0 ? request.Copies : 1;
  p.Paper = config.Paper;
  p.Scale = config.Scale;
  p.Orientation = config.Orientation;
  p.Blank = request.Blank;
  return p;
}

// Inverts stationDocumentOf by searching the document table, so a new case there is found here
// without a second list to maintain. The canonical test matters because several types can map to
// one slot.
documents::Type DocumentTypeOf(stations::Document slot) {
  for (documents::Type t : documents::Table()) {
    // Types without a slot map to 0 as well, so slot 0 is ruled out; it would otherwise match one
    // of them.
    if (t.Canonical() && stationDocumentOf(t) == slot && slot != stations::Document{0}) return t;
  }
  return documents::Type();
}

// Without a print request the document is returned, whatever the method. Safe counts only once
// paper is asked for: clients may repeat or prefetch a GET, and each time would cost a sheet.
Result<Delivery> DecideDelivery(const Intent& intent) {
  if (!intent.PrintRequested) return Delivery::kReturn;
  if (intent.Safe) return Fail(Error(kCodeMethodNotAllowed));
  return Delivery::kPrint;
}

// The deadline is looked for first because an error can carry both: a joined error with a paper
// fault and a deadline counts as an unreachable agent. An error of neither kind becomes
// print.failed.
std::string deviceCode(const veltrano::Error& err) {
  if (errors::Is(err, ErrPrinterDeadline)) return std::string(kCodeAgentUnreachable);
  if (const Error* e = errors::As<Error>(err)) return e->Code;
  return std::string(kCodeFailed);
}

void Request::JsonFields(json::Fields<Request>& f) {
  f.Field("ExistingLabelOnly", &Request::ExistingLabelOnly);
  f.Field("ShippingService", &Request::ShippingService);
  f.Field("Order", &Request::Order);
  f.Field("Doc", &Request::Doc);
  // Not bound to the Station member, so a decoded request has a zero station. The receiver must
  // set it, as Service::prepare refuses a request without one.
  f.Computed("Station", [](const Request&) { return noStation{}; });
  f.Field("Printer", &Request::Printer);
  f.Field("Copies", &Request::Copies);
  f.Field("ItemIndex", &Request::ItemIndex);
  f.Field("Charges", &Request::Charges);
  // A zero date or shelf life is left out entirely, whereas an unset ItemIndex or Charges is
  // written as null.
  f.Field("LabelProducedAt", &Request::LabelProducedAt, json::kOmitZero);
  f.Field("LabelShelfLife", &Request::LabelShelfLife, json::kOmitZero);
  f.Field("Blank", &Request::Blank);
  f.Field("FiledOnly", &Request::FiledOnly, json::kOmitEmpty);
}

void Plan::JsonFields(json::Fields<Plan>& f) {
  f.Field("DeviceMedia", &Plan::DeviceMedia);
  f.Field("Order", &Plan::Order);
  f.Field("Doc", &Plan::Doc);
  f.Field("Printer", &Plan::Printer);
  f.Field("Copies", &Plan::Copies);
  f.Field("Paper", &Plan::Paper);
  f.Field("Scale", &Plan::Scale);
  f.Field("Orientation", &Plan::Orientation);
  f.Field("Blank", &Plan::Blank);
}

void to_json(json::Writer& w, const Document& d) {
  w.BeginObject();
  w.Key("Name");
  w.String(d.Name);
  w.Key("Format");
  w.String(d.Format);
  w.Key("Bytes");
  // Tested on the contents, so a reader cannot tell a document without bytes from one whose bytes
  // are empty.
  if (d.Bytes.empty()) {
    w.Null();
  } else {
    w.Bytes(d.Bytes);
  }
  w.EndObject();
}

veltrano::Error from_json(const json::Value& j, Document& d, json::Decoder& dec) {
  // The members are read through a record of the same names, so that name matching and strictness
  // stay the decoder's; the bytes move into the document without a copy.
  documentFields r{std::move(d.Name), std::move(d.Format), std::move(d.Bytes)};
  // The record starts with the document's present values, so a member that the decoder leaves
  // alone keeps its value.
  veltrano::Error err = dec.Decode(j, r);
  // Moved back before the error is returned: the members were given up to the record above, and a
  // failed decode would otherwise leave the document without them.
  d.Name = std::move(r.Name);
  d.Format = std::move(r.Format);
  d.Bytes = std::move(r.Bytes);
  return err;
}

void Dispatch::JsonFields(json::Fields<Dispatch>& f) {
  f.Field("Printed", &Dispatch::Printed);
  f.Field("Pending", &Dispatch::Pending);
  f.Field("Deduplicated", &Dispatch::Deduplicated);
}

void PrinterMedia::JsonFields(json::Fields<PrinterMedia>& f) {
  f.Field("Name", &PrinterMedia::Name);
  f.Field("WidthMM", &PrinterMedia::WidthMM);
  f.Field("HeightMM", &PrinterMedia::HeightMM);
}

void PrinterCapabilities::JsonFields(json::Fields<PrinterCapabilities>& f) {
  f.Field("Media", &PrinterCapabilities::Media);
  f.Field("DefaultMedia", &PrinterCapabilities::DefaultMedia);
  f.Field("ReadyMedia", &PrinterCapabilities::ReadyMedia);
  f.Field("Scaling", &PrinterCapabilities::Scaling);
}

void PrinterInfo::JsonFields(json::Fields<PrinterInfo>& f) {
  f.Field("Capabilities", &PrinterInfo::Capabilities);
  f.Field("Name", &PrinterInfo::Name);
  f.Field("Default", &PrinterInfo::Default);
  f.Field("Model", &PrinterInfo::Model);
  f.Field("Media", &PrinterInfo::Media);
}

void Inventory::JsonFields(json::Fields<Inventory>& f) {
  f.Field("Configured", &Inventory::Configured);
  f.Field("Reachable", &Inventory::Reachable);
  f.Field("Simulated", &Inventory::Simulated);
  f.Field("Partial", &Inventory::Partial);
  f.Field("Problem", &Inventory::Problem);
  f.Field("Printers", &Inventory::Printers);
}

void PaperMismatch::JsonFields(json::Fields<PaperMismatch>& f) {
  f.Field("Printer", &PaperMismatch::Printer);
  f.Field("Media", &PaperMismatch::Media);
  f.Field("ExpectedWidthMM", &PaperMismatch::ExpectedWidthMM);
  f.Field("ExpectedHeightMM", &PaperMismatch::ExpectedHeightMM);
  f.Field("ActualWidthMM", &PaperMismatch::ActualWidthMM);
  f.Field("ActualHeightMM", &PaperMismatch::ActualHeightMM);
}

void MediaSelection::JsonFields(json::Fields<MediaSelection>& f) {
  f.Field("Printer", &MediaSelection::Printer);
  f.Field("Media", &MediaSelection::Media);
}

void PreparedDocument::JsonFields(json::Fields<PreparedDocument>& f) {
  f.Field("Request", &PreparedDocument::Request);
  f.Field("Plan", &PreparedDocument::Plan);
  f.Field("Document", &PreparedDocument::Document);
  f.Field("Simulated", &PreparedDocument::Simulated);
}

void BatchDocument::JsonFields(json::Fields<BatchDocument>& f) {
  f.Field("Doc", &BatchDocument::Doc);
  f.Field("Copies", &BatchDocument::Copies);
}

void BatchRequest::JsonFields(json::Fields<BatchRequest>& f) {
  f.Field("ShippingService", &BatchRequest::ShippingService);
  f.Field("ExistingLabelOnly", &BatchRequest::ExistingLabelOnly);
  f.Field("Orders", &BatchRequest::Orders);
  f.Field("Channel", &BatchRequest::Channel);
  f.Field("Documents", &BatchRequest::Documents);
  // As in Request, the station is written as an empty object and is not read back.
  f.Computed("Station", [](const BatchRequest&) { return noStation{}; });
  f.Field("RunID", &BatchRequest::RunID);
}

}  // namespace veltrano::printing
