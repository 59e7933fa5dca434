/*
 * Maps the settings and pass status records to their JSON members and decides which settings may
 * be stored. A change goes through Normalise first and Validate second, because the checks expect
 * trimmed texts and treat an empty one as missing. Validate gathers the faults of all fields into
 * one error, so a single answer can name several. FolderForm looks only at the spelling of a path
 * and does not touch the file system.
 */
#include "server/plugins/pickup-terminal/settings.h"

#include <algorithm>
#include <set>

#include "base/json/record.h"
#include "base/text.h"
#include "server/plugin/answers.h"

namespace veltrano::plugins::pickupterminal {

void Rule::JsonFields(json::Fields<Rule>& f) {
  f.Field("enabled", &Rule::Enabled);
  f.Field("deviceStatuses", &Rule::DeviceStatuses);
  f.Field("status", &Rule::Status);
  f.Field("sendMail", &Rule::SendMail);
  f.Field("sendBcc", &Rule::SendBcc);
  f.Field("mailTemplateId", &Rule::MailTemplateID);
  f.Field("mailSubject", &Rule::MailSubject);
  f.Field("mailText", &Rule::MailText);
}

void Settings::JsonFields(json::Fields<Settings>& f) {
  f.Field("folder", &Settings::Folder);
  f.Field("fileName", &Settings::FileName);
  f.Field("intervalSeconds", &Settings::IntervalSeconds);
  f.Field("in", &Settings::In);
  f.Field("out", &Settings::Out);
  f.Field("customerNumber", &Settings::CustomerNumber);
  f.Field("customerName", &Settings::CustomerName);
}

void LastFile::JsonFields(json::Fields<LastFile>& f) {
  f.Field("name", &LastFile::Name);
  f.Field("readAt", &LastFile::ReadAt);
  f.Field("lines", &LastFile::Lines);
}

void PassStatus::JsonFields(json::Fields<PassStatus>& f) {
  f.Field("checkedAt", &PassStatus::CheckedAt);
  f.Field("result", &PassStatus::Result);
  f.Field("lastFile", &PassStatus::LastFile, json::kOmitEmpty);
}

namespace {

void Trim(std::string& s) { s = std::string(text::TrimSpace(s)); }

// Keeps the first of equal codes in their given order: "30", " ", "30 ", "50" becomes "30", "50".
void NormaliseRule(Rule& r) {
  Trim(r.Status);
  Trim(r.MailTemplateID);
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const std::string& status : r.DeviceStatuses) {
    std::string trimmed(text::TrimSpace(status));
    // The set receives a copy, so the string can still be moved into the kept list afterwards.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    kept.push_back(std::move(trimmed));
  }
  r.DeviceStatuses = std::move(kept);
  // A blind copy has no meaning without a mail; clearing it here keeps the stored rule consistent.
  if (!r.SendMail) r.SendBcc = false;
}

// Covers the C0 range, DEL and the C1 range, so U+0085 counts as a control character too.
bool Control(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Steps by decoded characters and not by bytes; otherwise the trailing bytes of a UTF-8 sequence
// could pass for characters of their own.
bool AnyRune(std::string_view s, bool (*pred)(char32_t)) {
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s, i);
    if (pred(r.rune)) return true;
    i += static_cast<std::size_t>(r.size);
  }
  return false;
}

// Printable ASCII (space to tilde) without "<" and ">": what the terminal's code fields may carry.
bool CodeText(std::string_view s) {
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they lie below
  // the space, as positive ones above the tilde. An empty text passes.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~' && c != '<' && c != '>'; });
}

// Separators are refused inside a code, among them the Arabic, fullwidth and ideographic commas,
// so "40;60" is reported and not stored as one code that no event would match.
bool DeviceStatusRune(char32_t r) {
  return r == '"' || r == ',' || r == ';' || r == U'\u060C' || r == U'\uFF0C' || r == U'\u3001' || Control(r) ||
         text::IsSpace(r);
}

bool DeviceStatusesValid(const std::vector<std::string>& statuses) {
  if (statuses.size() > 20) return false;
  return std::none_of(statuses.begin(), statuses.end(),
                      [](const std::string& s) { return text::RuneCount(s) > 20 || AnyRune(s, DeviceStatusRune); });
}

bool KnownStatus(std::string_view s) { return s.empty() || s == "pickupready" || s == "delivered" || s == "complete"; }

// A rule is checked even when it is disabled. The prefix, "in" or "out", makes up the field name,
// as in "in.status".
void ValidateRule(plugin::Faults& faults, const std::string& prefix, const Rule& r) {
  if (!DeviceStatusesValid(r.DeviceStatuses)) faults.Malformed(prefix + ".deviceStatuses");
  if (!KnownStatus(r.Status)) {
    // An unknown status is reported as malformed only; the missing status of a mail rule is a
    // separate case, so the field gets one fault at most.
    faults.Malformed(prefix + ".status");
  } else if (r.SendMail && r.Status.empty()) {
    faults.Required(prefix + ".status");
  }
  if (r.SendMail && r.MailTemplateID.empty()) {
    faults.Required(prefix + ".mailTemplateId");
  } else if (r.MailTemplateID.size() > 256) {
    // This limit and the two below count bytes, unlike the character counts used for names and
    // folders.
    faults.TooLong(prefix + ".mailTemplateId", 256);
  }
  if (r.MailSubject && r.MailSubject->size() > 1000) faults.TooLong(prefix + ".mailSubject", 1000);
  if (r.MailText && r.MailText->size() > 100000) faults.TooLong(prefix + ".mailText", 100000);
}

// A server or share name of the two-slash form.
bool ShareName(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

}  // namespace

void Normalise(Settings& s) {
  Trim(s.Folder);
  Trim(s.FileName);
  Trim(s.CustomerNumber);
  Trim(s.CustomerName);
  NormaliseRule(s.In);
  NormaliseRule(s.Out);
}

bool FolderForm(std::string_view folder) {
  // An empty folder fails this function because it lacks the leading slash, so Validate asks for
  // emptiness before calling it.
  if (text::RuneCount(folder) > 1024 || AnyRune(folder, Control)) return false;
  if (!folder.starts_with('/') || folder.find('\\') != std::string_view::npos) return false;
  if (!folder.starts_with("//")) return true;
  // Linux reads "//nas/share" as a local path: the two-slash form still names a server and a share.
  const std::string_view rest = folder.substr(2);
  // For "//nas/share/pickup" the rest is "nas/share/pickup": the server is "nas" and the share
  // "share". "//nas" has no slash left, and "///share" gives an empty server name; both fail.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !ShareName(rest.substr(0, slash))) return false;
  const std::string_view share = rest.substr(slash + 1);
  return ShareName(share.substr(0, share.find('/')));
}

Error Validate(const Settings& s) {
  plugin::Faults faults = plugin::NewFaults();
  if (!s.Folder.empty() && !FolderForm(s.Folder)) faults.Malformed("folder");

  if (s.FileName.empty()) {
    faults.Required("fileName");
  } else if (text::RuneCount(s.FileName) > 255) {
    // The name must stay a single entry inside the folder, so separators and the dot names are
    // refused. The ending ".veltrano" is the one seen on the file recorded as read in
    // settings_test.cpp.
    faults.TooLong("fileName", 255);
  } else if (s.FileName == "." || s.FileName == ".." || s.FileName.find_first_of("/\\:") != std::string::npos ||
             AnyRune(s.FileName, Control) || s.FileName.ends_with(".veltrano")) {
    faults.Malformed("fileName");
  }

  if (s.IntervalSeconds < 10 || s.IntervalSeconds > 3600) faults.OutOfRange("intervalSeconds", 10, 3600);

  // Both customer texts end up between angle brackets in the label's code, hence the restricted
  // characters. Empty ones may be saved, but the label is then refused as not configured.
  if (text::RuneCount(s.CustomerNumber) > 12) {
    faults.TooLong("customerNumber", 12);
  } else if (!CodeText(s.CustomerNumber)) {
    faults.Malformed("customerNumber");
  }
  if (text::RuneCount(s.CustomerName) > 24) {
    faults.TooLong("customerName", 24);
  } else if (!CodeText(s.CustomerName)) {
    faults.Malformed("customerName");
  }

  ValidateRule(faults, "in", s.In);
  ValidateRule(faults, "out", s.Out);
  return faults.Err();
}

}  // namespace veltrano::plugins::pickupterminal
