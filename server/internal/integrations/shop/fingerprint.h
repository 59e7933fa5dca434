// The intake fingerprint of a shop order: the SHA-256 of the order content an intake approval is bound
// to (pharmacy, patient name, prescription state, the prescribed lines), and the evidence that lets a
// copy without lines still answer the fingerprint of the complete order.
#pragma once

#include <cstdint>
#include <string>

#include "base/time/time.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

// The fields an attached fingerprint stays valid for.
struct intakeProjectionIdentity {
  std::string number;
  std::string shopID;
  std::string firstName;
  std::string lastName;
  std::string prescription;
  std::int64_t pharmacy = 0;
  time::Time createdAt;  // UTC

  // Texts exactly, the creation time as the same instant.
  friend bool operator==(const intakeProjectionIdentity&, const intakeProjectionIdentity&) = default;
};

// The fingerprint computed while the lines were present, with the identity it was computed for.
struct OrderIntakeEvidence {
  intakeProjectionIdentity identity;
  std::string fingerprint;
};
using reducedIntakeEvidence = OrderIntakeEvidence;

// 64 lower-case hex digits, or empty when the content is not fully known: a line without a positive
// amount or without a name, or no lines and no evidence that matches the order.
std::string intakeFingerprint(const Order& order);
intakeProjectionIdentity intakeIdentity(const Order& order);
// The bytes the fingerprint hashes; empty when some line is not fully known or there is none.
std::string intakeFingerprintBytes(const Order& order);
// Attaches the fingerprint of the complete order as evidence, when it has one.
void attachIntakeEvidence(Order& order);

}  // namespace veltrano::shop
