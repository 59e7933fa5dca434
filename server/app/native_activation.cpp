#include "server/app/native_activation.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/net/ip.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/recoverykey/recoverykey.h"

namespace veltrano::app {

Error validateNativeServerRequest(const nativeServerRequest& r) {
  if ((r.resetDatabase && r.schemaOwner) || (!r.recoveryKey.empty() && (r.resetDatabase || r.schemaOwner))) {
    return apperr::New("request.invalid_parameter");
  }
  auto v = apperr::NewValidation();
  r.database.validate(v);
  if (r.schemaOwner) r.schemaOwner->validate(v);
  const bool addrBlank = text::TrimSpace(r.listenAddr).empty();
  const bool originBlank = text::TrimSpace(r.origin).empty();
  if (addrBlank) v.Add(apperr::MustField("listenAddr"), "validation.required");
  if (originBlank) v.Add(apperr::MustField("origin"), "validation.required");
  // The pair is checked together, and only when everything else holds.
  if (v.Len() == 0 && bootstrap::ValidateServerListenerAddress(r.listenAddr, r.origin)) {
    v.Add(apperr::MustField("listenAddr"), "validation.malformed");
    v.Add(apperr::MustField("origin"), "validation.malformed");
  }
  return v.Err();
}

Result<std::vector<nativeNetworkInterface>> discoverNativeServerInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return Fail(errors::Errorf("app: list network interfaces: %w", errors::FromErrno(errno)));
  std::vector<nativeNetworkInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      nativeNetworkInterface i;
      i.name = a->ifa_name;
      i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      i.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(i));
      it = std::prev(out.end());
    }
    if (a->ifa_addr == nullptr) continue;
    std::optional<net::Addr> addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      addr = net::Addr::From4(b);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      addr = net::Addr::From16(b);
    }
    if (addr) it->addresses.push_back(addr->String());
  }
  ::freeifaddrs(list);
  return out;
}

nativeServerDefaults nativeNetworkDefaults(const nativeServerSetup& setup) {
  nativeServerDefaults d{std::string(kNativeDefaultListenHost) + ":" + std::string(kNativeDefaultPort), ""};
  if (!setup.interfaces) return d;
  auto interfaces = setup.interfaces();
  if (!interfaces) return d;
  struct candidate {
    bool isPrivate;
    int index;
    net::Addr addr;
  };
  std::vector<candidate> found;
  for (const auto& i : *interfaces) {
    if (!i.up || i.loopback || i.pointToPoint) continue;
    for (const auto& text : i.addresses) {
      auto parsed = net::ParseAddr(text);
      if (!parsed) continue;
      const net::Addr a = parsed->Unmap();
      if (!a.Is4() || !a.IsGlobalUnicast()) continue;
      found.push_back({a.IsPrivate(), i.index, a});
    }
  }
  if (found.empty()) return d;
  std::sort(found.begin(), found.end(), [](const candidate& x, const candidate& y) {
    if (x.isPrivate != y.isPrivate) return x.isPrivate;
    if (x.index != y.index) return x.index < y.index;
    return x.addr < y.addr;
  });
  d.origin = "https://" + found.front().addr.String() + ":" + std::string(kNativeDefaultPort);
  return d;
}

Result<std::string> nativeRecoveryKeyFingerprint(std::string_view recoveryKey) {
  auto key = recoverykey::Decode(recoveryKey);
  if (!key) {
    const bool typo = errors::Is(key.error(), recoverykey::kErrChecksumMismatch);
    return Fail(apperr::New(typo ? "setup.recovery_key_typo" : "setup.recovery_key_invalid"));
  }
  secret::WipeOnExit wipe(*key);
  auto fingerprint = recoverykey::Fingerprint(*key);
  if (!fingerprint) return Fail(apperr::New("setup.recovery_key_invalid").Wrap(fingerprint.error()));
  return *fingerprint;
}

Error nativeServerPublicationError(const Error& err) {
  if (!err) return err;
  if (errors::Is(err, keyvault::kErrKeyExists)) return apperr::New("setup.already_completed").Wrap(err);
  return apperr::New("internal.unavailable").Wrap(err);
}

}  // namespace veltrano::app
