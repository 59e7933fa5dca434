/*
 * Keeps the configuration of a room as one JSON document and guards changes to it with versions.
 * The public methods first turn the room into a record id, which refuses rooms without a stored
 * word, then read or write that one document. encodeRoomConfig and decodeRoomConfig work through
 * roomConfigRecord, whose optional members carry the difference between absent and empty across
 * the JSON. Enum values are checked while encoding, ahead of the write, and stored words again on
 * reading. A guarded change asks RoomConfigVersion first and hands the number to
 * SaveRoomConfigVersion.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "server/internal/repository/stations/records.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::repository::stations {
namespace {

// Plug-in document types share the room's document object with the station documents.
constexpr std::string_view kPluginDocumentPrefix = "plugin:";

// Both members are strings filled by position in mailDefaultRecordOf, so their order here matters.
struct deliveryTemplateRecord {
  std::string delivery;
  std::string templateId;
  static void JsonFields(json::Fields<deliveryTemplateRecord>& f) {
    f.Field("delivery", &deliveryTemplateRecord::delivery);
    f.Field("templateId", &deliveryTemplateRecord::templateId);
  }
};

struct mailDefaultRecord {
  bool sendMail = false;
  bool sendBcc = false;
  std::string templateId;
  std::vector<deliveryTemplateRecord> deliveryTemplates;
  static void JsonFields(json::Fields<mailDefaultRecord>& f) {
    f.Field("sendMail", &mailDefaultRecord::sendMail);
    f.Field("sendBcc", &mailDefaultRecord::sendBcc);
    f.Field("templateId", &mailDefaultRecord::templateId, json::kOmitEmpty);
    f.Field("deliveryTemplates", &mailDefaultRecord::deliveryTemplates, json::kOmitEmpty);
  }

  // Rebuilds the optional Templates from the flat members: either one being filled is enough. A
  // templateId of "t1" alone gives the default "t1" with no delivery entries, and a record with
  // neither gives nullopt.
  domain::MailDefault mailDefault() const {
    domain::MailDefault m{sendMail, sendBcc, std::nullopt};
    if (!templateId.empty() || !deliveryTemplates.empty()) {
      domain::MailTemplates t{templateId, {}};
      for (const deliveryTemplateRecord& d : deliveryTemplates) t.ByDelivery.push_back({d.delivery, d.templateId});
      m.Templates = std::move(t);
    }
    return m;
  }
};

mailDefaultRecord mailDefaultRecordOf(const domain::MailDefault& m) {
  mailDefaultRecord r{m.SendMail, m.SendBcc, {}, {}};
  if (m.Templates) {
    r.templateId = m.Templates->Default;
    for (const domain::DeliveryTemplate& d : m.Templates->ByDelivery) {
      r.deliveryTemplates.push_back({d.Delivery, d.TemplateID});
    }
  }
  return r;
}

struct skipConfirmationRecord {
  bool single = false;
  bool bulk = false;
  static void JsonFields(json::Fields<skipConfirmationRecord>& f) {
    f.Field("single", &skipConfirmationRecord::single);
    f.Field("bulk", &skipConfirmationRecord::bulk);
  }
};

// Absent members stay absent: the maps and lists are written as null, the switches left out.
struct roomConfigRecord {
  std::optional<bool> requireIntakeApproval;
  std::optional<std::map<std::string, bool>> documents;
  std::optional<std::vector<std::string>> statuses;
  std::optional<std::map<std::string, std::string>> completionStatuses;
  std::optional<std::map<std::string, mailDefaultRecord>> mailDefaults;
  std::string labelPrint;
  std::optional<skipConfirmationRecord> skipConfirmation;
  static void JsonFields(json::Fields<roomConfigRecord>& f) {
    // kOmitEmpty drops this member when the optional is absent; a present false is still written.
    f.Field("requireIntakeApproval", &roomConfigRecord::requireIntakeApproval, json::kOmitEmpty);
    f.Field("documents", &roomConfigRecord::documents);
    f.Field("statuses", &roomConfigRecord::statuses);
    f.Field("completionStatuses", &roomConfigRecord::completionStatuses);
    f.Field("mailDefaults", &roomConfigRecord::mailDefaults);
    f.Field("labelPrint", &roomConfigRecord::labelPrint, json::kOmitEmpty);
    f.Field("skipConfirmation", &roomConfigRecord::skipConfirmation, json::kOmitEmpty);
  }
};

// Builds ids such as "room-config:filling". kNone is turned away before its word is asked for, and
// a number without a word, such as 7, fails the same way with field "room" and value "7".
Result<std::string> roomConfigID(domain::Room room) {
  std::string word = room == domain::Room::kNone ? std::string() : domain::String(room);
  if (word.empty()) return Fail(malformed("room", std::to_string(static_cast<int>(room))));
  return std::string(kRoomConfigPrefix) + word;
}

Result<std::string> encodeRoomConfig(const domain::SavedRoomConfig& c) {
  roomConfigRecord r;
  r.requireIntakeApproval = c.RequireIntakeApproval;
  r.labelPrint = c.LabelPrint.String();
  if (c.SkipConfirmation)
    r.skipConfirmation = skipConfirmationRecord{c.SkipConfirmation->Single, c.SkipConfirmation->Bulk};
  // Station and plug-in documents share one JSON object. The split is recovered from the keys
  // alone, so plug-in documents saved without station documents read back with a present, empty
  // Documents map.
  if (c.Documents || c.PluginDocuments) {
    auto& docs = r.documents.emplace();
    if (c.PluginDocuments) {
      for (const auto& [key, on] : *c.PluginDocuments) docs.insert_or_assign(key, on);
    }
    if (c.Documents) {
      for (const auto& [doc, on] : *c.Documents) {
        std::string word = domain::String(doc);
        if (word.empty()) return Fail(malformed("document", std::to_string(static_cast<int>(doc))));
        docs.insert_or_assign(std::move(word), on);
      }
    }
  }
  if (c.Statuses) {
    auto& words = r.statuses.emplace();
    // Order and repeats of the list are kept as given; kNone does not count as a known status and
    // is refused here.
    for (orders::Status s : *c.Statuses) {
      if (!orders::IsKnown(s)) return Fail(malformed("status", std::to_string(static_cast<int>(s))));
      words.push_back(orders::String(s));
    }
  }
  if (c.CompletionStatuses) {
    auto& words = r.completionStatuses.emplace();
    for (const auto& [action, s] : *c.CompletionStatuses) {
      // Here kNone is a legal value, stored as the empty word. An unknown status is reported with
      // its action as the value, for example "ship", and not with its number.
      if (s != orders::Status::kNone && !orders::IsKnown(s)) return Fail(malformed("completionStatuses", action));
      words.emplace(action, s == orders::Status::kNone ? std::string() : orders::String(s));
    }
  }
  if (c.MailDefaults) {
    auto& steps = r.mailDefaults.emplace();
    for (const auto& [step, m] : *c.MailDefaults) steps.emplace(step, mailDefaultRecordOf(m));
  }
  return json::Marshal(r);
}

// One refused word fails the whole configuration, so a caller does not get a partly filled one.
Result<domain::SavedRoomConfig> decodeRoomConfig(std::string_view payload) {
  roomConfigRecord r;
  if (Error err = json::Unmarshal(payload, r))
    return Fail(errors::Errorf("stations: decode room configuration: %w", err));
  domain::SavedRoomConfig c;
  c.RequireIntakeApproval = r.requireIntakeApproval;
  if (r.skipConfirmation)
    c.SkipConfirmation = domain::SkipConfirmation{r.skipConfirmation->single, r.skipConfirmation->bulk};
  if (!r.labelPrint.empty()) {
    auto moment = domain::ParseLabelPrint(r.labelPrint);
    if (!moment) return Fail(errors::Errorf("stations: room label print: %w", moment.error()));
    c.LabelPrint = std::move(*moment);
  }
  if (r.completionStatuses) {
    auto& statuses = c.CompletionStatuses.emplace();
    for (const auto& [action, word] : *r.completionStatuses) {
      orders::Status s = orders::Status::kNone;
      // ParseStatus refuses the empty word, so it has to be mapped to kNone before parsing.
      if (!word.empty()) {
        auto parsed = orders::ParseStatus(word);
        if (!parsed) return Fail(errors::Errorf("stations: room completion: %w", parsed.error()));
        s = *parsed;
      }
      statuses.emplace(action, s);
    }
  }
  if (r.mailDefaults) {
    auto& steps = c.MailDefaults.emplace();
    for (const auto& [step, m] : *r.mailDefaults) steps.emplace(step, m.mailDefault());
  }
  if (r.documents) {
    auto& docs = c.Documents.emplace();
    for (const auto& [key, on] : *r.documents) {
      // Plug-in keys are taken whole, prefix included, and skip ParseDocument, which is there for
      // the station words. Their map is created at the first such key, so without one it stays
      // absent.
      if (key.starts_with(kPluginDocumentPrefix)) {
        if (!c.PluginDocuments) c.PluginDocuments.emplace();
        c.PluginDocuments->emplace(key, on);
        continue;
      }
      auto doc = domain::ParseDocument(key);
      if (!doc) return Fail(errors::Errorf("stations: room configuration: %w", doc.error()));
      docs.insert_or_assign(*doc, on);
    }
  }
  if (r.statuses) {
    auto& statuses = c.Statuses.emplace();
    for (const std::string& word : *r.statuses) {
      auto s = orders::ParseStatus(word);
      if (!s) return Fail(errors::Errorf("stations: room configuration: %w", s.error()));
      statuses.push_back(*s);
    }
  }
  return c;
}

}  // namespace

Result<domain::SavedRoomConfig> Repository::RoomConfig(const Context& ctx, const tenant::ID& pharmacy,
                                                       domain::Room room) {
  auto id = roomConfigID(room);
  if (!id) return Fail(id.error());
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kStations, *id);
  if (!rec) {
    // A room that has not been saved reads as a configuration with nothing set, not as an error.
    if (errors::Is(rec.error(), store::kErrNotFound)) return domain::SavedRoomConfig{};
    return Fail(errors::Errorf("stations: read %s: %w", *id, rec.error()));
  }
  return decodeRoomConfig(rec->Payload);
}

Error Repository::SaveRoomConfig(const Context& ctx, const tenant::ID& pharmacy, domain::Room room,
                                 const domain::SavedRoomConfig& config) {
  // -1 asks for a write whatever version is stored.
  return SaveRoomConfigVersion(ctx, pharmacy, room, -1, config);
}

// expected is the version the caller last saw: 0 writes only if nothing is stored, and 1 fails
// with a conflict once the record has reached 2. A number above 0 without a record fails as not
// found.
Error Repository::SaveRoomConfigVersion(const Context& ctx, const tenant::ID& pharmacy, domain::Room room,
                                        std::int64_t expected, const domain::SavedRoomConfig& config) {
  auto id = roomConfigID(room);
  if (!id) return id.error();
  auto payload = encodeRoomConfig(config);
  if (!payload) return payload.error();
  // %w keeps the store's error reachable, so callers can still tell a version conflict from other
  // failures.
  if (Error err = put(ctx, *store_, pharmacy, *id, std::move(*payload), expected)) {
    return errors::Errorf("stations: write %s: %w", *id, err);
  }
  return Error();
}

// Gives 0 when nothing is stored, which SaveRoomConfigVersion takes as "create". Ask for the
// version before reading the configuration: a write between the two calls then makes the save
// fail, whereas the other order would let it overwrite a change that was not seen.
Result<std::int64_t> Repository::RoomConfigVersion(const Context& ctx, const tenant::ID& pharmacy, domain::Room room) {
  auto id = roomConfigID(room);
  if (!id) return Fail(id.error());
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kStations, *id);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::int64_t{0};
    return Fail(rec.error());
  }
  return rec->Version;
}

}  // namespace veltrano::repository::stations
