// Print-attempt keys: who printed which prepared document. The workstation program links this part to
// check a key before it begins a print call; it needs no store.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::repository::printing {

// The receipt errors, matched by identity.
inline const Error kErrInvalidReceipt = errors::New("printing: invalid outcome receipt");
inline const Error kErrReceiptNotFound = errors::New("printing: outcome receipt not found");
inline const Error kErrReceiptConflict = errors::New("printing: outcome receipt binding or completion conflict");

struct PrintAttemptKey {
  std::string ID;  // 32 lower-case hexadecimal characters
  std::string DeviceID;
  std::string Workstation;  // may be empty
  std::string UserID;
  std::string Generation;

  // None, or an error wrapping kErrInvalidReceipt that names the broken rule.
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const PrintAttemptKey&, const PrintAttemptKey&) = default;
};

// Exactly n characters of 0-9 and a-f.
bool isLowerHex(std::string_view s, std::size_t n);
// Valid UTF-8 without control characters (U+0000-U+001F, U+007F-U+009F); allowed names the ASCII
// controls that may appear anyway.
bool cleanText(std::string_view s, std::string_view allowed = {});

}  // namespace veltrano::repository::printing
