// The server bootstrap: installation state kept outside the database in sealed private files of the
// bootstrap directory. This header holds what every file kind shares: the one profile error, the
// context labels, and the byte types of the sealed records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/secret.h"

namespace veltrano::bootstrap {

// Nearly every check of the bootstrap files gives this one value; it never says which file or rule
// failed, so that nothing of a secret or a record leaks through an error text.
inline const Error kErrProfile = errors::New("bootstrap: installation profile is invalid or cannot be decrypted");
// The clock is before the server authority's start, or the authority has no time left for a leaf.
inline const Error kErrClockBeforeCA = errors::New("bootstrap: the clock is before the server CA");

// Context labels, one per kind of sealed file. Each binds a file's content to its kind, so that no file
// opens under another kind's name. They are part of the stored format: never change a value once files
// exist, and keep every value distinct.
namespace label {
inline constexpr std::string_view kRuntimeProfileServer = "veltrano.runtime-profile.v1.server";
inline constexpr std::string_view kRuntimeProfileDesktop = "veltrano.runtime-profile.v1.desktop";
inline constexpr std::string_view kActivationServer = "veltrano.runtime-activation.v1.server";
inline constexpr std::string_view kActivationDesktop = "veltrano.runtime-activation.v1.desktop";
inline constexpr std::string_view kPairingPending = "veltrano.pairing-pending.v1";
// Followed by the file name ("pairing-attempt.sealed", "pairing-attempt-owner.sealed",
// "pairing-discard.sealed").
inline constexpr std::string_view kAttemptFamilyPrefix = "veltrano.pairing-attempt.v1/";
// Followed by the file name ("network-activation.sealed").
inline constexpr std::string_view kProgressFamilyPrefix = "veltrano.pairing-progress.v1/";
inline constexpr std::string_view kServerTLSState = "veltrano.server-tls-state.v1";
inline constexpr std::string_view kDatabaseRestoreIntent = "veltrano.database-restore.intent.v1";
inline constexpr std::string_view kDatabaseRestoreState = "veltrano.database-restore.state.v1";
inline constexpr std::string_view kDatabaseRestoreActivation = "veltrano.database-restore.activation.v1";
inline constexpr std::string_view kServerRecoveryFence = "veltrano.server-recovery.fence.v1";
inline constexpr std::string_view kServerRecoveryState = "veltrano.server-recovery.state.v1";
// The learned CAs of a workstation; 28 characters.
inline constexpr std::string_view kClientTrust = "veltrano.client-trust-cas.v1";
}  // namespace label

// Owned bytes that are overwritten with zeros when they go away: plaintext records, sealed bytes,
// private keys. Copies are wiped on their own.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view s) : data_(s) {}
  explicit SecretBytes(const char* s) : data_(s) {}
  explicit SecretBytes(std::string&& s) : data_(std::move(s)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.Clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      Clear();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Clear();
      data_ = std::move(o.data_);
      o.Clear();
    }
    return *this;
  }
  ~SecretBytes() { secret::Wipe(data_); }

  std::string_view View() const { return data_; }
  std::span<const std::uint8_t> Span() const {
    return {reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()};
  }
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  // Wipes and empties.
  void Clear() {
    secret::Wipe(data_);
    data_.clear();
  }
  // For building in place; the caller keeps the content secret.
  std::string& Mutable() { return data_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.data_ == b.data_; }

 private:
  std::string data_;
};

// As standard base64 with padding, as a byte string is.
void to_json(json::Writer& w, const SecretBytes& b);
Error from_json(const json::Value& j, SecretBytes& out, json::Decoder& d);
inline bool json_is_empty(const SecretBytes& b) { return b.empty(); }
inline std::string json_type_name(const SecretBytes*) { return "[]uint8"; }

// A secret text (a device token, a connection string): a JSON string, wiped as SecretBytes is.
class SecretText : public SecretBytes {
 public:
  using SecretBytes::SecretBytes;
};
void to_json(json::Writer& w, const SecretText& t);
Error from_json(const json::Value& j, SecretText& out, json::Decoder& d);
inline std::string json_type_name(const SecretText*) { return "string"; }

// A SHA-256 digest; in JSON an array of 32 integers from 0 to 255 (not a base64 text).
struct Digest {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const Digest&, const Digest&) = default;
  bool IsZero() const { return *this == Digest{}; }
};
void to_json(json::Writer& w, const Digest& d);
Error from_json(const json::Value& j, Digest& out, json::Decoder& d);
inline std::string json_type_name(const Digest*) { return "[32]uint8"; }

// The SHA-256 digest of data.
Digest SHA256(std::string_view data);

}  // namespace veltrano::bootstrap
