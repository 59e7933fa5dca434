#include "server/internal/integrations/shop/fingerprint.h"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "base/json/writer.h"
#include "server/internal/domain/inventory/vocabulary.h"

namespace veltrano::shop {
namespace {

std::string_view kindWord(inventory::Kind k) {
  switch (k) {
    case inventory::Kind::kFlower: return "flower";
    case inventory::Kind::kExtract: return "extract";
    default: return "undeclared";
  }
}

bool fullyKnown(const Line& l) { return l.Amount.IsSet() && l.Amount.Value() > 0 && !l.Name.empty(); }

// The digest as 64 lower-case hex digits; empty when the digest cannot be computed.
std::string sha256Hex(std::string_view bytes) {
  // Fetched once: an implicit fetch on every digest costs more than hashing a small order.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                  &EVP_MD_free);
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, md.get(), nullptr) != 1 ||
      n != digest.size())
    return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string intakeFingerprintBytes(const Order& order) {
  if (order.Lines.empty()) return "";
  for (const Line& l : order.Lines) {
    if (!fullyKnown(l)) return "";
  }
  // HTML escaping stays on: stored approvals are keyed by these exact bytes.
  json::Writer w(json::EncodeOptions{.escape_html = true});
  w.BeginObject();
  w.Key("Pharmacy");
  w.Int(order.PharmacyID);
  w.Key("FirstName");
  w.String(order.Customer.FirstName);
  w.Key("LastName");
  w.String(order.Customer.LastName);
  w.Key("Prescription");
  w.String(order.Prescription);
  w.Key("Lines");
  w.BeginArray();
  for (const Line& l : order.Lines) {
    w.BeginObject();
    w.Key("Name");
    w.String(l.Name);
    w.Key("Slug");
    w.String(l.Slug);
    w.Key("PZN");
    w.String(l.PZN);
    w.Key("Kind");
    w.String(kindWord(l.Kind));
    w.Key("THC");
    w.String(l.THC);
    w.Key("CBD");
    w.String(l.CBD);
    w.Key("Amount");
    w.Float(l.Amount.Value());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (w.Failed()) return "";
  return w.Take();
}

std::string intakeFingerprint(const Order& order) {
  if (!order.Lines.empty()) {
    const std::string bytes = intakeFingerprintBytes(order);
    return bytes.empty() ? std::string() : sha256Hex(bytes);
  }
  if (order.Intake != nullptr && intakeIdentity(order) == order.Intake->identity) return order.Intake->fingerprint;
  return "";
}

intakeProjectionIdentity intakeIdentity(const Order& order) {
  return intakeProjectionIdentity{
      .number = order.Number,
      .shopID = order.ID,
      .firstName = order.Customer.FirstName,
      .lastName = order.Customer.LastName,
      .prescription = order.Prescription,
      .pharmacy = order.PharmacyID,
      .createdAt = order.CreatedAt.UTC(),
  };
}

void attachIntakeEvidence(Order& order) {
  std::string fingerprint = intakeFingerprint(order);
  if (fingerprint.empty()) return;
  order.Intake = std::make_shared<const OrderIntakeEvidence>(
      OrderIntakeEvidence{.identity = intakeIdentity(order), .fingerprint = std::move(fingerprint)});
}

}  // namespace veltrano::shop
