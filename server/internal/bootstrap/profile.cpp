/*
 * Validates, seals and opens the installation profile and its file. Validate holds the rules for
 * each role and runs on both ways through: Seal calls it before anything is encrypted, Unseal
 * after decoding. The role also picks the sealing label, so a caller has to name the role it
 * expects when opening. CreateFile and LoadFile add only the key vault's file access and pass its
 * errors on.
 */
#include "server/internal/bootstrap/profile.h"

#include <algorithm>
#include <cctype>

#include "base/net/url.h"
#include "base/strconv.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/vaultwrites.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/platform/pgdsn/pgdsn.h"

namespace veltrano::bootstrap {
namespace {

constexpr std::size_t kMaxOrigin = 2048;
constexpr std::size_t kMinToken = 32;
constexpr std::size_t kMaxToken = 4096;
constexpr std::size_t kMaxCACertificate = 32768;
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

// At least one certificate block of the text parses (a bundle may hold other text between blocks).
bool HoldsCertificate(std::string_view pem) {
  // Starting again at at + 1 leaves the current marker behind, so a block that does not parse does
  // not hide a later one.
  for (std::size_t at = pem.find(kBeginCertificate); at != std::string_view::npos;
       at = pem.find(kBeginCertificate, at + 1)) {
    const std::size_t end = pem.find(kEndCertificate, at);
    // With no end marker from here on, no later block can be complete either.
    if (end == std::string_view::npos) return false;
    if (parseLeaf(pem.substr(at, end + kEndCertificate.size() - at))) return true;
  }
  return false;
}

}  // namespace

std::string_view runtimeProfileLabel(std::string_view role) {
  if (role == kRoleServer) return label::kRuntimeProfileServer;
  if (role == kRoleDesktop) return label::kRuntimeProfileDesktop;
  return {};
}

std::string profileLocation(std::string_view dir) { return filePath(dir, kProfileFileName); }

// Accepts an https origin with nothing but a host, an optional port and at most a "/" as path. The
// token must be 32 to 4096 bytes long.
bool validServerConnection(const ServerConnection& c) {
  if (c.Origin.size() > kMaxOrigin) return false;
  auto u = net::ParseURL(c.Origin);
  if (!u) return false;
  std::string scheme = u->Scheme;
  // Goes through unsigned char because std::tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (scheme != "https" || u->Host.empty() || u->User || !u->Opaque.empty() || !u->RawQuery.empty() || u->ForceQuery ||
      !u->Fragment.empty())
    return false;
  if (!u->Path.empty() && u->Path != "/") return false;
  if (const std::string port = u->Port(); !port.empty()) {
    auto n = strconv::ParseUint(port, 10, 64);
    // A missing port is fine, but a written one must be in range: 0 and 65536 are both refused.
    if (!n || *n < 1 || *n > 65535) return false;
  }
  const std::string_view token = c.DeviceToken.View();
  if (token.size() < kMinToken || token.size() > kMaxToken) return false;
  // Printable ASCII without the space, so line breaks and control characters cannot get in.
  if (!std::all_of(token.begin(), token.end(), [](char ch) { return ch >= '!' && ch <= '~'; })) return false;
  if (c.CACertificate.size() > kMaxCACertificate) return false;
  // An empty certificate is allowed; a text without one that parses is not.
  return c.CACertificate.empty() || HoldsCertificate(c.CACertificate.View());
}

// Each role needs its own parts and refuses those of the other, so a server profile that also
// holds a workstation connection fails.
Error Profile::Validate() const {
  if (Version != 1) return kErrProfile;
  if (Role == kRoleServer) {
    if (!Mode.empty() || Connection || !Postgres || !Listener) return kErrProfile;
    if (!pgdsn::Parse(Postgres->DSN.View())) return kErrProfile;
    return Listener->validate() ? kErrProfile : Error();
  }
  if (Role == kRoleDesktop) {
    if (Postgres || Listener || Mode != kModeNetwork || !Connection) return kErrProfile;
    return validServerConnection(*Connection) ? Error() : kErrProfile;
  }
  return kErrProfile;
}

// Unknown roles and modes print as "invalid", so text from an unchecked profile does not reach the
// output.
std::string Profile::String() const {
  const std::string_view role = Role == kRoleDesktop || Role == kRoleServer ? std::string_view(Role) : "invalid";
  const std::string_view mode = Mode.empty() || Mode == kModeNetwork ? std::string_view(Mode) : "invalid";
  return Sprintf("bootstrap(version=%d role=%s mode=%s secrets=redacted)", Version, role, mode);
}

Result<SecretBytes> Seal(std::string_view masterKey, const Profile& profile) {
  // Also ensures that the role is a known one, so the label below is not empty.
  if (profile.Validate()) return Fail(kErrProfile);
  return sealDocument(masterKey, runtimeProfileLabel(profile.Role), kProfileJSONLimit, profile);
}

Result<Profile> Unseal(std::string_view masterKey, std::string_view role, std::string_view sealed) {
  const std::string_view label = runtimeProfileLabel(role);
  // An unknown role or an oversized input is refused before any decryption.
  if (label.empty() || sealed.size() > static_cast<std::size_t>(kProfileFileCap)) return Fail(kErrProfile);
  auto plain = openDocument(masterKey, label, sealed);
  if (!plain || plain->size() > kProfileJSONLimit) return Fail(kErrProfile);
  Profile p;
  // The role inside the document must also match the one asked for, in addition to the label.
  if (decodeDocument(plain->View(), p) || p.Validate() || p.Role != role) return Fail(kErrProfile);
  return p;
}

Error CreateFile(std::string_view path, std::string_view masterKey, const Profile& profile) {
  auto sealed = Seal(masterKey, profile);
  if (!sealed) return sealed.error();
  return vaultWrites().Create(path, sealed->View(), kProfileFileCap);
}

Result<Profile> LoadFile(std::string_view path, std::string_view masterKey, std::string_view role) {
  auto read = keyvault::ReadCiphertext(path, kProfileFileCap);
  // Keeps a missing file distinct from one that does not open, which Unseal reports as
  // kErrProfile.
  if (!read) return Fail(read.error());
  const SecretBytes sealed(std::move(*read));
  return Unseal(masterKey, role, sealed.View());
}

}  // namespace veltrano::bootstrap
