// The guard in front of showcase mode: a tenant that already holds real data is never switched to its
// demonstration settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/config/lookup.h"
#include "server/internal/showcase/requested.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::showcase {

// One kind of evidence of real data; a count above 0 means real data exists.
struct Source {
  std::string Name;
  std::function<Result<std::int64_t>(const Context&, const tenant::ID&)> Count;
};

struct Decision {
  bool Active = false;
  std::string Reason;
  std::string Message;
};

// Stores the tenant's demonstration settings.
using SettingsWriter = std::function<Error(const Context&, const tenant::ID&)>;

inline constexpr const char* kMessageRealData =
    "VELTRANO_SHOWCASE_MODE ist gesetzt, aber dieser Mandant enthält echte Daten (Protokolle, Defektur-Ansätze oder "
    "Konten). Der Showroom-Modus bleibt aus, damit ein Livebetrieb nicht als Demo etikettiert wird.";
inline constexpr const char* kMessageEvidenceUnavailable =
    "VELTRANO_SHOWCASE_MODE ist gesetzt, aber ob dieser Mandant echte Daten enthält, lässt sich nicht feststellen. "
    "Der Showroom-Modus bleibt aus.";
inline constexpr const char* kMessageWriteFailed =
    "VELTRANO_SHOWCASE_MODE ist gesetzt, aber die Demo-Einstellungen konnten nicht gespeichert werden. Der "
    "Showroom-Modus bleibt aus.";
inline constexpr const char* kMessageNoWriter =
    "VELTRANO_SHOWCASE_MODE ist gesetzt, aber die Einstellungen sind nicht schreibbar. Der Showroom-Modus bleibt aus.";

struct Evidence {
  bool found = false;
  std::string source;
};

// Asks the sources in order; the first count above 0 decides. On an error, source names the failing one.
Result<Evidence> HasRealData(const Context& ctx, const tenant::ID& tenant, const std::vector<Source>& sources,
                             std::string* failing_source = nullptr);

// The pure rule from the two facts to a decision.
Decision Decide(bool requested, bool real_data);

// Decides and, when allowed, stores the demonstration settings. Only the two "overrides_not_stored"
// outcomes return an error. A null logger means the process-wide default.
std::pair<Decision, Error> Apply(const Context& ctx, const config::Lookup& lookup, const tenant::ID& tenant,
                                 const std::vector<Source>& sources, const SettingsWriter& writer,
                                 const log::Logger* logger);

}  // namespace veltrano::showcase
