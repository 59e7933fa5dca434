/*
 * Keeps the print and filling profiles of stations as JSON documents in the collection that also
 * holds station and room documents. On a save, the domain value becomes a record struct, with
 * enums turned into words, and is marshalled before the store is touched; a read runs the same
 * path backwards and parses the words strictly. Print profiles are read as one listing filtered by
 * id prefix, while a filling profile is fetched by its id. The payload does not name the station:
 * it is part of the record id.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "server/internal/repository/stations/records.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::repository::stations {
namespace {

// The members share one type and encodePrintConfig fills them by position, so swapping two here
// would compile and store values under the wrong names.
struct printConfigRecord {
  std::string deviceMedia;
  std::string printer;
  std::string paper;
  std::string scale;
  std::string orientation;
  static void JsonFields(json::Fields<printConfigRecord>& f) {
    // Left out when empty, while the other four members are written even as empty strings.
    f.Field("deviceMedia", &printConfigRecord::deviceMedia, json::kOmitEmpty);
    f.Field("printer", &printConfigRecord::printer);
    f.Field("paper", &printConfigRecord::paper);
    f.Field("scale", &printConfigRecord::scale);
    f.Field("orientation", &printConfigRecord::orientation);
  }
};

struct printProfileRecord {
  printConfigRecord defaults;
  // Absent when the profile has no per-document settings; never written empty.
  std::optional<std::map<std::string, printConfigRecord>> documents;
  static void JsonFields(json::Fields<printProfileRecord>& f) {
    f.Field("default", &printProfileRecord::defaults);
    f.Field("documents", &printProfileRecord::documents, json::kOmitEmpty);
  }
};

struct fillingProfileRecord {
  bool proposeBatch = false;
  static void JsonFields(json::Fields<fillingProfileRecord>& f) {
    f.Field("proposeBatch", &fillingProfileRecord::proposeBatch);
  }
};

// Turns the enums into words and takes an empty word as the sign of a value outside the
// vocabulary. The first such value ends the work, in the order paper, scale, orientation, and its
// number goes into the error: paper 11 gives field "paper" with value "11".
Result<printConfigRecord> encodePrintConfig(const domain::PrintConfig& c) {
  printConfigRecord r{c.DeviceMedia, c.Printer, domain::String(c.Paper), domain::String(c.Scale),
                      domain::String(c.Orientation)};
  // kDefault has the empty word as its proper stored form, so emptiness is a refusal for other
  // paper values only.
  if (c.Paper != domain::PaperSize::kDefault && r.paper.empty()) {
    return Fail(malformed("paper", std::to_string(static_cast<int>(c.Paper))));
  }
  if (r.scale.empty()) return Fail(malformed("scale", std::to_string(static_cast<int>(c.Scale))));
  if (r.orientation.empty()) return Fail(malformed("orientation", std::to_string(static_cast<int>(c.Orientation))));
  return r;
}

// Parser errors go back bare; decodePrintProfile adds the record id to them.
Result<domain::PrintConfig> decodePrintConfig(const printConfigRecord& r) {
  auto paper = domain::ParsePaperSize(r.paper);
  if (!paper) return Fail(paper.error());
  auto scale = domain::ParsePrintScale(r.scale);
  if (!scale) return Fail(scale.error());
  auto orientation = domain::ParsePrintOrientation(r.orientation);
  if (!orientation) return Fail(orientation.error());
  return domain::PrintConfig{r.deviceMedia, r.printer, *paper, *scale, *orientation};
}

// SavePrintProfile builds the record id from the station without a check of its own, so the zero
// station has to be stopped here.
Result<std::string> encodePrintProfile(const domain::StationID& station, const domain::PrintProfile& p) {
  if (station.IsZero()) return Fail(domain::ValidationError(domain::kCodeRequired, "id"));
  printProfileRecord r;
  auto defaults = encodePrintConfig(p.Default);
  if (!defaults) return Fail(defaults.error());
  r.defaults = std::move(*defaults);
  if (p.Documents && !p.Documents->empty()) {
    r.documents.emplace();
    for (const auto& [doc, config] : *p.Documents) {
      std::string word = domain::String(doc);
      if (word.empty()) return Fail(malformed("document", std::to_string(static_cast<int>(doc))));
      auto c = encodePrintConfig(config);
      if (!c) return Fail(c.error());
      r.documents->emplace(std::move(word), std::move(*c));
    }
  }
  auto payload = json::Marshal(r);
  if (!payload) return Fail(errors::Errorf("stations: encode %s: %w", station.String(), payload.error()));
  return payload;
}

// The id must start with kPrintProfilePrefix, which PrintProfiles checks before calling: the
// prefix is cut off by length, so "print-profile:kasse" leaves "kasse" to parse.
Result<std::pair<domain::StationID, domain::PrintProfile>> decodePrintProfile(const store::Record& rec) {
  auto station = domain::ParseStationID(std::string_view(rec.ID).substr(kPrintProfilePrefix.size()));
  if (!station) return Fail(errors::Errorf("stations: record %q: %w", rec.ID, station.error()));
  printProfileRecord r;
  // Broken JSON is reported as "decode", a refused station id or word as "record". Both wrap the
  // cause with %w, so errors::Is still finds it.
  if (Error err = json::Unmarshal(rec.Payload, r)) return Fail(errors::Errorf("stations: decode %q: %w", rec.ID, err));
  domain::PrintProfile p;
  auto defaults = decodePrintConfig(r.defaults);
  if (!defaults) return Fail(errors::Errorf("stations: record %q: %w", rec.ID, defaults.error()));
  p.Default = std::move(*defaults);
  if (r.documents) {
    p.Documents.emplace();
    for (const auto& [word, config] : *r.documents) {
      auto doc = domain::ParseDocument(word);
      if (!doc) return Fail(errors::Errorf("stations: record %q: %w", rec.ID, doc.error()));
      auto c = decodePrintConfig(config);
      if (!c) return Fail(errors::Errorf("stations: record %q: %w", rec.ID, c.error()));
      p.Documents->insert_or_assign(*doc, std::move(*c));
    }
  }
  return std::pair{std::move(*station), std::move(p)};
}

Result<std::string> fillingProfileID(const domain::StationID& station) {
  if (station.IsZero()) return Fail(domain::ValidationError(domain::kCodeRequired, "station"));
  return std::string(kFillingProfilePrefix) + station.String();
}

}  // namespace

// Stations without a stored print profile are missing from the map. One record that cannot be
// decoded fails the whole listing, so a caller gets no partial result.
Result<std::map<domain::StationID, domain::PrintProfile>> Repository::PrintProfiles(const Context& ctx,
                                                                                    const tenant::ID& pharmacy) {
  auto all = records(ctx, *store_, pharmacy);
  if (!all) return Fail(all.error());
  std::map<domain::StationID, domain::PrintProfile> out;
  for (const store::Record& rec : *all) {
    if (!rec.ID.starts_with(kPrintProfilePrefix)) continue;
    auto decoded = decodePrintProfile(rec);
    if (!decoded) return Fail(decoded.error());
    out.insert_or_assign(std::move(decoded->first), std::move(decoded->second));
  }
  return out;
}

// Encoding comes first, so a refused profile does not reach the store. Version -1 writes whatever
// version is stored. The store's error is returned without added context, unlike in
// SaveFillingProfile.
Error Repository::SavePrintProfile(const Context& ctx, const tenant::ID& pharmacy, const domain::StationID& station,
                                   const domain::PrintProfile& profile) {
  auto payload = encodePrintProfile(station, profile);
  if (!payload) return payload.error();
  return put(ctx, *store_, pharmacy, std::string(kPrintProfilePrefix) + station.String(), std::move(*payload), -1);
}

Result<domain::FillingProfile> Repository::FillingProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                          const domain::StationID& station) {
  auto id = fillingProfileID(station);
  if (!id) return Fail(id.error());
  auto rec = store_->Documents().Get(ctx, pharmacy, store::kStations, *id);
  if (!rec) {
    // A station that has not been saved yet is a normal case and reads as the default profile;
    // other store errors are passed on with the record id.
    if (errors::Is(rec.error(), store::kErrNotFound)) return domain::FillingProfile{};
    return Fail(errors::Errorf("stations: read %s: %w", *id, rec.error()));
  }
  fillingProfileRecord r;
  if (Error err = json::Unmarshal(rec->Payload, r)) return Fail(errors::Errorf("stations: decode %s: %w", *id, err));
  return domain::FillingProfile{r.proposeBatch};
}

Error Repository::SaveFillingProfile(const Context& ctx, const tenant::ID& pharmacy, const domain::StationID& station,
                                     const domain::FillingProfile& profile) {
  auto id = fillingProfileID(station);
  if (!id) return id.error();
  auto payload = json::Marshal(fillingProfileRecord{profile.ProposeBatch});
  if (!payload) return errors::Errorf("stations: encode %s: %w", *id, payload.error());
  if (Error err = put(ctx, *store_, pharmacy, *id, std::move(*payload), -1)) {
    return errors::Errorf("stations: write %s: %w", *id, err);
  }
  return Error();
}

}  // namespace veltrano::repository::stations
