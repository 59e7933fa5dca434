// The server connection file: plain JSON that the administrator carries from the server to a workstation,
// with the server's public origin, the PEM of its local authority and the demonstration flag. Nothing
// in it is secret; it is read strictly, and the workstation can swap the authority after the user has
// confirmed a rotated one.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/bootstrap/listener.h"

namespace veltrano::bootstrap {

inline constexpr std::string_view kServerConnectionFormat = "veltrano-server-connection";
inline constexpr std::size_t kServerConnectionMaxBytes = 65536;

struct serverConnectionDocument {
  bool Demo = false;
  std::string Format;
  std::int64_t Version = 0;
  std::string Origin;
  std::string CACertificatePEM;

  friend bool operator==(const serverConnectionDocument&, const serverConnectionDocument&) = default;
  static void JsonFields(json::Fields<serverConnectionDocument>& f) {
    f.Field("demo", &serverConnectionDocument::Demo, json::kOmitEmpty);
    f.Field("format", &serverConnectionDocument::Format);
    f.Field("version", &serverConnectionDocument::Version);
    f.Field("origin", &serverConnectionDocument::Origin);
    f.Field("caCertificatePEM", &serverConnectionDocument::CACertificatePEM);
  }
};

// What a workstation takes from a checked file.
class ServerDescriptor {
 public:
  ServerDescriptor(bool demo, std::string origin, std::string caPEM)
      : demo_(demo), origin_(std::move(origin)), ca_(std::move(caPEM)) {}
  bool Demo() const { return demo_; }
  const std::string& Origin() const { return origin_; }
  const std::string& CACertificatePEM() const { return ca_; }

 private:
  bool demo_;
  std::string origin_;
  std::string ca_;
};

struct ServerConnectionStructure {
  serverConnectionDocument Document;
  X509Cert Authority;
};

// The file for the server's current listener material; refused unless the material serves at now.
Result<std::string> ExportServerConnectionMode(const ServerListener& listener, time::Time now, bool demo);
// The full check, the authority valid at now included.
Result<ServerDescriptor> ParseServerConnection(std::string_view file, time::Time now);
// The check without a clock.
Result<ServerConnectionStructure> parseServerConnectionStructure(std::string_view file);
// The same file with another authority.
Result<std::string> RepinServerConnection(std::string_view file, std::string_view authorityPEM, time::Time now);
// The strict reader: the five known members (exact names, none twice), nothing after the object.
Result<serverConnectionDocument> decodeServerConnection(std::string_view file);

}  // namespace veltrano::bootstrap
