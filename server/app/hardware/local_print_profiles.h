// The station print profiles a workstation keeps in its sealed local-hardware record: their stored
// form with its conversions, the scope rule and the profile source of the print bench.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/json/record.h"
#include "server/app/hardware/hardware_record.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The stored form of one print configuration.
struct localPrintConfigRecord {
  std::string DeviceMedia;
  std::string Printer;
  std::int64_t LegacyCopies = 0;  // read and ignored, never written
  std::string Paper;
  std::string Scale;
  std::string Orientation;

  Result<stations::PrintConfig> config() const;
  friend bool operator==(const localPrintConfigRecord&, const localPrintConfigRecord&) = default;
};
void to_json(json::Writer& w, const localPrintConfigRecord& c);
Error from_json(const json::Value& j, localPrintConfigRecord& c, json::Decoder& d);

// The stored form of the station's print profile (member "profile" of the record).
struct localPrintProfileRecord {
  std::string Tenant;
  std::string Station;
  localPrintConfigRecord Default;
  std::map<std::string, localPrintConfigRecord> Documents;

  // The print profile it stores; keyvault's invalid-key error when it no longer converts.
  Result<stations::PrintProfile> profile() const;
  static void JsonFields(json::Fields<localPrintProfileRecord>& f);
};

localPrintProfileRecord localPrintProfileRecordOf(const tenant::ID& tenant, const stations::StationID& station,
                                                  const stations::PrintProfile& profile);
// The stored profile's text as the record keeps it, and back.
hardwareEntry hardwareEntryOf(const localPrintProfileRecord& record);
Result<localPrintProfileRecord> localPrintProfileRecordFrom(const hardwareEntry& entry);
// "request.invalid_parameter" unless the tenant is valid and not the platform, and the station not empty.
[[nodiscard]] Error localPrintProfileScope(const tenant::ID& tenant, const stations::StationID& station);

// Answers its profile to every question, whatever pharmacy and station.
class localBenchProfile final : public printing::Profiles {
 public:
  explicit localBenchProfile(stations::PrintProfile profile) : profile_(std::move(profile)) {}
  Result<stations::PrintProfile> PrintProfile(const Context& ctx, const tenant::ID& pharmacy,
                                              const stations::StationID& station) override;

 private:
  stations::PrintProfile profile_;
};

// The record's rule for its profile entry: strictly decoded and convertible.
bool validStoredProfile(std::string_view json);

}  // namespace veltrano::app
