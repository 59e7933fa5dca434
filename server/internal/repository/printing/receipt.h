// Print receipts: the first report of one workstation print attempt, kept once in the journal under
// "print-attempt:" and the key's ID, with its print log entry when the attempt counts as a print.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/repository/printing/entry.h"
#include "server/internal/repository/printing/key.h"

namespace veltrano::repository::printing {

inline constexpr std::string_view kReceiptRefPrefix = "print-attempt:";
// The largest completion or stored row accepted.
inline constexpr std::size_t kMaxReceiptBytes = 1048576;

// "pending", "printed", "failed", "uncertain", "deduplicated" or "simulated".
using PrintState = std::string;
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStatePrinted = "printed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateUncertain = "uncertain";
inline constexpr std::string_view kStateDeduplicated = "deduplicated";
inline constexpr std::string_view kStateSimulated = "simulated";

struct PrintCompletion {
  std::string RequestDigest;   // 64 lower-case hexadecimal characters
  std::string DocumentDigest;  // likewise
  PrintState State;
  printing::Attempt Attempt;

  // Every state but "deduplicated" and "simulated" becomes a print log entry.
  bool logsAttempt() const;
  // The completion rules for key; an error wrapping kErrInvalidReceipt.
  [[nodiscard]] Error validate(const PrintAttemptKey& key) const;
};

struct PrintReceipt {
  PrintAttemptKey Key;
  PrintCompletion Completion;
  std::optional<printing::Entry> Entry;  // present exactly when the attempt was logged
  time::Time At;                         // UTC
};

// The receipt as messages carry it: {"key", "completion", "entry" (left out when none), "at"}, with the
// key's "workstation" left out when empty.
void to_json(json::Writer& w, const PrintReceipt& r);
Error from_json(const json::Value& j, PrintReceipt& r, json::Decoder& d);

// The completion's JSON; more than kMaxReceiptBytes is invalid. Completions compare by these bytes.
Result<std::string> encodeCompletion(const PrintCompletion& c);
Result<PrintCompletion> decodeCompletion(std::string_view json);
// The stored row {"kind": "print-outcome", "version": 1, "receipt": ...}.
Result<std::string> encodePrintReceiptRow(const PrintReceipt& r);
// A stored row checked as well formed for the expected key; kErrReceiptConflict when it belongs to the
// same ID under another key, kErrInvalidReceipt for any other fault.
Result<PrintReceipt> decodePrintReceipt(std::string_view payload, const PrintAttemptKey& expected);

}  // namespace veltrano::repository::printing
