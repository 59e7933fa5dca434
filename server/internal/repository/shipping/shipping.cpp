/*
 * Stores shipping labels, label recovery entries and the operator table as JSON documents of a
 * tenant. Labels and recovery entries are one document per order, keyed by the order, while the
 * operator table is a single document. Each public operation validates its arguments first,
 * converts between domain values and JSON records, and goes through the store's document
 * interface. Concurrent writers are told apart by the document version: a write names the version
 * it expects, and the repositories turn a mismatch into a domain answer, a plain false, or another
 * attempt.
 */
#include "server/internal/repository/shipping/shipping.h"

#include <algorithm>
#include <utility>

#include "base/json/record.h"
#include "base/panic.h"

namespace veltrano::repository::shipping {
namespace {

// Documents asked for per page; 450 labels take three reads of 200, 200 and 50.
constexpr int kPage = 200;
// Upper limit on attempts in OperatorRecords::Update, the first one included.
constexpr int kUpdateRounds = 10;
constexpr std::string_view kOperatorsID = "operators";

// JSON form of a label. The order key is the document's ID and the revision is its version, so
// neither is in the payload. encodeLabel fills this struct by position, so a field added or moved
// here has to be added or moved there as well.
struct labelRecord {
  std::string tracking;
  std::string carrier;
  std::string level;
  std::string url;
  std::vector<std::uint8_t> pdf;
  std::string filename;
  std::string contentType;
  time::Time createdAt;
  bool simulated = false;
  bool unconfirmed = false;
  static void JsonFields(json::Fields<labelRecord>& f) {
    f.Field("tracking", &labelRecord::tracking);
    f.Field("carrier", &labelRecord::carrier);
    f.Field("level", &labelRecord::level);
    f.Field("url", &labelRecord::url, json::kOmitEmpty);
    // Left out when empty, so a label without its document takes up no payload space and reads
    // back with an empty PDF.
    f.Field("pdf", &labelRecord::pdf, json::kOmitEmpty);
    f.Field("filename", &labelRecord::filename, json::kOmitEmpty);
    f.Field("contentType", &labelRecord::contentType, json::kOmitEmpty);
    f.Field("createdAt", &labelRecord::createdAt);
    f.Field("simulated", &labelRecord::simulated, json::kOmitEmpty);
    f.Field("unconfirmed", &labelRecord::unconfirmed, json::kOmitEmpty);
  }
};

struct operatorRow {
  std::string name;
  std::int64_t shipments = 0;
  time::Time lastAt;
  static void JsonFields(json::Fields<operatorRow>& f) {
    f.Field("name", &operatorRow::name);
    f.Field("shipments", &operatorRow::shipments);
    f.Field("lastAt", &operatorRow::lastAt);
  }
};

struct operatorsRecord {
  std::vector<operatorRow> operators;
  static void JsonFields(json::Fields<operatorsRecord>& f) { f.Field("operators", &operatorsRecord::operators); }
};

// Wraps a lower-level failure as internal.error with the order it concerns; order is empty when
// the failure belongs to no single label.
Error internal(std::string order, Error cause) {
  return domain::Error("internal.error", std::move(order), std::move(cause)).ToError();
}
Error malformed() { return domain::Error("validation.malformed").ToError(); }

// The tenant, then (when the operation has one) the order key.
Error check(const tenant::ID& tenant, const std::string* order = nullptr) {
  if (Error err = tenant.Validate()) return internal("", err);
  if (order && order->empty()) return malformed();
  return Error();
}

// The words are stored data: changing one makes existing documents read as kUnknown unless
// parseCarrier still accepts the old word.
std::string carrierWord(domain::Carrier c) {
  switch (c) {
    case domain::Carrier::kDHL: return "dhl";
    case domain::Carrier::kDHLExpress: return "dhl_express";
    case domain::Carrier::kOther: return "sonstige";
    default: return "unbekannt";
  }
}
// Inverse of carrierWord. A word it does not know is no error but becomes kUnknown, so one odd
// carrier does not make a whole listing fail.
domain::Carrier parseCarrier(std::string_view w) {
  if (w == "dhl") return domain::Carrier::kDHL;
  if (w == "dhl_express") return domain::Carrier::kDHLExpress;
  if (w == "sonstige") return domain::Carrier::kOther;
  return domain::Carrier::kUnknown;
}
// Must stay in step with parseLevel, as stored labels hold these words.
std::string levelWord(domain::ServiceLevel l) {
  switch (l) {
    case domain::ServiceLevel::kStandard: return "standard";
    case domain::ServiceLevel::kExpress: return "express";
    default: return "from_order";
  }
}
// Anything but the two explicit levels, an empty word included, falls back to kFromOrder.
domain::ServiceLevel parseLevel(std::string_view w) {
  if (w == "standard") return domain::ServiceLevel::kStandard;
  if (w == "express") return domain::ServiceLevel::kExpress;
  return domain::ServiceLevel::kFromOrder;
}

// Revision is not written, since the store assigns the version itself.
Result<std::string> encodeLabel(const domain::Label& l) {
  labelRecord r{l.Tracking,
                carrierWord(l.Carrier),
                levelWord(l.Level),
                l.URL,
                std::vector<std::uint8_t>(l.PDF.begin(), l.PDF.end()),
                l.Filename,
                l.ContentType,
                l.CreatedAt,
                l.Simulated,
                l.Unconfirmed};
  auto text = json::Marshal(r);
  if (!text) return Fail(internal(l.Order, text.error()));
  return text;
}

// Takes the order from the document ID and leaves Revision unset, because the payload does not
// hold it; labelsOf fills it in. A payload that cannot be parsed becomes internal.error naming the
// order.
Result<domain::Label> decodeLabel(const std::string& id, std::string_view payload) {
  labelRecord r;
  if (Error err = json::Unmarshal(payload, r)) return Fail(internal(id, err));
  domain::Label l;
  l.Order = id;
  l.Tracking = std::move(r.tracking);
  l.Carrier = parseCarrier(r.carrier);
  l.Level = parseLevel(r.level);
  l.URL = std::move(r.url);
  l.PDF.assign(r.pdf.begin(), r.pdf.end());
  l.Filename = std::move(r.filename);
  l.ContentType = std::move(r.contentType);
  l.CreatedAt = r.createdAt;
  l.Simulated = r.simulated;
  l.Unconfirmed = r.unconfirmed;
  return l;
}

// Writes one document under an expected version. Callers pass -1 to write whatever is stored, 0 to
// create only, and a positive version to replace exactly that one. The store's error comes back
// unwrapped, because callers tell conflicts from real failures with errors::Is.
Result<store::Record> put(const Context& ctx, store::Documents& docs, const tenant::ID& tenant,
                          const store::Collection& c, std::string id, std::string payload, std::int64_t expected) {
  store::PutRequest req;
  req.ID = std::move(id);
  req.Payload = std::move(payload);
  req.ExpectedVersion = expected;
  return docs.Put(ctx, tenant, c, req);
}

// Every label of the collection, ordered by order key, each with its version as Revision.
Result<std::vector<domain::Label>> labelsOf(const Context& ctx, store::Store& s, const tenant::ID& tenant,
                                            const store::Collection& c) {
  std::vector<domain::Label> out;
  store::ListQuery q;
  q.Limit = kPage;
  for (;;) {
    auto page = s.Documents().List(ctx, tenant, c, q);
    if (!page) return Fail(internal("", page.error()));
    for (const auto& rec : page->Records) {
      auto label = decodeLabel(rec.ID, rec.Payload);
      // One unreadable document fails the whole listing, so callers never get a list that silently
      // lacks a label.
      if (!label) return Fail(label.error());
      // This version is what StoreIfUnchanged and DeleteIfUnchanged later compare against.
      label->Revision = rec.Version;
      out.push_back(std::move(*label));
    }
    // An empty page ends the loop even with a cursor set, which rules out running forever.
    if (page->NextCursor.empty() || page->Records.empty()) break;
    q.After = page->NextCursor;
  }
  // The store lists by creation time; callers are promised key order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
  return out;
}

// Deleting what is already gone is a success, so a repeated delete does no harm.
Error removeIfStored(const Context& ctx, store::Documents& docs, const tenant::ID& tenant, const store::Collection& c,
                     const std::string& order) {
  Error err = docs.Delete(ctx, tenant, c, order);
  if (err && !errors::Is(err, store::kErrNotFound)) return internal(order, err);
  return Error();
}

// Guards the conditional writes. Passed on to put, 0 would mean create only and -1 would overwrite
// blindly, so a label that did not come from List must be stopped here.
Error revisionRead(const std::string& order, std::int64_t revision) {
  if (revision > 0) return Error();
  return internal(order, errors::Errorf("shipping repository: revision %d was not read from storage", revision));
}

// Runs in the constructors' initializer lists, so a missing store fails at construction and not at
// the first request.
std::shared_ptr<store::Store> required(std::shared_ptr<store::Store> s) {
  if (!s) throw Panic("shipping repository: nil store");
  return s;
}

}  // namespace

Labels::Labels(std::shared_ptr<store::Store> store) : store_(required(std::move(store))) {}

std::shared_ptr<Labels> NewLabels(std::shared_ptr<store::Store> store) {
  return std::make_shared<Labels>(std::move(store));
}

// An order without a label is an empty optional, not an error. The label comes without its
// Revision, so a conditional write needs one from List.
Result<std::optional<domain::Label>> Labels::Label(const Context& ctx, const tenant::ID& tenant,
                                                   const std::string& order) {
  if (Error err = check(tenant, &order)) return Fail(err);
  auto rec = store_->Documents().Get(ctx, tenant, store::kShippingLabels, order);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::optional<domain::Label>();
    return Fail(internal(order, rec.error()));
  }
  auto label = decodeLabel(order, rec->Payload);
  if (!label) return Fail(label.error());
  return std::optional<domain::Label>(std::move(*label));
}

// Replaces whatever is stored for the order, a concurrent change included.
Error Labels::Store(const Context& ctx, const tenant::ID& tenant, const domain::Label& label) {
  if (Error err = check(tenant, &label.Order)) return err;
  auto payload = encodeLabel(label);
  if (!payload) return payload.error();
  auto saved = put(ctx, store_->Documents(), tenant, store::kShippingLabels, label.Order, std::move(*payload), -1);
  return saved ? Error() : internal(label.Order, saved.error());
}

Error Labels::Delete(const Context& ctx, const tenant::ID& tenant, const std::string& order) {
  if (Error err = check(tenant, &order)) return err;
  return removeIfStored(ctx, store_->Documents(), tenant, store::kShippingLabels, order);
}

Result<std::vector<domain::Label>> Labels::List(const Context& ctx, const tenant::ID& tenant) {
  if (Error err = check(tenant)) return Fail(err);
  return labelsOf(ctx, *store_, tenant, store::kShippingLabels);
}

// Writes only if the stored version is still the given revision. Read at version 4 and changed to
// 5 by someone else, the label stays as it is and the caller gets kErrLabelChanged.
Error Labels::StoreIfUnchanged(const Context& ctx, const tenant::ID& tenant, const domain::Label& label,
                               std::int64_t revision) {
  if (Error err = check(tenant, &label.Order)) return err;
  if (Error err = revisionRead(label.Order, revision)) return err;
  auto payload = encodeLabel(label);
  if (!payload) return payload.error();
  auto saved =
      put(ctx, store_->Documents(), tenant, store::kShippingLabels, label.Order, std::move(*payload), revision);
  if (saved) return Error();
  // A label deleted in the meantime counts as changed too; writing it would bring it back.
  if (errors::Is(saved.error(), store::kErrVersionConflict) || errors::Is(saved.error(), store::kErrNotFound)) {
    return domain::kErrLabelChanged;
  }
  return internal(label.Order, saved.error());
}

// Deletes only the version the caller has seen. A label already gone is a success, since the
// wanted state is reached, while a newer version yields kErrLabelChanged.
Error Labels::DeleteIfUnchanged(const Context& ctx, const tenant::ID& tenant, const std::string& order,
                                std::int64_t revision) {
  if (Error err = check(tenant, &order)) return err;
  if (Error err = revisionRead(order, revision)) return err;
  // Read and delete in one transaction: the store's delete takes no expected version.
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // Both the read and the delete have to use tx; through store_ they would run outside the
    // transaction and the comparison would protect nothing.
    auto rec = tx.Documents().Get(ctx, tenant, store::kShippingLabels, order);
    if (!rec) {
      if (errors::Is(rec.error(), store::kErrNotFound)) return Error();
      return internal(order, rec.error());
    }
    if (rec->Version != revision) return domain::kErrLabelChanged;
    return removeIfStored(ctx, tx.Documents(), tenant, store::kShippingLabels, order);
  });
}

Recovery::Recovery(std::shared_ptr<store::Store> store) : store_(required(std::move(store))) {}

// Reserves an order by creating an entry with just the order and the time. Of several callers, the
// one whose create succeeds gets true. The others get false, as does anyone asking while an entry
// exists, until Release removes it.
Result<bool> Recovery::Claim(const Context& ctx, const tenant::ID& tenant, const std::string& order, time::Time at) {
  if (Error err = check(tenant, &order)) return Fail(err);
  domain::Label bare;
  bare.Order = order;
  bare.CreatedAt = at;
  auto payload = encodeLabel(bare);
  if (!payload) return Fail(payload.error());
  // Expected version 0 makes the store itself decide between competing claims; a read beforehand
  // would leave a gap.
  auto saved = put(ctx, store_->Documents(), tenant, store::kShippingLabelRecovery, order, std::move(*payload), 0);
  if (saved) return true;
  if (errors::Is(saved.error(), store::kErrAlreadyExists) || errors::Is(saved.error(), store::kErrVersionConflict)) {
    return false;
  }
  return Fail(internal(order, saved.error()));
}

// Overwrites the entry without a version check, so the full label takes the place of the bare
// claim made earlier.
Error Recovery::Retain(const Context& ctx, const tenant::ID& tenant, const domain::Label& label) {
  if (Error err = check(tenant, &label.Order)) return err;
  auto payload = encodeLabel(label);
  if (!payload) return payload.error();
  auto saved =
      put(ctx, store_->Documents(), tenant, store::kShippingLabelRecovery, label.Order, std::move(*payload), -1);
  return saved ? Error() : internal(label.Order, saved.error());
}

// Lists bare claims and retained labels together; a claim is recognisable by its empty tracking
// number.
Result<std::vector<domain::Label>> Recovery::Pending(const Context& ctx, const tenant::ID& tenant) {
  if (Error err = check(tenant)) return Fail(err);
  auto labels = labelsOf(ctx, *store_, tenant, store::kShippingLabelRecovery);
  if (!labels) return labels;
  // These versions belong to the recovery collection. At 0 they are refused by revisionRead, so
  // they cannot be mistaken for the revision of a stored label.
  for (auto& l : *labels) l.Revision = 0;
  return labels;
}

Error Recovery::Release(const Context& ctx, const tenant::ID& tenant, const std::string& order) {
  if (Error err = check(tenant, &order)) return err;
  return removeIfStored(ctx, store_->Documents(), tenant, store::kShippingLabelRecovery, order);
}

namespace {

// The operator table with the version it was read at. Version 0 with no rows stands for a table
// not yet written, and used as the expected version it means create only.
struct storedOperators {
  std::vector<domain::OperatorRow> rows;
  std::int64_t version = 0;
};

Result<storedOperators> readOperators(const Context& ctx, store::Store& s, const tenant::ID& tenant) {
  auto rec = s.Documents().Get(ctx, tenant, store::kShippingOperatorLog, kOperatorsID);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return storedOperators{};
    return Fail(internal("", rec.error()));
  }
  operatorsRecord r;
  if (Error err = json::Unmarshal(rec->Payload, r)) return Fail(internal("", err));
  storedOperators out{{}, rec->Version};
  for (auto& o : r.operators) out.rows.push_back({std::move(o.name), o.shipments, o.lastAt});
  return out;
}

// A failed put is returned as the store gave it, so that Update can recognise a conflict and try
// again; only an encoding failure is wrapped here.
Error writeOperators(const Context& ctx, store::Store& s, const tenant::ID& tenant,
                     const std::vector<domain::OperatorRow>& rows, std::int64_t expected) {
  operatorsRecord r;
  for (const auto& o : rows) r.operators.push_back({o.Name, o.Shipments, o.LastAt});
  auto payload = json::Marshal(r);
  if (!payload) return internal("", payload.error());
  auto saved = put(ctx, s.Documents(), tenant, store::kShippingOperatorLog, std::string(kOperatorsID),
                   std::move(*payload), expected);
  return saved ? Error() : saved.error();
}

}  // namespace

OperatorRecords::OperatorRecords(std::shared_ptr<store::Store> store) : store_(required(std::move(store))) {}

// A tenant without a stored table gets an empty list.
Result<std::vector<domain::OperatorRow>> OperatorRecords::Operators(const Context& ctx, const tenant::ID& tenant) {
  if (Error err = check(tenant)) return Fail(err);
  auto stored = readOperators(ctx, *store_, tenant);
  if (!stored) return Fail(stored.error());
  return std::move(stored->rows);
}

// Replaces the whole table regardless of its version. Counting goes through Update, because rows
// read earlier and saved here would drop what others added in between.
Error OperatorRecords::Save(const Context& ctx, const tenant::ID& tenant,
                            const std::vector<domain::OperatorRow>& rows) {
  if (Error err = check(tenant)) return err;
  Error err = writeOperators(ctx, *store_, tenant, rows, -1);
  // Encoding failures already are domain errors; only the store's own ones still need wrapping.
  if (err && !errors::As<domain::Error>(err)) return internal("", err);
  return err;
}

// Reads the table, applies change and writes the result under the version read. If two writers
// both read version 7, the second write conflicts, and that writer reads again and counts on top
// of the first. change may run several times, so it must work only from the rows it is given.
Result<std::vector<domain::OperatorRow>> OperatorRecords::Update(const Context& ctx, const tenant::ID& tenant,
                                                                 const domain::OperatorChange& change) {
  if (Error err = check(tenant)) return Fail(err);
  std::vector<domain::OperatorRow> result;
  auto attempt = [&] {
    return store_->InTx(ctx, [&](store::Store& tx) -> Error {
      auto stored = readOperators(ctx, tx, tenant);
      if (!stored) return stored.error();
      // Assigned afresh on each run, so a failed attempt leaves nothing behind and the caller gets
      // the rows of the run that was written.
      result = change(std::move(stored->rows));
      return writeOperators(ctx, tx, tenant, result, stored->version);
    });
  };
  // Every dispatch must count: a run that lost to a concurrent writer (after the store's own repeats)
  // is read and changed again, a bounded number of times.
  Error err = attempt();
  for (int round = 1; round < kUpdateRounds && err &&
                      (errors::Is(err, store::kErrTransactionConflict) || errors::Is(err, store::kErrVersionConflict));
       ++round) {
    // The pause grows by 5 ms a round, from 5 up to 45 ms, at most 225 ms over nine repeats. If
    // the context ends during the wait, its error is returned and no further attempt is made.
    if (ctx.WaitFor(std::chrono::milliseconds(5 * round))) return Fail(ctx.Err());
    err = attempt();
  }
  if (err) {
    // A version conflict is the store's own answer to a concurrent writer, passed on unchanged.
    if (errors::Is(err, store::kErrVersionConflict) || errors::Is(err, store::kErrAlreadyExists) ||
        errors::As<domain::Error>(err)) {
      return Fail(err);
    }
    // Whatever is left, such as a transaction conflict that outlasted all rounds, is reported as
    // internal.error.
    return Fail(internal("", err));
  }
  return result;
}

}  // namespace veltrano::repository::shipping
