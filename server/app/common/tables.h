// The application layer's fixed tables and values, built once before the first request and read by
// the backup, partner, log-sharing, server-window and printing parts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace re2 {
class RE2;
}

namespace veltrano::app {

// Backup files.
const re2::RE2& backupLeftoverPattern();        // unfinished restores and backups in the backup folder
const re2::RE2& backupCopyLeftoverPattern();    // unfinished copies in the second backup folder
const re2::RE2& protectedKeyLeftoverPattern();  // temporary files of the protected master key
const re2::RE2& backupNamePattern();            // finished backups: kind and time stamp
const re2::RE2& drivePathPattern();             // a second backup folder given as a drive path
const re2::RE2& sharePathPattern();             // ... or as a network share
const re2::RE2& selectedBackupPattern();        // a backup chosen in the server window
const re2::RE2& uploadedBackupPattern();        // a backup handed in for a recovery

// Partner API paths that count as reads.
inline constexpr std::array<std::string_view, 4> partnerReadViews{"orders/orders", "prescriptions/prescriptions",
                                                                  "wawi/products", "wawi/products/stock"};
// Shared log files by source name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> sharedLogFiles{{
    {"veltrano", "veltrano.log"},
    {"activity", "activity.jsonl"},
}};
// The only paths the server window opens as change streams.
inline constexpr std::array<std::string_view, 2> windowChangeStreams{"/api/v1/data-changes",
                                                                     "/api/v1/server-management/data-changes"};

// The error code of the remedy a printer status asks for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> printerFaultCodes{{
    {"out_of_paper", "print.out_of_paper"},
    {"media_jam", "print.media_jam"},
    {"cover_open", "print.cover_open"},
    {"ink_empty", "print.ink_empty"},
    {"label_slot", "print.label_slot"},
    {"offline", "print.agent_unreachable"},
}};
// "print.printer_reason" for any remedy outside the table.
std::string_view printerFaultCode(std::string_view remedy);

// File names of the product-type documents by kind 1 to 3; empty for another kind.
std::string_view productTypeDocumentName(int kind);

// Mail bodies: active elements with their content, then every remaining tag.
const re2::RE2& mailActivePartsPattern();
const re2::RE2& mailTagPattern();

// Twice the default refresh interval plus one nanosecond.
inline constexpr std::chrono::nanoseconds staleWarningDefault =
    std::chrono::seconds(1200) + std::chrono::nanoseconds(1);
// The limit key of a product with neither PZN nor name.
inline constexpr std::string_view emptyProductLimitKey = "name:";
// The pharmacy under which partner credentials are tested before a pharmacy exists.
inline constexpr std::string_view setupProbeTenant = "setup-probe";

// The byte length of the longest local print-flow journal entry; defined with the workstation's local
// print flow.
std::size_t longestPrintFlowEntryBytes();
// The largest sealed local-hardware record for that entry length: the unpadded base64url length of
// 5100 entries, plus 4 MiB.
std::size_t localHardwareRecordLimit(std::size_t longestEntryBytes);

const Error& rehearsalAssignmentError();
const Error& missingShopSeamError();
inline const Error kErrInstallationSealedElsewhere =
    errors::New("servermanagement: the installation's records are sealed under another master key");
inline const Error kErrNoServerInstallation =
    errors::New("servermanagement: the store holds no completed server installation");

// Tells the person who started the server why it could not start: a modal error dialog titled
// "Veltrano" when a display is at hand, else the text on standard error. A text holding a NUL
// character is refused and nothing is shown.
[[nodiscard]] Error startupFailureNotice(std::string_view message);

}  // namespace veltrano::app
