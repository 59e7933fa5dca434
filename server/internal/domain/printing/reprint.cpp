/*
 * Produces a logged label, barcode or QR code again from what the print log kept about it. Reprint
 * and ReprintAt both end in reprint, which reads the record, settles the station and the printer,
 * and rebuilds a Request. That request then goes through Do like a first print, so planning,
 * lease, dating and logging all apply to it again.
 */
#include "server/internal/domain/printing/service.h"

namespace veltrano::printing {

bool Reprintable(documents::Type t) {
  return t == documents::kLabel || t == documents::kBarcode || t == documents::kQR;
}

// The shelf life is not copied, because withLabelDateAt sets it for labels. LabelDate is zero for
// barcodes and QR codes, so only a label carries a date over.
Request reprintRequest(const Record& record, const stations::StationID& station, const std::string& printer) {
  Request r;
  r.Order = record.Order;
  r.Doc = record.Doc;
  r.Copies = record.Copies;
  r.ItemIndex = record.ItemIndex;
  r.Charges = record.Charges;
  r.Station = station;
  r.Printer = printer;
  // Label dating then keeps the date and shelf life of the order's first label.
  r.LabelProducedAt = record.LabelDate();
  return r;
}

Result<LogPage> Service::History(const Context& ctx, const tenant::ID& pharmacy, const LogQuery& query) const {
  return log_->List(ctx, pharmacy, query);
}

Result<Outcome> Service::Reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                 const Intent& intent) const {
  return reprint(ctx, pharmacy, id, stations::StationID(), intent);
}

Result<Outcome> Service::ReprintAt(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                   const stations::StationID& station, const Intent& intent) const {
  // Refused here because reprint would take a zero station as the record's own.
  if (station.IsZero()) return Fail(Error(kCodeStationUnknown));
  return reprint(ctx, pharmacy, id, station, intent);
}

// A zero station prints at the record's own station.
Result<Outcome> Service::reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& id,
                                 const stations::StationID& station, const Intent& intent) const {
  // Do would refuse this too, but only after the log had been read.
  if (intent.PrintRequested && intent.Safe) return Fail(Error(kCodeMethodNotAllowed));
  auto record = log_->Get(ctx, pharmacy, id);
  if (!record) return Fail(record.error());
  if (!Reprintable(record->Doc)) return Fail(Error(kCodeUnsupportedType, record->Doc));
  stations::StationID at = station;
  if (at.IsZero()) {
    auto parsed = stations::ParseStationID(record->Station);
    if (!parsed) return Fail(Error(kCodeStationUnknown, record->Doc));
    at = *parsed;
  }
  std::string printer = intent.ReprintPrinter;
  // The recorded printer belongs to the recorded station. At another station the name stays empty
  // unless the intent gives one, and PlanJob then takes that station's configured printer.
  if (printer.empty() && station.IsZero()) printer = record->Printer;
  return Do(ctx, pharmacy, reprintRequest(*record, at, printer), intent);
}

}  // namespace veltrano::printing
