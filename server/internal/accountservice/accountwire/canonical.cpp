#include <limits>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/codec.h"
#include "base/panic.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/accountservice/accountwire/labels.h"

namespace veltrano::accountwire {

namespace {

// Items of a 4-byte big-endian length and their bytes; the first item is the kind's label.
class CanonicalForm {
 public:
  explicit CanonicalForm(std::string_view label) { Text(label); }

  CanonicalForm& Text(std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw Panic("protocol: canonical field does not fit in a 32-bit length");
    }
    out_ += codec::BigEndian(s.size(), 4);
    out_.append(s);
    return *this;
  }
  CanonicalForm& Nonce(const accountwire::Nonce& n) {
    return Text(std::string_view(reinterpret_cast<const char*>(n.bytes.data()), n.bytes.size()));
  }
  CanonicalForm& Time(const accountwire::Time& t) {
    return Text(t.IsZero() ? std::string() : std::to_string(t.Unix()));
  }
  CanonicalForm& Count(std::size_t n) { return Text(std::to_string(n)); }
  CanonicalForm& Bool(bool b) { return Text(b ? std::string_view("\x01", 1) : std::string_view("\x00", 1)); }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kNoKey = 0;  // OpenSSL wants a pointer even for an empty key
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
    throw Panic("protocol: HMAC-SHA256 is not available");
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

std::string Request::Canonical() const {
  return CanonicalForm(labels::kRequest)
      .Text(instanceId)
      .Text(pharmacyId)
      .Text(userId)
      .Nonce(nonce)
      .Time(timestamp)
      .Text(hostname)
      .Take();
}

std::string PINSignInRequest::Canonical() const {
  return CanonicalForm(labels::kPINSignInRequest)
      .Text(instanceId)
      .Text(pharmacyId)
      .Text(userId)
      .Nonce(nonce)
      .Time(timestamp)
      .Text(pin)
      .Take();
}

std::string PINAccountsRequest::Canonical() const {
  return CanonicalForm(labels::kPINAccountsRequest)
      .Text(instanceId)
      .Text(pharmacyId)
      .Nonce(nonce)
      .Time(timestamp)
      .Take();
}

std::string ServerReportRequest::Canonical() const {
  CanonicalForm c(labels::kServerReportRequest);
  c.Text(instanceId).Text(pharmacyId).Nonce(nonce).Time(timestamp).Text(serverVersion).Time(startedAt);
  c.Count(clients.size());
  for (const ServerClient& cl : clients) {
    c.Text(cl.deviceId).Text(cl.instanceId).Text(cl.name).Text(cl.version).Text(cl.presence).Time(cl.lastSeenAt);
  }
  c.Text(update.scheduleId).Text(update.phase).Text(update.message);
  return c.Take();
}

std::string AccountSessionRequest::Canonical() const {
  return CanonicalForm(labels::kAccountSessionRequest)
      .Text(instanceId)
      .Text(pharmacyId)
      .Text(userId)
      .Nonce(nonce)
      .Time(timestamp)
      .Take();
}

std::string ServerLogsRequest::Canonical() const {
  CanonicalForm c(labels::kServerLogsRequest);
  c.Text(instanceId).Text(pharmacyId).Nonce(nonce).Time(timestamp).Count(lines.size());
  for (const LogLine& l : lines) c.Text(l.clientId).Text(l.source).Time(l.at).Text(l.text);
  return c.Take();
}

std::string DirectoryResponse::Canonical() const {
  CanonicalForm c(labels::kDirectoryResponse);
  c.Nonce(nonce).Time(serverTime).Count(accounts.size());
  for (const DirectoryAccount& a : accounts)
    c.Text(a.id).Text(a.username).Text(a.displayName).Text(a.role).Bool(a.active);
  return c.Take();
}

std::string ServerReportResponse::Canonical() const {
  CanonicalForm c(labels::kServerReportResponse);
  c.Nonce(nonce).Time(serverTime).Text(pharmacyId).Bool(schedule.has_value());
  if (schedule)
    c.Text(schedule->id).Text(schedule->targetVersion).Time(schedule->notBefore).Time(schedule->scheduledAt);
  return c.Take();
}

std::string ProfileToken::Canonical() const {
  return CanonicalForm(labels::kProfileToken)
      .Text(jti)
      .Text(instanceId)
      .Text(pharmacyId)
      .Text(userId)
      .Text(role)
      .Time(issuedAt)
      .Time(expiresAt)
      .Take();
}

std::string RequestMAC(std::string_view secret, const Request& r) { return HMACSHA256(secret, r.Canonical()); }
std::string PINSignInMAC(std::string_view secret, const PINSignInRequest& r) {
  return HMACSHA256(secret, r.Canonical());
}
std::string PINAccountsMAC(std::string_view secret, const PINAccountsRequest& r) {
  return HMACSHA256(secret, r.Canonical());
}
std::string ServerReportMAC(std::string_view secret, const ServerReportRequest& r) {
  return HMACSHA256(secret, r.Canonical());
}
std::string ServerLogsMAC(std::string_view secret, const ServerLogsRequest& r) {
  return HMACSHA256(secret, r.Canonical());
}
std::string AccountSessionMAC(std::string_view secret, const AccountSessionRequest& r) {
  return HMACSHA256(secret, r.Canonical());
}

}  // namespace veltrano::accountwire
