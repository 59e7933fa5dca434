// A workstation's learned server CAs: the authorities its server announced besides the one pinned at
// pairing, kept as sealed "trust-" generations written in pairs, so that one lost file costs nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/tls.h"
#include "base/json/record.h"

namespace veltrano::bootstrap {

inline constexpr std::string_view kClientTrustPrefix = "trust-";
inline constexpr std::size_t kMaxLearnedCAs = 4;

// A record with one more CA, and whether anything changed.
struct ClientTrustChange;

struct ClientTrust {
  std::int64_t Version = 0;
  std::uint64_t Generation = 0;
  // The fingerprint of the CA pinned at pairing: binds the files to this pairing.
  std::string Installation{};
  // PEM texts, oldest first.
  std::vector<std::string> CAs{};
  // Readable generations holding the same CA list as the newest readable one; never stored.
  int copies = 0;

  // The candidate's fingerprint is set and is the pinned CA's or a learned CA's.
  bool Holds(std::string_view pinned, std::string_view candidate) const;
  // The record with candidate learned; the candidate and the announced CAs are kept when the list
  // overflows, the oldest other CA goes first.
  Result<ClientTrustChange> With(std::string_view pinned, std::string_view candidate,
                                 const std::vector<std::string>& announced) const;
  // The pinned CA, then every learned CA.
  Result<std::shared_ptr<const http::CertPool>> Pool(std::string_view pinned) const;
  bool Redundant() const { return copies > 1; }

  static void JsonFields(json::Fields<ClientTrust>& f) {
    f.Field("version", &ClientTrust::Version);
    f.Field("generation", &ClientTrust::Generation);
    f.Field("installation", &ClientTrust::Installation);
    f.Field("cas", &ClientTrust::CAs);
  }
};

struct ClientTrustChange {
  ClientTrust Trust{};
  bool Changed = false;
};

struct LoadedClientTrust {
  ClientTrust Trust{};
  // Only an unreadable directory; Trust is then the base record of the pinned CA.
  Error Err{};
};

// The newest readable generation for this pinning, with its copies counted; the pinned CA's own
// record when none is readable. An unreadable pinned CA fails as the installation-profile error.
Result<LoadedClientTrust> LoadClientTrust(std::string_view dir, std::string_view masterKey, std::string_view pinned);
// Writes the record as two new generations and gives back what the last successful write stored.
Result<ClientTrust> SaveClientTrust(std::string_view dir, std::string_view masterKey, const ClientTrust& record);

}  // namespace veltrano::bootstrap
