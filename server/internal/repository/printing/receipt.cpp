// The stored form of print receipts and their rules.
#include "server/internal/repository/printing/receipt.h"

#include "base/json/record.h"
#include "base/text.h"

namespace veltrano::repository::printing {
namespace {

// Converts receipts and completions to JSON and back, and holds the rules that a completion and a
// stored row must meet. Private record types name the JSON members; toRec copies the public
// structs into them and fromRec moves the parts out again. Encoding marshals a record and then
// checks its size, while decoding fills a record and moves its contents into the public struct.
// decodePrintReceipt then checks key, completion, time and log entry, in an order that decides
// which error the caller sees.
constexpr std::size_t kDigestLength = 64;
constexpr std::string_view kRowKind = "print-outcome";

Error invalid(std::string_view why) { return errors::Errorf("%w: %s", kErrInvalidReceipt, why); }

// A member of a base of T, as a member of T.
template <class T, class M, class B>
void field(json::Fields<T>& f, std::string name, M B::*member, unsigned flags = 0) {
  // For an inherited field, &T::Name has the type of a pointer into the base that declares it, so
  // it is cast to a pointer into the record itself.
  f.Field(std::move(name), static_cast<M T::*>(member), flags);
}

// The attempt under its own field names. Entries add "ID" and "At" in front.
template <class T>
void attemptFields(json::Fields<T>& f) {
  // These names are part of the stored form. Renaming one would make strict decoding refuse rows
  // already in the journal.
  field(f, "OrderNumber", &T::OrderNumber);
  field(f, "DocType", &T::DocType);
  field(f, "Printer", &T::Printer);
  field(f, "AgentLabel", &T::AgentLabel);
  field(f, "AgentURL", &T::AgentURL);
  field(f, "StationID", &T::StationID);
  field(f, "Copies", &T::Copies);
  field(f, "ItemIndex", &T::ItemIndex);
  field(f, "Charges", &T::Charges);
  field(f, "LabelProducedAt", &T::LabelProducedAt);
  // Left out at zero, unlike LabelProducedAt, which is written even as year 1.
  field(f, "LabelShelfLife", &T::LabelShelfLife, json::kOmitZero);
  field(f, "OK", &T::OK);
  field(f, "Error", &T::Error);
}

// Adds no data to Attempt, so attemptRec{a} copies a whole attempt in and a cast to Attempt&&
// moves it out, with no field list to keep in step.
struct attemptRec : Attempt {
  static void JsonFields(json::Fields<attemptRec>& f) { attemptFields(f); }
};
struct entryRec : Entry {
  static void JsonFields(json::Fields<entryRec>& f) {
    field(f, "ID", &entryRec::ID);
    field(f, "At", &entryRec::At);
    attemptFields(f);
  }
};
struct keyRec : PrintAttemptKey {
  static void JsonFields(json::Fields<keyRec>& f) {
    field(f, "id", &keyRec::ID);
    field(f, "deviceId", &keyRec::DeviceID);
    field(f, "workstation", &keyRec::Workstation, json::kOmitEmpty);
    field(f, "userId", &keyRec::UserID);
    field(f, "generation", &keyRec::Generation);
  }
};
struct completionRec {
  std::string requestDigest;
  std::string documentDigest;
  std::string state;
  attemptRec attempt;
  static void JsonFields(json::Fields<completionRec>& f) {
    f.Field("requestDigest", &completionRec::requestDigest);
    f.Field("documentDigest", &completionRec::documentDigest);
    f.Field("state", &completionRec::state);
    f.Field("attempt", &completionRec::attempt);
  }
};
struct receiptRec {
  keyRec key;
  completionRec completion;
  std::optional<entryRec> entry;
  time::Time at;
  static void JsonFields(json::Fields<receiptRec>& f) {
    f.Field("key", &receiptRec::key);
    f.Field("completion", &receiptRec::completion);
    f.Field("entry", &receiptRec::entry, json::kOmitEmpty);
    f.Field("at", &receiptRec::at);
  }
};
struct rowRec {
  std::string kind;
  // Starts at 0, which decodePrintReceipt refuses, so a version must be read from the row to pass.
  std::int64_t version = 0;
  receiptRec receipt;
  static void JsonFields(json::Fields<rowRec>& f) {
    f.Field("kind", &rowRec::kind);
    f.Field("version", &rowRec::version);
    f.Field("receipt", &rowRec::receipt);
  }
};

completionRec toRec(const PrintCompletion& c) {
  return completionRec{c.RequestDigest, c.DocumentDigest, c.State, attemptRec{c.Attempt}};
}
PrintCompletion fromRec(completionRec r) {
  return PrintCompletion{std::move(r.requestDigest), std::move(r.documentDigest), std::move(r.state),
                         static_cast<Attempt&&>(r.attempt)};
}

// Exactly 1048576 bytes still pass. The completion and the row are measured separately, and a
// logged row carries the attempt twice: a completion of 600000 bytes, nearly all of it attempt, is
// accepted alone but fails as a row of about 1200000.
Result<std::string> capped(Result<std::string> json) {
  if (!json) return Fail(errors::Errorf("%w: %w", kErrInvalidReceipt, json.error()));
  if (json->size() > kMaxReceiptBytes) return Fail(invalid("larger than 1 MiB"));
  return json;
}

// Also accepts an Entry, whose ID and At are then dropped, so an entry and a completion can be
// compared by their attempt alone.
Result<std::string> attemptJSON(const Attempt& a) { return json::Marshal(attemptRec{a}); }

receiptRec toRec(const PrintReceipt& r) {
  receiptRec rec;
  rec.key = keyRec{r.Key};
  rec.completion = toRec(r.Completion);
  if (r.Entry) rec.entry = entryRec{*r.Entry};
  rec.at = r.At;
  return rec;
}

}  // namespace

// Tests just the two exceptions, so an unknown state would count as logged; run validate first.
bool PrintCompletion::logsAttempt() const { return State != kStateDeduplicated && State != kStateSimulated; }

Error PrintCompletion::validate(const PrintAttemptKey& key) const {
  if (!isLowerHex(RequestDigest, kDigestLength) || !isLowerHex(DocumentDigest, kDigestLength)) {
    return invalid("digest");
  }
  if (State != kStatePending && State != kStatePrinted && State != kStateFailed && State != kStateUncertain &&
      State != kStateDeduplicated && State != kStateSimulated) {
    return invalid("state");
  }
  // The member named Attempt hides the type inside this struct, hence the qualified name.
  const printing::Attempt& a = Attempt;
  // Holds both ways: "printed" needs OK true, and the other five states, "pending" included, need
  // it false.
  if (a.OK != (State == kStatePrinted)) return invalid("ok does not match the state");
  if (text::TrimSpace(a.DocType).empty()) return invalid("document type");
  // The workstation names the station when there is one, otherwise the device does: device "dev-1"
  // with workstation "ws-1" needs "ws-1".
  if (a.StationID != (key.Workstation.empty() ? key.DeviceID : key.Workstation)) return invalid("station");
  if (a.Copies < 0 || (a.ItemIndex && *a.ItemIndex < 0)) return invalid("copies or item index");
  for (const std::string* s : {&a.OrderNumber, &a.DocType, &a.Printer, &a.AgentLabel, &a.AgentURL, &a.StationID}) {
    if (!cleanText(*s)) return invalid("control character");
  }
  if (!cleanText(a.Error, "\t\n\r")) return invalid("control character in the error");
  if (a.Charges) {
    for (const auto& [k, v] : *a.Charges) {
      if (!cleanText(k) || !cleanText(v)) return invalid("control character in the charges");
    }
  }
  return Error();
}

void to_json(json::Writer& w, const PrintReceipt& r) { json::Encode(w, toRec(r)); }

Error from_json(const json::Value& j, PrintReceipt& r, json::Decoder& d) {
  // Decoding works on a copy, so r stays unchanged when it fails. The completion rules are not
  // applied here.
  receiptRec rec = toRec(r);
  if (Error err = d.Decode(j, rec)) return err;
  r.Key = static_cast<PrintAttemptKey&&>(rec.key);
  r.Completion = fromRec(std::move(rec.completion));
  r.Entry.reset();
  if (rec.entry) r.Entry = static_cast<Entry&&>(*rec.entry);
  r.At = rec.at;
  return Error();
}

Result<std::string> encodeCompletion(const PrintCompletion& c) { return capped(json::Marshal(toRec(c))); }

Result<PrintCompletion> decodeCompletion(std::string_view text) {
  completionRec r;
  // Checks form and size only; the caller runs validate where the rules matter.
  if (Error err = json::Unmarshal(text, r, json::DecodeOptions::Strict(kMaxReceiptBytes))) {
    return Fail(errors::Errorf("%w: %w", kErrInvalidReceipt, err));
  }
  return fromRec(std::move(r));
}

Result<std::string> encodePrintReceiptRow(const PrintReceipt& r) {
  rowRec row;
  row.kind = std::string(kRowKind);
  row.version = 1;
  row.receipt = toRec(r);
  return capped(json::Marshal(row));
}

Result<PrintReceipt> decodePrintReceipt(std::string_view payload, const PrintAttemptKey& expected) {
  if (payload.size() > kMaxReceiptBytes) return Fail(invalid("larger than 1 MiB"));
  rowRec row;
  if (Error err = json::Unmarshal(payload, row, json::DecodeOptions::Strict(kMaxReceiptBytes))) {
    return Fail(errors::Errorf("%w: %w", kErrInvalidReceipt, err));
  }
  if (row.kind != kRowKind || row.version != 1) return Fail(invalid("kind or version"));
  PrintReceipt r;
  r.Key = static_cast<PrintAttemptKey&&>(row.receipt.key);
  r.Completion = fromRec(std::move(row.receipt.completion));
  r.At = row.receipt.at;
  if (Error err = r.Key.Validate()) return Fail(err);
  // The ID is part of the journal reference, so a different one means a damaged row, not a
  // competing key.
  if (r.Key.ID != expected.ID) return Fail(invalid("stored under another id"));
  // Checked against the row's own key, not the expected one. A sound row of "dev-1" read for
  // "dev-2" therefore gets past the station rule and is reported below as a conflict.
  if (Error err = r.Completion.validate(r.Key)) return Fail(err);
  if (r.At.IsZero()) return Fail(invalid("zero time"));
  if (!(r.Key == expected)) return Fail(kErrReceiptConflict);
  // Fails in both directions: an entry on a "simulated" receipt, or none on a "failed" one.
  if (row.receipt.entry.has_value() != r.Completion.logsAttempt()) return Fail(invalid("entry against the state"));
  if (row.receipt.entry) {
    const Entry& e = *row.receipt.entry;
    if (!parseEntryID(e.ID)) return Fail(invalid("entry id"));
    if (!e.At.Equal(r.At)) return Fail(invalid("entry time"));
    auto stored = attemptJSON(e);
    auto reported = attemptJSON(r.Completion.Attempt);
    if (!stored || !reported || *stored != *reported) return Fail(invalid("entry differs from the completion"));
    // Moved last, because e refers to this same entry.
    r.Entry = static_cast<Entry&&>(*row.receipt.entry);
  }
  return r;
}

}  // namespace veltrano::repository::printing
