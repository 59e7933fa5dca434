#include "server/internal/integrations/shop/fingerprint.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "base/json/writer.h"
#include "server/internal/domain/inventory/vocabulary.h"

namespace veltrano::shop {
namespace {

// The encoder's number text of a positive amount. Whole grams below 2^53, the common case, are their
// integer digits, which is the shortest text of such a double; the rest goes through the encoder.
bool appendAmount(std::string& out, double v) {
  if (v >= 1 && v < 9007199254740992.0 && v == std::trunc(v)) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, r.ptr);
    return true;
  }
  auto text = json::FormatFloat(v);
  if (!text) return false;
  out += *text;
  return true;
}

bool fullyKnown(const Line& l) { return l.Amount.IsSet() && l.Amount.Value() > 0 && !l.Name.empty(); }

// The digest as 64 lower-case hex digits; empty when the digest cannot be computed.
std::string sha256Hex(std::string_view bytes) {
  // Fetched once, and one context kept per thread: a fetch or a context per digest costs more than
  // hashing a small order.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                  &EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) != 1 || n != digest.size())
    return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

// Appends the record's bytes to out; false when some line is not fully known or there is none.
bool encodeRecord(const Order& order, std::string& out) {
  if (order.Lines.empty()) return false;
  std::size_t size = 96 + order.Customer.FirstName.size() + order.Customer.LastName.size() + order.Prescription.size();
  for (const Line& l : order.Lines) {
    if (!fullyKnown(l)) return false;
    size += 112 + l.Name.size() + l.Slug.size() + l.PZN.size() + l.THC.size() + l.CBD.size();
  }
  // The member names need no escaping and are written as they are; every text goes through the JSON
  // encoder's quoting with HTML escaping on, since stored approvals are keyed by these exact bytes.
  out.reserve(out.size() + size);
  out += R"({"Pharmacy":)";
  out += std::to_string(order.PharmacyID);
  out += R"(,"FirstName":)";
  json::AppendQuoted(out, order.Customer.FirstName, true);
  out += R"(,"LastName":)";
  json::AppendQuoted(out, order.Customer.LastName, true);
  out += R"(,"Prescription":)";
  json::AppendQuoted(out, order.Prescription, true);
  out += R"(,"Lines":[)";
  bool first = true;
  for (const Line& l : order.Lines) {
    out += first ? R"({"Name":)" : R"(,{"Name":)";
    first = false;
    json::AppendQuoted(out, l.Name, true);
    out += R"(,"Slug":)";
    json::AppendQuoted(out, l.Slug, true);
    out += R"(,"PZN":)";
    json::AppendQuoted(out, l.PZN, true);
    out += R"(,"Kind":")";
    out += inventory::ToString(l.Kind);
    out += R"(","THC":)";
    json::AppendQuoted(out, l.THC, true);
    out += R"(,"CBD":)";
    json::AppendQuoted(out, l.CBD, true);
    out += R"(,"Amount":)";
    if (!appendAmount(out, l.Amount.Value())) return false;
    out += '}';
  }
  out += "]}";
  return true;
}

}  // namespace

std::string intakeFingerprintBytes(const Order& order) {
  std::string out;
  if (!encodeRecord(order, out)) return "";
  return out;
}

std::string intakeFingerprint(const Order& order) {
  if (!order.Lines.empty()) {
    std::string bytes;
    if (!encodeRecord(order, bytes)) return "";
    return sha256Hex(bytes);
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
