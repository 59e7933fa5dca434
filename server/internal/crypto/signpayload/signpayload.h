// The canonical byte strings a pharmacist's release signature covers. A signature covers these exact
// bytes, so the same facts always give the same bytes: fixed member order, no white space, times in UTC
// with milliseconds, masses in grams.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::crypto::signpayload {

inline const Error kErrIncompletePayload = errors::New("signpayload: incomplete payload");
inline const Error kErrWeightOutOfRange = errors::New("signpayload: weight out of range");
inline const Error kErrValueNotEncoded = errors::New("signpayload: value could not be encoded");

// The largest mass a protocol may carry: 10 kg.
inline constexpr std::int64_t kMaxMilligrams = 10'000'000;

// The facts of one filled order's weighing protocol.
struct Protocol {
  std::string OrderNumber;
  std::int64_t MeasuredMilligrams = 0;
  bool Unweighed = false;  // no weighing; MeasuredMilligrams must then be 0
  std::int64_t ExpectedMilligrams = 0;
  std::string ChargeNumber;  // empty when none
  time::Time RecordedAt;
  std::string SignedBy;
  time::Time SignedAt;

  // kErrIncompletePayload without order number, signer or either time; kErrWeightOutOfRange for a mass
  // outside 0 to 10 kg or a measured mass on an unweighed protocol.
  Result<std::string> Bytes() const;
};

// The signing account of a drawn signature.
struct Account {
  std::string ID;
  std::string Username;
  std::string Role;    // "admin", "pharmacist" or "assistant"
  std::string Source;  // "platform" or "settings"
  std::string Tenant;
};

// The evidence record of a drawn signature: the protocol bytes, the account and the drawing.
struct DrawnProtocol {
  signpayload::Protocol Protocol;
  signpayload::Account Account;
  std::string Image;

  // kErrIncompletePayload for a missing image, account id, username or tenant, or an unknown role or
  // source; then the protocol's own errors.
  Result<std::string> Bytes() const;
};

}  // namespace veltrano::crypto::signpayload
