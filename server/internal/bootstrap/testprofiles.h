// Valid server and workstation profiles for the package's tests.
#pragma once

#include <string>

#include "server/internal/bootstrap/listener.h"
#include "server/internal/bootstrap/profile.h"

namespace veltrano::bootstrap::testing {

class CountingSource : public rand::Source {
 public:
  Error Read(std::span<std::uint8_t> buf) override {
    // With n_ starting at 1 the bytes are 138, then 269 mod 256 = 13, then 144; as 131 is odd, the
    // 256 values all occur before the sequence repeats.
    for (auto& b : buf) b = static_cast<std::uint8_t>(n_++ * 131 + 7);
    return Error();
  }

 private:
  std::uint64_t n_ = 1;
};

inline const ServerListener& Listener() {
  // Generated on the first call and then shared, so the certificates are the same wherever a test
  // process asks for them.
  static const ServerListener l = [] {
    CountingSource random;
    return *GenerateServerListener("0.0.0.0:17483", "https://pharmacy.local:17483", time::Date(2026, 5, 4), &random);
  }();
  return l;
}

inline const std::string kToken(43, 'T');

inline Profile ServerProfile() {
  Profile p;
  p.Version = 1;
  p.Role = "server";
  p.Postgres = PostgresConnection{SecretText("postgres://veltrano:pw@127.0.0.1:5432/veltrano")};
  p.Listener = Listener();
  return p;
}

inline Profile DesktopProfile() {
  Profile p;
  p.Version = 1;
  p.Role = "desktop";
  p.Mode = "network";
  // Takes the authority certificate from the listener that ServerProfile uses, so the two profiles
  // belong together.
  p.Connection =
      ServerConnection{false, "https://pharmacy.local:17483/", Listener().CACertificatePEM, SecretText(kToken)};
  return p;
}

}  // namespace veltrano::bootstrap::testing
