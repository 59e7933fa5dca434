// The installation's database set-up: the request records of the database pages, the operations that
// probe, discover and prepare a PostgreSQL database for a new server, and the mapping of their failures
// onto the codes the installation pages understand. Every operation opens its own one-connection stores
// and closes them before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

// The cause of a failure that is the database's or the network's, not the program's.
inline const Error kErrNativeDatabaseUnavailable =
    errors::New("app: the configured PostgreSQL database is unavailable");

// Each database route has this long from its request's context.
inline constexpr std::chrono::seconds kNativeDatabaseRouteTimeout{15};

struct nativeDatabaseCredentials {
  std::string host;
  std::string user;
  std::string password;

  std::string String() const { return "native database credentials (redacted)"; }
  static void JsonFields(json::Fields<nativeDatabaseCredentials>& f) {
    f.Field("host", &nativeDatabaseCredentials::host);
    f.Field("user", &nativeDatabaseCredentials::user);
    f.Field("password", &nativeDatabaseCredentials::password);
  }
};

// The credentials and the database name of a connection form.
struct nativeDatabaseFields {
  nativeDatabaseCredentials credentials;
  std::string name;

  std::string String() const { return credentials.String(); }
  static void JsonFields(json::Fields<nativeDatabaseFields>& f) {
    f.Embed(&nativeDatabaseFields::credentials);
    f.Field("name", &nativeDatabaseFields::name);
  }
  // Adds the problems of host, user, password and name, in that order.
  void validate(apperr::ValidationError& v) const;
};

struct nativeSchemaOwner {
  std::string user;
  std::string password;

  std::string String() const { return "native schema owner (redacted)"; }
  static void JsonFields(json::Fields<nativeSchemaOwner>& f) {
    f.Field("user", &nativeSchemaOwner::user);
    f.Field("password", &nativeSchemaOwner::password);
  }
  void validate(apperr::ValidationError& v) const;
};

struct nativeDatabaseProbeRequest {
  std::string driver;
  std::string dsn;
  std::optional<nativeSchemaOwner> schemaOwner;
  bool resetDatabase = false;

  std::string String() const { return "native database probe (redacted)"; }
  static void JsonFields(json::Fields<nativeDatabaseProbeRequest>& f) {
    f.Field("driver", &nativeDatabaseProbeRequest::driver);
    f.Field("dsn", &nativeDatabaseProbeRequest::dsn);
    f.Field("schemaOwner", &nativeDatabaseProbeRequest::schemaOwner, json::kOmitEmpty);
    f.Field("resetDatabase", &nativeDatabaseProbeRequest::resetDatabase, json::kOmitEmpty);
  }
};

struct nativeDatabaseList {
  std::vector<std::string> databases;
  static void JsonFields(json::Fields<nativeDatabaseList>& f) { f.Field("databases", &nativeDatabaseList::databases); }
};

// One network interface as the network defaults see it.
struct nativeNetworkInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<std::string> addresses;  // IP literals without prefix length
};

// The operations behind the server's installation routes, each replaceable for tests.
struct nativeServerSetup {
  using ProbeFunc = std::function<Error(const Context&, std::string_view dsn, std::string_view key)>;
  using DiscoverFunc = std::function<Result<std::vector<std::string>>(const Context&, std::string_view dsn)>;
  using SchemaFunc = std::function<Error(const Context&, std::string_view dsn, std::string_view key,
                                         const nativeSchemaOwner& owner, bool execute)>;
  using SelfSchemaFunc = std::function<Error(const Context&, std::string_view dsn, std::string_view key, bool execute)>;
  using InterfacesFunc = std::function<Result<std::vector<nativeNetworkInterface>>()>;

  std::function<time::Time()> clock;
  std::shared_ptr<rand::Source> entropy;
  ProbeFunc probe;
  DiscoverFunc discover;
  SchemaFunc schema;
  SelfSchemaFunc selfSchema;
  SelfSchemaFunc resetSchema;
  InterfacesFunc interfaces;
  ProbeFunc installation;

  // clock, entropy, probe and discover are all present.
  bool available() const;
  // The separate-owner way; "internal.unavailable" without a schema operation.
  [[nodiscard]] Error prepareSchema(const Context& ctx, std::string_view dsn, std::string_view key, bool execute,
                                    const nativeSchemaOwner& owner) const;
  // The self-schema way; without its operation a check probes and an execution succeeds.
  [[nodiscard]] Error prepareSelfSchema(const Context& ctx, std::string_view dsn, std::string_view key,
                                        bool execute) const;
};

// The set-up with the production database operations, the system clock and the system's random source.
nativeServerSetup defaultNativeServerSetup();

// The operations of the production set-up.
[[nodiscard]] Error probeNativeServerDatabase(const Context& ctx, std::string_view dsn, std::string_view key);
Result<std::vector<std::string>> discoverNativeServerDatabases(const Context& ctx, std::string_view dsn);
[[nodiscard]] Error prepareNativeServerSelfSchema(const Context& ctx, std::string_view dsn, std::string_view key,
                                                  bool execute);
[[nodiscard]] Error prepareNativeServerSchema(const Context& ctx, std::string_view dsn, std::string_view key,
                                              const nativeSchemaOwner& owner, bool execute);
[[nodiscard]] Error prepareNativeServerResetSchema(const Context& ctx, std::string_view dsn, std::string_view key,
                                                   bool execute);

// nil when the database holds a completed installation sealed under key; the servermanagement errors
// for a foreign one or none; other failures mapped as the database routes map them.
[[nodiscard]] Error inspectNativeServerInstallation(const Context& ctx, std::string_view dsn, std::string_view key);

// "validation.failed" with the one problem ("database.dsn", "validation.malformed").
Error nativeDatabaseInputError();
// The code the installation pages show for a store failure; an unavailable database or a connection
// that timed out carries kErrNativeDatabaseUnavailable as its cause.
apperr::Error nativeServerDatabaseError(const Error& err);
// A connection attempt that ended by its own time-out.
bool connectTimedOut(const Error& err);

// The bodies of POST /api/v1/setup/databases and POST /api/v1/setup/database, after the dispatch has
// decoded the record. Both answer only for kind "server" in state "awaiting-choice" with the set-up
// available.
void serveNativeDatabases(http::ResponseWriter& w, const http::Request& r, const nativeServerSetup& setup,
                          std::string_view kind, std::string_view state, const nativeDatabaseCredentials& body);
void serveNativeDatabaseProbe(http::ResponseWriter& w, const http::Request& r, const nativeServerSetup& setup,
                              std::string_view kind, std::string_view state, std::string_view key,
                              const nativeDatabaseProbeRequest& body);

}  // namespace veltrano::app
