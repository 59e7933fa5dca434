// What other packages read of the server management: the pharmacy a native server is bound to, and the
// gate that partner-data readers pass while the partner connection changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

// A paired workstation of the bound pharmacy.
struct Client {
  std::string id, instanceId, name, version;
  time::Time pairedAt;
  std::optional<time::Time> revokedAt;
  std::string presence;   // "online", "offline" or "unknown"
  time::Time lastSeenAt;  // zero: never seen

  friend bool operator==(const Client&, const Client&) = default;
};
// "version" left out when empty, "revokedAt" when absent, "lastSeenAt" when zero.
void JsonFields(json::Fields<Client>& f);

// Lists the paired workstations of the bound pharmacy (at most 1000; none without a binding).
class Clients {
 public:
  virtual ~Clients() = default;
  virtual Result<std::vector<Client>> List(const Context& ctx) = 0;
};

// The installation's binding to its pharmacy.
struct BoundInstallation {
  tenant::ID Tenant;
  std::string Name;
  std::string AccountOrigin;  // the account service's base address for this installation
  std::string Language;
  bool Demo = false;

  friend bool operator==(const BoundInstallation&, const BoundInstallation&) = default;
};

class ReadRepository {
 public:
  virtual ~ReadRepository() = default;
  // The binding and whether one exists; an unbound installation gives the empty record and false.
  virtual Result<std::pair<BoundInstallation, bool>> LoadBound(const Context& ctx) = 0;
  // The scope of partner retrievals: the binding, or while unbound the staging scope with the discovered
  // pharmacy's name and the installation's language (and false).
  virtual Result<std::pair<BoundInstallation, bool>> LoadData(const Context& ctx) = 0;
};

// Readers of partner data share the gate; a change of the partner connection waits for them. Every
// returned release may be called any number of times; only its first call releases.
class DataGate {
 public:
  virtual ~DataGate() = default;
  // Takes the gate exclusively, first stopping every retrieval that holds it.
  virtual Result<std::function<void()>> Acquire(const Context& ctx) = 0;
  // Takes the gate as a reader that no writer stops; the returned function releases it.
  virtual Result<std::function<void()>> Read(const Context& ctx) = 0;
  // Runs fn under a shared hold with a context of its own that a writer stops, and runs it again after
  // the writer when it failed for that reason.
  [[nodiscard]] virtual Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) = 0;
};

}  // namespace veltrano::servermanagement
