// The installation profile: what an installed program needs before its runtime can start (its role; for
// the server the database connection and the TLS listener, for a workstation its server with the pinned
// authority and the device token). Sealed once into "runtime.sealed" and read at every start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/listener.h"

namespace veltrano::bootstrap {

// "server" or "desktop" (a workstation).
using Role = std::string;
inline constexpr std::string_view kRoleServer = "server";
inline constexpr std::string_view kRoleDesktop = "desktop";
// Empty for a server, "network" for a workstation.
using Mode = std::string;
inline constexpr std::string_view kModeNetwork = "network";

inline constexpr std::string_view kProfileFileName = "runtime.sealed";
inline constexpr std::size_t kProfileJSONLimit = 65536;
inline constexpr std::int64_t kProfileFileCap = 131072;

// A workstation's server.
struct ServerConnection {
  bool Demo = false;
  std::string Origin;
  SecretBytes CACertificate;  // PEM of the pinned authority; may be empty
  SecretText DeviceToken;

  std::string String() const { return "bootstrap.ServerConnection(redacted)"; }
  friend bool operator==(const ServerConnection&, const ServerConnection&) = default;
  static void JsonFields(json::Fields<ServerConnection>& f) {
    f.Field("demo", &ServerConnection::Demo, json::kOmitEmpty);
    f.Field("origin", &ServerConnection::Origin);
    f.Field("caCertificate", &ServerConnection::CACertificate, json::kOmitEmpty);
    f.Field("deviceToken", &ServerConnection::DeviceToken);
  }
};

// The server's database.
struct PostgresConnection {
  SecretText DSN;

  std::string String() const { return "bootstrap.PostgresConnection(redacted)"; }
  friend bool operator==(const PostgresConnection&, const PostgresConnection&) = default;
  static void JsonFields(json::Fields<PostgresConnection>& f) { f.Field("dsn", &PostgresConnection::DSN); }
};

struct Profile {
  std::int64_t Version = 0;
  bootstrap::Role Role;
  bootstrap::Mode Mode;
  std::optional<ServerConnection> Connection;
  std::optional<PostgresConnection> Postgres;
  std::optional<ServerListener> Listener;

  // kErrProfile unless the profile is valid for its role.
  [[nodiscard]] Error Validate() const;
  std::string String() const;
  friend bool operator==(const Profile&, const Profile&) = default;
  static void JsonFields(json::Fields<Profile>& f) {
    f.Field("version", &Profile::Version);
    f.Field("role", &Profile::Role);
    f.Field("mode", &Profile::Mode, json::kOmitEmpty);
    f.Field("connection", &Profile::Connection, json::kOmitEmpty);
    f.Field("postgres", &Profile::Postgres, json::kOmitEmpty);
    f.Field("listener", &Profile::Listener, json::kOmitEmpty);
  }
};

Result<SecretBytes> Seal(std::string_view masterKey, const Profile& profile);
// Opens a profile sealed for role; every failure is kErrProfile.
Result<Profile> Unseal(std::string_view masterKey, std::string_view role, std::string_view sealed);
// Seals and creates the file; never replaces one (the key vault's exists error).
[[nodiscard]] Error CreateFile(std::string_view path, std::string_view masterKey, const Profile& profile);
// Reads the file (key-vault errors as they are) and opens it for role.
Result<Profile> LoadFile(std::string_view path, std::string_view masterKey, std::string_view role);

// "runtime.sealed" in the bootstrap directory dir.
std::string profileLocation(std::string_view dir);
// The runtime-profile label of a role; empty for an unknown role.
std::string_view runtimeProfileLabel(std::string_view role);

bool validServerConnection(const ServerConnection& c);

}  // namespace veltrano::bootstrap
