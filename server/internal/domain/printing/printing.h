// The print vocabulary: what a caller asks for, how a request becomes a job for a workstation's printers,
// what a device receives and reports, and the one fault type of printing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::printing {

inline constexpr std::string_view kCodeMethodNotAllowed = "request.method_not_allowed";
inline constexpr std::string_view kCodeStationUnknown = "print.station_unknown";
inline constexpr std::string_view kCodeUnsupportedType = "document.unsupported_type";
inline constexpr std::string_view kCodeOutOfRange = "validation.out_of_range";
inline constexpr std::string_view kCodeRequired = "validation.required";
inline constexpr std::string_view kCodeRunTooLarge = "batch.run_too_large";
inline constexpr std::string_view kCodeLocked = "resource.locked";
inline constexpr std::string_view kCodeAgentNotConfigured = "print.agent_not_configured";
inline constexpr std::string_view kCodeAgentUnreachable = "print.agent_unreachable";
inline constexpr std::string_view kCodeFailed = "print.failed";
inline constexpr std::string_view kCodePending = "print.pending";

inline constexpr std::int64_t kMaxCopies = 20;

// How a document leaves the service.
enum class Delivery : std::uint8_t { kNone = 0, kReturn = 1, kPrint = 2 };

// How the HTTP request that carries a print request was made.
struct Intent {
  std::string ReprintPrinter;
  bool Safe = false;  // GET or HEAD
  bool PrintRequested = false;
};

// One document to produce.
struct Request {
  bool ExistingLabelOnly = false;
  shipping::ServiceLevel ShippingService = shipping::ServiceLevel::kFromOrder;
  std::string Order;
  documents::Type Doc;
  stations::StationID Station;  // never travels as JSON: the receiver knows its caller
  std::string Printer;
  std::int64_t Copies = 0;  // 0: one copy
  std::optional<std::int64_t> ItemIndex;
  std::optional<std::map<std::string, std::string>> Charges;
  time::Time LabelProducedAt;
  shelflife::Period LabelShelfLife;
  bool Blank = false;
  bool FiledOnly = false;

  static void JsonFields(json::Fields<Request>& f);
};

// The job planned for one request at one station.
struct Plan {
  std::string DeviceMedia;
  std::string Order;
  documents::Type Doc;
  std::string Printer;
  std::int64_t Copies = 0;
  stations::PaperSize Paper = stations::PaperSize::kDefault;
  stations::PrintScale Scale = stations::PrintScale::kPrinterDefault;
  stations::PrintOrientation Orientation = stations::PrintOrientation::kAuto;
  bool Blank = false;

  friend bool operator==(const Plan&, const Plan&) = default;
  static void JsonFields(json::Fields<Plan>& f);
};

// A rendered document.
struct Document {
  std::string Name;
  std::string Format;  // media type
  std::vector<std::uint8_t> Bytes;

  friend bool operator==(const Document&, const Document&) = default;
};
// {"Name", "Format", "Bytes"}: the bytes in Base64, null when there are none.
void to_json(json::Writer& w, const Document& d);
veltrano::Error from_json(const json::Value& j, Document& d, json::Decoder& dec);

// What a printer device receives.
struct DeviceJob {
  std::string DeviceMedia;
  tenant::ID Tenant;
  std::string Printer;
  std::int64_t Copies = 0;
  printing::Document Document;
  stations::PaperSize Paper = stations::PaperSize::kDefault;
  stations::PrintScale Scale = stations::PrintScale::kPrinterDefault;
  stations::PrintOrientation Orientation = stations::PrintOrientation::kAuto;
};

// A device's report on a job; devices that only send report the zero value.
struct Dispatch {
  bool Printed = false;
  bool Pending = false;
  bool Deduplicated = false;

  friend bool operator==(const Dispatch&, const Dispatch&) = default;
  static void JsonFields(json::Fields<Dispatch>& f);
};

struct Outcome {
  printing::Delivery Delivery = Delivery::kNone;
  printing::Plan Plan;
  printing::Document Document;  // also filled when printed
  bool Printed = false;
  bool Pending = false;
  bool Deduplicated = false;
  bool Simulated = false;  // rehearsal mode: nothing was sent
};

// A medium a printer was asked for and does not offer.
struct MediaSelection {
  std::string Printer;
  std::string Media;

  friend bool operator==(const MediaSelection&, const MediaSelection&) = default;
  static void JsonFields(json::Fields<MediaSelection>& f);
};

// A medium that differs from the paper the job needs.
struct PaperMismatch {
  std::string Printer;
  std::string Media;
  double ExpectedWidthMM = 0;
  double ExpectedHeightMM = 0;
  double ActualWidthMM = 0;
  double ActualHeightMM = 0;

  friend bool operator==(const PaperMismatch&, const PaperMismatch&) = default;
  static void JsonFields(json::Fields<PaperMismatch>& f);
};

class Error final : public ErrorNode {
 public:
  std::string Code;
  std::optional<printing::PaperMismatch> PaperMismatch;
  std::optional<printing::MediaSelection> MediaSelection;
  documents::Type Doc;
  std::int64_t Min = 0;
  std::int64_t Max = 0;  // 0: no bounds
  std::string Reason;

  explicit Error(std::string_view code, documents::Type doc = {}) : Code(code), Doc(doc) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*printing.Error"; }

  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

// A device client returns it, wrapped with detail, when a printer gives no answer in time.
inline const veltrano::Error ErrPrinterDeadline =
    errors::New("printing: the printer did not answer inside the deadline");
// An order source returns it, possibly wrapped, for an order number the shop does not know.
inline const veltrano::Error ErrUnknownOrder = errors::New("printing: the shop does not know this order");

// The job for one request at a station with the given profile. Pure; reports the first fault only.
Result<Plan> PlanJob(const stations::PrintProfile& profile, const Request& request);

// The document type a station slot serves; 0 when the slot has none.
documents::Type DocumentTypeOf(stations::Document slot);

Result<Delivery> DecideDelivery(const Intent& intent);

// The fault code of a device failure.
std::string deviceCode(const veltrano::Error& err);

class Service;

// A print lease held for an order during a batch run.
struct hold {
  stations::Lease lease;
  bool taken = false;

  // Whether the held lease may still be used; renews it at the service's time. The renewal's own
  // error is not reported.
  bool usable(const Context& ctx, const tenant::ID& pharmacy, const Service& service) const;
};

}  // namespace veltrano::printing
