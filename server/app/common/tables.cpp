/*
 * Holds the fixed patterns, codes and errors that other parts of the program look up, and reports
 * a failed start to the user. The patterns are compiled and the two errors built once, during
 * static initialisation, and the accessors hand out references to them. Static initialisers in
 * other source files must not call those accessors, because the order between files is not fixed.
 * The remaining functions keep no state of their own.
 */
#include "server/app/common/tables.h"

#include <cstdlib>
#include <iostream>

#include <re2/re2.h>

#include "agentkit/noticebox/noticebox.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::app {
namespace {

const re2::RE2& compiled(const char* pattern) {
  // Never destroyed: background tasks may still match while the process ends.
  auto* re = new re2::RE2(pattern, re2::RE2::Quiet);
  // Quiet keeps RE2 from logging a bad pattern, so this check is what makes one noticed, by ending
  // the program at start.
  if (!re->ok()) std::abort();  // a pattern of the program text
  return *re;
}

// Built at start, before the first request reads them.
const struct Tables {
  // Anchored at both ends, so \".restore-12.part\" matches and \".restore-12.part.old\" does not.
  const re2::RE2& backupLeftover =
      compiled(R"(^(\.restore-[0-9]+|veltrano-(auto|manual)-[0-9]{8}-[0-9]{6}\.sql)\.part$)");
  const re2::RE2& backupCopyLeftover = compiled(R"(^\.veltrano-copy-[0-9]+\.part$)");
  const re2::RE2& protectedKeyLeftover = compiled(R"(^\.protected-key-[A-Za-z0-9]+$)");
  // Group 1 is auto or manual, and group 2 the two runs of digits. A name still ending in .part
  // does not match.
  const re2::RE2& backupName = compiled(R"(^veltrano-(auto|manual)-([0-9]{8}-[0-9]{6})\.sql$)");
  // Only the start is anchored, so a whole path matches by its beginning, with either slash after
  // the colon.
  const re2::RE2& drivePath = compiled(R"(^[A-Za-z]:[\\/])");
  const re2::RE2& sharePath = compiled(R"(^(\\\\|//)[^\\/]+[\\/][^\\/]+)");
  const re2::RE2& selectedBackup = compiled(R"(^selected-[0-9a-f]{32}$)");
  const re2::RE2& uploadedBackup = compiled(R"(^manual-[0-9]{8}T[0-9]{6}\.[0-9]{9}Z-[0-9a-f]{32}$)");
  // Takes the text between the tags along with them, across lines and in any letter case. The tag
  // pattern below would leave that text standing.
  const re2::RE2& mailActiveParts = compiled(
      R"((?is)<(script|style|iframe|object|embed|noscript)\b.*?</(script|style|iframe|object|embed|noscript)\s*>)");
  const re2::RE2& mailTag = compiled(R"((?s)<[^>]*>)");
  const Error rehearsal =
      errors::Errorf("app: no assignment while rehearsing: %w", prescriptions::kErrAssignmentUnavailable);
  const Error missingSeam =
      apperr::New("internal.unavailable").Wrap(errors::New("app: the shop transport has no requested seam"));
} kTables;

}  // namespace

const re2::RE2& backupLeftoverPattern() { return kTables.backupLeftover; }
const re2::RE2& backupCopyLeftoverPattern() { return kTables.backupCopyLeftover; }
const re2::RE2& protectedKeyLeftoverPattern() { return kTables.protectedKeyLeftover; }
const re2::RE2& backupNamePattern() { return kTables.backupName; }
const re2::RE2& drivePathPattern() { return kTables.drivePath; }
const re2::RE2& sharePathPattern() { return kTables.sharePath; }
const re2::RE2& selectedBackupPattern() { return kTables.selectedBackup; }
const re2::RE2& uploadedBackupPattern() { return kTables.uploadedBackup; }
const re2::RE2& mailActivePartsPattern() { return kTables.mailActiveParts; }
const re2::RE2& mailTagPattern() { return kTables.mailTag; }

std::string_view printerFaultCode(std::string_view remedy) {
  for (const auto& [r, code] : printerFaultCodes) {
    if (r == remedy) return code;
  }
  // A remedy that is not in the table gets this general code, so the result is never empty for an
  // unknown one.
  return "print.printer_reason";
}

// Kinds outside 1 to 3 give an empty name, which callers have to handle.
std::string_view productTypeDocumentName(int kind) {
  switch (kind) {
    case 1: return "plausibilitaetspruefung";
    case 2: return "herstellungsanweisung";
    case 3: return "pruefanweisung";
    default: return "";
  }
}

// Room for 5100 entries of the given length once encoded, plus 4 MiB. For 100 bytes that is 510000
// raw bytes, 680000 symbols and a limit of 4874304.
std::size_t localHardwareRecordLimit(std::size_t longestEntryBytes) {
  const std::size_t raw = 5100 * longestEntryBytes;
  // Unpadded base64url: four symbols per three bytes, rounded up without the padding.
  return (raw / 3) * 4 + (raw % 3 == 0 ? 0 : raw % 3 + 1) + 4 * 1024 * 1024;
}

const Error& rehearsalAssignmentError() { return kTables.rehearsal; }
const Error& missingShopSeamError() { return kTables.missingSeam; }

// Only a NUL in the text gives an error. A window that cannot be shown is not reported, since the
// message then goes to standard error.
Error startupFailureNotice(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) {
    return errors::New("app: the start-up failure text holds a NUL character");
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // The window is tried only if one of the variables is set and not empty. Show returns an empty
  // Error on success, hence the negation.
  if (((display && *display) || (wayland && *wayland)) && !noticebox::Show(message)) return Error();
  std::cerr << "Veltrano: " << message << std::endl;
  return Error();
}

}  // namespace veltrano::app
