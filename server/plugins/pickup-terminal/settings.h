// The plug-in's settings: the stored record with its defaults, how a change is normalised and
// validated, and the status the reading pass leaves for the settings page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"

namespace veltrano::plugins::pickupterminal {

// What an event of one direction does.
struct Rule {
  bool Enabled = true;
  std::vector<std::string> DeviceStatuses;  // the terminal's status codes accepted; empty accepts every code
  std::string Status;                       // the order status set, by its wire name; empty: none
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID;
  std::optional<std::string> MailSubject;  // replaces the template's subject
  std::optional<std::string> MailText;     // replaces the template's text

  static void JsonFields(json::Fields<Rule>& f);
  friend bool operator==(const Rule&, const Rule&) = default;
};

inline Rule DefaultRule(std::vector<std::string> statuses, std::string status) {
  Rule r;
  r.DeviceStatuses = std::move(statuses);
  r.Status = std::move(status);
  return r;
}

struct Settings {
  std::string Folder;  // absolute; empty: not set up
  std::string FileName = "pickup-events.dat";
  std::int64_t IntervalSeconds = 60;
  Rule In = DefaultRule({"30", "50"}, "pickupready");
  Rule Out = DefaultRule({"40", "60"}, "complete");
  // The pharmacy's entry in the terminal's customer list, printed into every label's code.
  std::string CustomerNumber;
  std::string CustomerName;

  static void JsonFields(json::Fields<Settings>& f);
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The file a reading pass read last.
struct LastFile {
  std::string Name;
  time::Time ReadAt;
  std::int64_t Lines = 0;

  static void JsonFields(json::Fields<LastFile>& f);
};

// How the last reading pass went.
struct PassStatus {
  time::Time CheckedAt;
  std::string Result;
  std::optional<pickupterminal::LastFile> LastFile;  // left out when none

  static void JsonFields(json::Fields<PassStatus>& f);
};

// Trims the texts, drops blank and repeated device statuses (the first stays) and clears SendBcc
// where SendMail is off; mail subject and text stay as sent.
void Normalise(Settings& s);

// The field faults of normalised settings as one validation failure; none when they hold.
[[nodiscard]] Error Validate(const Settings& s);

// An absolute folder: "/" and a path without backslashes; one that begins with "//" goes on with a
// server name, one "/" and a share name. At most 1024 characters, no control character.
bool FolderForm(std::string_view folder);

}  // namespace veltrano::plugins::pickupterminal
