// The stored form of print log entries and their IDs.
#include "base/json/record.h"
#include "base/strconv.h"
#include "server/internal/repository/printing/log.h"

namespace veltrano::repository::printing {
namespace {

// The entry document, member by member in its stored order.
struct entryDoc {
  std::string id;
  time::Time ts;
  std::string orderNumber;
  std::string doctype;
  std::string printer;
  std::string agentLabel;
  std::string agentUrl;
  std::string stationId;
  std::int64_t copies = 0;
  std::optional<std::int64_t> itemIndex;
  std::optional<Charges> charges;
  time::Time labelProducedAt;
  bool ok = false;
  std::string error;

  static void JsonFields(json::Fields<entryDoc>& f) {
    f.Field("id", &entryDoc::id);
    f.Field("ts", &entryDoc::ts);
    f.Field("orderNumber", &entryDoc::orderNumber);
    f.Field("doctype", &entryDoc::doctype);
    f.Field("printer", &entryDoc::printer);
    f.Field("agentLabel", &entryDoc::agentLabel);
    f.Field("agentUrl", &entryDoc::agentUrl);
    f.Field("stationId", &entryDoc::stationId);
    f.Field("copies", &entryDoc::copies);
    f.Field("itemIndex", &entryDoc::itemIndex);
    f.Field("charges", &entryDoc::charges);
    // A zero date leaves this member out, and decodeEntry then gives back a zero time. An absent
    // item index or charges map is written as null instead.
    f.Field("labelProducedAt", &entryDoc::labelProducedAt, json::kOmitZero);
    f.Field("ok", &entryDoc::ok);
    f.Field("error", &entryDoc::error);
  }
};

}  // namespace

// Turns "pl-17" into 17. The collection's counter document has no such prefix, so callers also use
// the nullopt to tell it from an entry.
std::optional<std::int64_t> parseEntryID(std::string_view id) {
  if (!id.starts_with(kEntryPrefix)) return std::nullopt;
  auto n = strconv::ParseInt(id.substr(kEntryPrefix.size()), 10, 64);
  // "pl--1" gets past the prefix as -1 and is refused here, as is "pl-0". Entry numbers therefore
  // start at 1, which leaves 0 free to mean "no entry yet".
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

std::string entryID(std::int64_t n) { return std::string(kEntryPrefix) + std::to_string(n); }

// Copies each field except LabelShelfLife, which goes only into the order's label-date row in the
// journal.
Result<std::string> encodeEntry(const Entry& e) {
  entryDoc d;
  d.id = e.ID;
  // Converting to UTC gives the same stored text for the same instant, whatever offset the caller
  // used.
  d.ts = e.At.UTC();
  d.orderNumber = e.OrderNumber;
  d.doctype = e.DocType;
  d.printer = e.Printer;
  d.agentLabel = e.AgentLabel;
  d.agentUrl = e.AgentURL;
  d.stationId = e.StationID;
  d.copies = e.Copies;
  d.itemIndex = e.ItemIndex;
  d.charges = e.Charges;
  // Unlike the entry time, this one keeps its offset, so 10:00+02:00 is stored as written.
  d.labelProducedAt = e.LabelProducedAt;
  d.ok = e.OK;
  d.error = e.Error;
  return json::Marshal(d);
}

// Reverses encodeEntry. LabelShelfLife stays zero in the result, because the payload does not hold
// it.
Result<Entry> decodeEntry(std::string_view id, std::string_view payload) {
  entryDoc d;
  if (Error err = json::Unmarshal(payload, d)) return Fail(errors::Errorf("printing: decode %q: %w", id, err));
  Entry e;
  // The document ID is the entry's; the stored "id" member is not consulted.
  e.ID = std::string(id);
  e.At = d.ts.UTC();
  e.OrderNumber = std::move(d.orderNumber);
  e.DocType = std::move(d.doctype);
  e.Printer = std::move(d.printer);
  e.AgentLabel = std::move(d.agentLabel);
  e.AgentURL = std::move(d.agentUrl);
  e.StationID = std::move(d.stationId);
  e.Copies = d.copies;
  e.ItemIndex = d.itemIndex;
  e.Charges = std::move(d.charges);
  e.LabelProducedAt = d.labelProducedAt;
  e.OK = d.ok;
  e.Error = std::move(d.error);
  return e;
}

}  // namespace veltrano::repository::printing
