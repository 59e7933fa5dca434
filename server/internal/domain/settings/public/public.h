// The settings as clients see them: every secret replaced by a flag that only tells whether one is set,
// secret-like members removed from user and agent records, and the members clients have no use for
// left out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::settings::publicview {

// True when the lower-cased name contains "hash", "password", "token", "secret", "apikey" or "pin".
bool IsSecretKey(std::string_view name);

// A print or scale agent without its secret-like members.
struct Agent {
  std::map<std::string, std::string> Fields;  // raw JSON by member name
  bool HasToken = false;

  // The members of Fields except "token", and "hasToken", in ascending byte order of their names.
  Result<std::string> MarshalJSON() const;
  friend bool operator==(const Agent&, const Agent&) = default;
};
void to_json(json::Writer& w, const Agent& a);

struct Zerediva {
  bool SyncEnabled = false;
  std::string Source;
  std::string APIBase;
  std::string CatalogPath;
  std::int64_t OrderWindowDays = 0;
  bool HasPartnerAPIKey = false;
  static void JsonFields(json::Fields<Zerediva>& f);
};

struct QesAgent {
  std::string URL;
  bool HasToken = false;
  static void JsonFields(json::Fields<QesAgent>& f);
};

struct Hub {
  std::string URL;
  bool HasKey = false;
  bool AutoPush = false;
  std::int64_t AutoPushMinutes = 0;
  static void JsonFields(json::Fields<Hub>& f);
};

struct Interim {
  std::string URL;
  std::string Email;
  bool HasPassword = false;
  std::string SiteUser;
  bool HasSitePassword = false;
  static void JsonFields(json::Fields<Interim>& f);
};

struct StaffStation {
  std::vector<std::string> Positions;
  bool HasPin = false;
  static void JsonFields(json::Fields<StaffStation>& f);
};

struct Settings {
  settings::Pharmacy Pharmacy;
  settings::Cannabis Cannabis;
  workflow::Policy Workflow;
  settings::Watermark Watermark;
  bool BarcodeOnPrescription = false;
  settings::Print Print;
  std::vector<Agent> PrintAgents;
  std::vector<Agent> ScaleAgents;
  json::RawMessage StationProfiles;
  json::RawMessage RoomConfig;
  protocoltemplates::Templates ProtocolTemplates;
  publicview::Zerediva Zerediva;
  publicview::QesAgent QesAgent;
  settings::Privacy Privacy;
  publicview::Hub Hub;
  publicview::Interim Interim;
  settings::Wawi Wawi;
  settings::Tables Tables;
  settings::OrderLocks OrderLocks;
  settings::Plugins Plugins;
  std::vector<json::RawMessage> Users;
  std::map<std::string, StaffStation> StaffStations;
  std::string Theme;
  bool HasPassword = false;
  bool HasAnalyticsAdmin = false;

  static void JsonFields(json::Fields<Settings>& f);
};

// The view of s; never fails.
Settings Of(const settings::Settings& s);

}  // namespace veltrano::settings::publicview
