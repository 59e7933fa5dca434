// The station print profiles of the local hardware service: scope, reading, saving with the media
// check, the bench, and the stored form.
#include "server/app/hardware/local_print_profiles.h"

#include <algorithm>

#include "base/json/record.h"
#include "base/secret.h"
#include "server/app/hardware/local_hardware.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::app {
namespace {

// Turns print profiles into the JSON text the hardware record keeps and back, and builds reading,
// saving and the bench on that. Reading goes from the entry's text through a strict decode to
// profile(), which parses each value and lets the domain accept the whole. Saving checks scope,
// demonstration limits and media first, then writes while holding access_ exclusively. The record
// keeps a single profile entry, so what it stores counts just for the tenant and station named
// inside it.
constexpr std::string_view kCodePaperUnavailable = "print.paper_unavailable";

// The configuration's members as they stand in the file, "copies" included.
struct configWire {
  std::string DeviceMedia;
  std::string Printer;
  std::int64_t Copies = 0;
  std::string Paper;
  std::string Scale;
  std::string Orientation;

  static void JsonFields(json::Fields<configWire>& f) {
    f.Field("deviceMedia", &configWire::DeviceMedia, json::kOmitEmpty);
    f.Field("printer", &configWire::Printer);
    f.Field("copies", &configWire::Copies, json::kOmitEmpty);
    f.Field("paper", &configWire::Paper);
    f.Field("scale", &configWire::Scale);
    f.Field("orientation", &configWire::Orientation);
  }
};

// Leaves LegacyCopies at 0. The spellings from stations::String must be ones that config() parses
// again, or a saved profile could not be read back.
localPrintConfigRecord configRecordOf(const stations::PrintConfig& c) {
  localPrintConfigRecord r;
  r.DeviceMedia = c.DeviceMedia;
  r.Printer = c.Printer;
  r.Paper = stations::String(c.Paper);
  r.Scale = stations::String(c.Scale);
  r.Orientation = stations::String(c.Orientation);
  return r;
}

// True for a configuration without a medium whose printer is unset or the simulator. In
// demonstration mode SavePrintProfile asks this of the default and of every document.
bool demonstrationConfig(const stations::PrintConfig& c) {
  return c.DeviceMedia.empty() && (c.Printer.empty() || c.Printer == kSimulatorPrinter);
}

// Both names must match exactly and the medium must have a size. A printer without capabilities is
// passed over, and an unreachable or simulated inventory offers nothing at all.
bool offersMedium(const printing::Inventory& inventory, const stations::PrintConfig& c) {
  if (!inventory.Reachable || inventory.Simulated) return false;
  for (const printing::PrinterInfo& p : inventory.Printers) {
    if (p.Name != c.Printer || !p.Capabilities) continue;
    for (const printing::PrinterMedia& m : p.Capabilities->Media) {
      if (m.Name == c.DeviceMedia && m.HasSize()) return true;
    }
  }
  return false;
}

// Names the printer and medium of the refused configuration, since a profile can hold several and
// the code alone would not tell which one failed.
Error paperUnavailable(const stations::PrintConfig& c) {
  printing::Error err{std::string(kCodePaperUnavailable)};
  err.MediaSelection = printing::MediaSelection{c.Printer, c.DeviceMedia};
  return err;
}

}  // namespace

void to_json(json::Writer& w, const localPrintConfigRecord& c) {
  // The 0 stands in the place of copies, and kOmitEmpty then leaves the member out: a record read
  // with copies 2 is written back without it. The values are positional and mostly strings, so a
  // swapped pair would still compile.
  const configWire wire{c.DeviceMedia, c.Printer, 0, c.Paper, c.Scale, c.Orientation};
  json::Encode(w, wire);
}

Error from_json(const json::Value& j, localPrintConfigRecord& c, json::Decoder& d) {
  configWire wire;
  // Decoding goes into a local first, so c keeps its old value when it fails.
  if (Error err = d.Decode(j, wire)) return err;
  c = localPrintConfigRecord{wire.DeviceMedia, wire.Printer, wire.Copies, wire.Paper, wire.Scale, wire.Orientation};
  return Error();
}

Result<stations::PrintConfig> localPrintConfigRecord::config() const {
  auto paper = stations::ParsePaperSize(Paper);
  auto scale = stations::ParsePrintScale(Scale);
  auto orientation = stations::ParsePrintOrientation(Orientation);
  // The three parse errors are folded into the one invalid-key error, so a caller learns that the
  // record does not convert but not which value is to blame.
  if (!paper || !scale || !orientation) return Fail(keyvault::kErrInvalidKey);
  return stations::PrintConfig{DeviceMedia, Printer, *paper, *scale, *orientation};
}

void localPrintProfileRecord::JsonFields(json::Fields<localPrintProfileRecord>& f) {
  f.Field("tenant", &localPrintProfileRecord::Tenant);
  f.Field("station", &localPrintProfileRecord::Station);
  f.Field("default", &localPrintProfileRecord::Default);
  f.Field("documents", &localPrintProfileRecord::Documents, json::kOmitEmpty);
}

Result<stations::PrintProfile> localPrintProfileRecord::profile() const {
  auto tenant = networksetup::ParseServerTenant(Tenant);
  // The platform tenant is refused here as in localPrintProfileScope, so a stored entry cannot
  // name an owner that a save would have rejected.
  if (!tenant || tenant->IsPlatform()) return Fail(keyvault::kErrInvalidKey);
  auto station = stations::ParseStationID(Station);
  if (!station) return Fail(keyvault::kErrInvalidKey);
  stations::PrintProfile out;
  auto def = Default.config();
  if (!def) return Fail(def.error());
  out.Default = *def;
  if (!Documents.empty()) {
    // The optional map is created just when there are entries. A missing "documents" member and an
    // empty one therefore read back alike, as no map.
    out.Documents.emplace();
    for (const auto& [name, record] : Documents) {
      auto doc = stations::ParseDocument(name);
      auto c = record.config();
      // One unknown document name or unusable configuration rejects the whole profile; dropping
      // the entry would silently print that document with other settings.
      if (!doc || !c) return Fail(keyvault::kErrInvalidKey);
      (*out.Documents)[*doc] = *c;
    }
  }
  // Only the verdict is used here: the answer is the profile as converted, whereas
  // SavePrintProfile stores the value that acceptance returned.
  auto accepted = stations::AcceptPrintProfile(*station, out);
  if (!accepted) return Fail(keyvault::kErrInvalidKey);
  return out;
}

localPrintProfileRecord localPrintProfileRecordOf(const tenant::ID& tenant, const stations::StationID& station,
                                                  const stations::PrintProfile& profile) {
  localPrintProfileRecord r;
  r.Tenant = tenant.String();
  r.Station = station.String();
  r.Default = configRecordOf(profile.Default);
  if (profile.Documents) {
    for (const auto& [doc, c] : *profile.Documents) r.Documents[stations::String(doc)] = configRecordOf(c);
  }
  return r;
}

hardwareEntry hardwareEntryOf(const localPrintProfileRecord& record) {
  auto text = json::Marshal(record);
  // A record made of plain strings and numbers is expected to encode, so a failure counts as a
  // programming error and not as something a caller handles.
  if (!text) Panicf("app: a print profile record does not encode");
  return hardwareEntry{std::move(*text)};
}

Result<localPrintProfileRecord> localPrintProfileRecordFrom(const hardwareEntry& entry) {
  localPrintProfileRecord record;
  // Unmarshal answers an error, so the branch is the failing case.
  if (json::Unmarshal(entry.Text, record, json::DecodeOptions::Strict(entry.Text.size()))) {
    return Fail(keyvault::kErrInvalidKey);
  }
  return record;
}

// Runs the same two steps as storedProfile, decode and convert, so an entry that passes here can
// also be read there.
bool validStoredProfile(std::string_view json) {
  auto record = localPrintProfileRecordFrom(hardwareEntry{std::string(json)});
  return record && record->profile();
}

Error localPrintProfileScope(const tenant::ID& tenant, const stations::StationID& station) {
  // Validate answers an error, so a true value means an unusable tenant.
  if (tenant.Validate() || tenant.IsPlatform() || station.IsZero()) {
    return apperr::New("request.invalid_parameter");
  }
  return Error();
}

Result<stations::PrintProfile> localBenchProfile::PrintProfile(const Context&, const tenant::ID&,
                                                               const stations::StationID&) {
  return profile_;
}

// Takes no lock, so the caller must hold access_. An empty optional means that no profile is
// stored for this tenant and station; an error means that the entry does not decode or convert.
Result<std::optional<stations::PrintProfile>> networkLocalHardware::storedProfile(
    const tenant::ID& tenant, const stations::StationID& station) const {
  if (!record_->profile()) return std::optional<stations::PrintProfile>();
  auto stored = localPrintProfileRecordFrom(*record_->profile());
  if (!stored) return Fail(stored.error());
  // Compared as text before the conversion, so an entry of another station whose values no longer
  // convert answers "none" and not an error.
  if (stored->Tenant != tenant.String() || stored->Station != station.String()) {
    return std::optional<stations::PrintProfile>();
  }
  auto profile = stored->profile();
  if (!profile) return Fail(profile.error());
  return std::optional<stations::PrintProfile>(std::move(*profile));
}

// The map has at most one element, the station asked for. In demonstration mode a station without
// a stored profile gets one whose default printer is the simulator.
Result<std::map<stations::StationID, stations::PrintProfile>> networkLocalHardware::ListPrintProfiles(
    const Context& ctx, const tenant::ID& tenant, const stations::StationID& station) {
  if (Error err = localPrintProfileScope(tenant, station)) return Fail(err);
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::shared_lock<std::shared_mutex> access(access_);
  // The wait for access_ can outlast the request, so the context is looked at again once the lock
  // is held.
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  auto stored = storedProfile(tenant, station);
  if (!stored) return Fail(stored.error());
  std::map<stations::StationID, stations::PrintProfile> out;
  if (*stored) {
    out[station] = std::move(**stored);
  } else if (demo_) {
    stations::PrintProfile simulator;
    simulator.Default.Printer = std::string(kSimulatorPrinter);
    out[station] = simulator;
  }
  return out;
}

// Takes access_ through ListPrintProfiles, so it must not be called with that lock held. A station
// without a profile gets an empty one, not an error.
Result<stations::PrintProfile> networkLocalHardware::PrintProfile(const Context& ctx, const tenant::ID& tenant,
                                                                  const stations::StationID& station) {
  auto profiles = ListPrintProfiles(ctx, tenant, station);
  if (!profiles) return Fail(profiles.error());
  auto found = profiles->find(station);
  return found == profiles->end() ? stations::PrintProfile{} : found->second;
}

Error networkLocalHardware::validateProfileMedia(const Context& ctx, const tenant::ID& tenant,
                                                 const stations::PrintProfile& profile) {
  std::vector<const stations::PrintConfig*> configs{&profile.Default};
  // The map is ordered by document number.
  if (profile.Documents) {
    for (const auto& [doc, c] : *profile.Documents) configs.push_back(&c);
  }
  std::optional<printing::Inventory> inventory;
  for (const stations::PrintConfig* c : configs) {
    if (c->DeviceMedia.empty()) continue;
    // The inventory is fetched at the first configuration that names a medium and then reused: a
    // default without a medium and two documents with one cost a single listing and two checks. A
    // profile without any medium can be saved with no printer runtime.
    if (!inventory) {
      if (printers_ == nullptr) return paperUnavailable(*c);
      // Directly from the runtime: the service's own Printers would take access again.
      auto listed = printers_->Printers(ctx, tenant);
      if (!listed) return listed.error();
      inventory = std::move(*listed);
    }
    if (!offersMedium(*inventory, *c)) return paperUnavailable(*c);
  }
  return Error();
}

Result<stations::PrintProfile> networkLocalHardware::SavePrintProfile(const Context& ctx, const tenant::ID& tenant,
                                                                      const stations::StationID& station,
                                                                      const stations::PrintProfile& requested) {
  if (Error err = localPrintProfileScope(tenant, station)) return Fail(err);
  auto accepted = stations::AcceptPrintProfile(station, requested);
  if (!accepted) return Fail(accepted.error());
  const stations::PrintProfile& profile = *accepted;
  // Decided before begin and the lock, since it depends on the request alone.
  if (demo_) {
    bool allowed = demonstrationConfig(profile.Default);
    if (profile.Documents) {
      for (const auto& [doc, c] : *profile.Documents) allowed = allowed && demonstrationConfig(c);
    }
    if (!allowed) return Fail(apperr::Forbidden("authz.forbidden"));
  }
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::unique_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  if (Error err = validateProfileMedia(op->ctx(), tenant, profile)) return Fail(err);
  // Listing the printers may take a while; a request cancelled meanwhile must not change the
  // record.
  if (Error err = op->ctx().Err()) return Fail(err);
  const localPrintProfileRecord stored = localPrintProfileRecordOf(tenant, station, profile);
  // The save takes all parts together, so capture, print, flow and devices are handed back as they
  // stand. The exclusive lock keeps another writer from changing them between this reading and the
  // write.
  if (Error err = record_->saveWorkflowState(record_->capture(), hardwareEntryOf(stored), record_->print(),
                                             record_->flow(), record_->devices())) {
    return Fail(err);
  }
  // Converted back from the stored form, so the caller sees what a later read gives; an empty
  // document map, for instance, comes back as none.
  return stored.profile();
}

Result<printing::Bench> networkLocalHardware::Bench(const Context& ctx, const tenant::ID& tenant,
                                                    const stations::StationID& station) {
  if (tenant.Validate() || tenant.IsPlatform()) return Fail(apperr::New("request.invalid_parameter"));
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::shared_lock<std::shared_mutex> access(access_);
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  auto stored = storedProfile(tenant, station);
  if (!stored) return Fail(stored.error());
  // The bench gets a fixed copy of the profile. Passing this service as the source would make it
  // take access_ a second time.
  auto profiles = std::make_shared<localBenchProfile>(stored->value_or(stations::PrintProfile{}));
  auto bench = printing::ReadBench(op->ctx(), tenant, station, profiles, printers_);
  // A cancellation during the reading takes precedence over whatever the bench answered.
  if (Error err = op->ctx().Err()) return Fail(err);
  return bench;
}

}  // namespace veltrano::app
