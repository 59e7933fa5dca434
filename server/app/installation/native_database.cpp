/*
 * Checks a PostgreSQL login for a new server, lists databases and prepares the store's schema in
 * one of three ways: the login owns the schema, a separate owner prepares it, or the database is
 * reset first. The two serve functions test the route's state and the request, build a connection
 * string and call an operation through nativeServerSetup; the schema operations get execute as
 * false there, so the routes only check. Operations that open a store map its failures to page
 * codes themselves, whereas discovery returns a raw error that its route maps.
 */
#include "server/app/installation/native_database.h"

#include <functional>
#include <memory>
#include <utility>

#include "agentkit/faultclass/faultclass.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/app/common/cipher.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/platform/pgdsn/pgdsn.h"
#include "server/internal/servermanagement/installation.h"
#include "server/internal/store/postgres/client.h"
#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/reset.h"
#include "server/internal/store/postgres/store.h"

namespace veltrano::app {
namespace {

namespace pg = store::postgres;

// Stand-ins for the fields that a field check does not look at; each is accepted by the URL builder.
constexpr std::string_view kPlaceholderHost = "localhost";
constexpr std::string_view kPlaceholderUser = "runtime";
constexpr std::string_view kPlaceholderPassword = "placeholder";
constexpr std::string_view kPlaceholderDatabase = "database";

// Serves for presence checks only. The value is passed on with its blanks, so " db " counts as
// given and is then judged by the URL builder.
bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Throws the built URL away and keeps only whether the parts were accepted. With placeholders for
// the other three parts, a refusal comes from the one real value, which lets validate name the
// field.
bool buildable(std::string_view host, std::string_view user, std::string_view password, std::string_view database) {
  return pgdsn::FromFields(host, user, password, database).has_value();
}

// Closes a store on every way out of the scope that opened it.
class storeCloser {
 public:
  explicit storeCloser(std::shared_ptr<pg::Store> s) : store_(std::move(s)) {}
  // A copy would close the same store a second time from its own destructor.
  storeCloser(const storeCloser&) = delete;
  storeCloser& operator=(const storeCloser&) = delete;
  ~storeCloser() {
    // A destructor cannot return an error, and the operation's result is settled by now, so the
    // outcome of Close is dropped.
    if (store_) (void)store_->Close();
  }
  // Neither accessor tests for null, so a closer has to be built from a store that did open, as
  // its users here do after checking the result.
  pg::Store& operator*() const { return *store_; }
  pg::Store* operator->() const { return store_.get(); }

 private:
  std::shared_ptr<pg::Store> store_;
};

// For a login that owns the schema itself: probe, inspection, self-schema and reset. The
// separate-owner way uses loginOptions for both of its stores.
std::vector<pg::Option> ownerOptions() { return {pg::WithSealedDSN(), pg::WithMaxConns(1), pg::WithOwnerRuntime()}; }
std::vector<pg::Option> loginOptions() { return {pg::WithSealedDSN(), pg::WithMaxConns(1)}; }

// Steps shared by every operation: the sealed form, the cipher, the store. On failure the error is the
// one the installation pages show.
Result<std::shared_ptr<pg::Store>> openSetupStore(const Context& ctx, std::string_view dsn, std::string_view key,
                                                  const std::vector<pg::Option>& options) {
  // The order decides the answer: a malformed connection string is an input problem before the key
  // is looked at, and a refused key gives "internal.unavailable" before pg::Open is called. Errors
  // leave here already mapped, so callers return them as they are.
  if (!pgdsn::Parse(dsn)) return Fail(nativeDatabaseInputError());
  auto cipher = newStoreCipher(key);
  if (!cipher) return Fail(apperr::New("internal.unavailable").Wrap(cipher.error()));
  auto opened = pg::Open(ctx, dsn, *cipher, options);
  if (!opened) return Fail(nativeServerDatabaseError(opened.error()));
  return *opened;
}

// Runs body on an owner-runtime store of its own, closed afterwards; body's failure is mapped.
Error onOwnerStore(const Context& ctx, std::string_view dsn, std::string_view key,
                   const std::function<Error(pg::Store&)>& body) {
  auto opened = openSetupStore(ctx, dsn, key, ownerOptions());
  if (!opened) return opened.error();
  storeCloser s(*opened);
  // Mapping happens here, so body hands back the store's raw error; one that mapped its own would
  // be wrapped twice.
  if (Error e = body(*s)) return nativeServerDatabaseError(e);
  return Error();
}

// The same URL with its user information replaced; fails when the result is no sealed URL.
Result<std::string> withLogin(std::string_view dsn, std::string user, std::string password) {
  auto u = net::ParseURL(dsn);
  if (!u) return Fail(nativeDatabaseInputError());
  // Only the user information is replaced, so the owner connects to the same host and database as
  // the runtime login.
  u->User = net::UserPassword(std::move(user), std::move(password));
  std::string out = u->String();
  // The old login passing says nothing about the new one, so the finished URL is parsed again.
  if (!pgdsn::Parse(out)) return Fail(nativeDatabaseInputError());
  return out;
}

void answerInvalid(http::ResponseWriter& w) { response::Error(w, apperr::New("request.invalid_parameter")); }

// Both routes share this gate. Because available() is part of it, they can call setup.discover or
// fall back on setup.probe without a null test.
bool databaseRouteAllowed(const nativeServerSetup& setup, std::string_view kind, std::string_view state) {
  return kind == "server" && state == "awaiting-choice" && setup.available();
}

}  // namespace

void nativeDatabaseFields::validate(apperr::ValidationError& v) const {
  // Each value is tried alone, so several problems can be reported at once. A host of three blanks
  // is "validation.required"; "x dbname=y" is not blank but is refused by the URL builder, so it
  // is "validation.malformed".
  const auto& c = credentials;
  if (blank(c.host)) {
    v.Add(apperr::MustField("database.host"), "validation.required");
  } else if (!buildable(c.host, kPlaceholderUser, kPlaceholderPassword, kPlaceholderDatabase)) {
    v.Add(apperr::MustField("database.host"), "validation.malformed");
  }
  if (blank(c.user)) {
    v.Add(apperr::MustField("database.user"), "validation.required");
  } else if (!buildable(kPlaceholderHost, c.user, kPlaceholderPassword, kPlaceholderDatabase)) {
    v.Add(apperr::MustField("database.user"), "validation.malformed");
  }
  // A password of blanks is a password.
  if (c.password.empty()) {
    v.Add(apperr::MustField("database.password"), "validation.required");
  } else if (!buildable(kPlaceholderHost, kPlaceholderUser, c.password, kPlaceholderDatabase)) {
    v.Add(apperr::MustField("database.password"), "validation.malformed");
  }
  if (blank(name)) {
    v.Add(apperr::MustField("database.name"), "validation.required");
  } else if (!buildable(kPlaceholderHost, kPlaceholderUser, kPlaceholderPassword, name)) {
    v.Add(apperr::MustField("database.name"), "validation.malformed");
  }
}

void nativeSchemaOwner::validate(apperr::ValidationError& v) const {
  // The user must be accepted with any blanks around it, although prepareNativeServerSchema trims
  // them later. The password may consist of blanks and is never trimmed.
  if (blank(user)) {
    v.Add(apperr::MustField("schemaOwner.user"), "validation.required");
  } else if (!buildable(kPlaceholderHost, user, kPlaceholderPassword, kPlaceholderDatabase)) {
    v.Add(apperr::MustField("schemaOwner.user"), "validation.malformed");
  }
  if (password.empty()) {
    v.Add(apperr::MustField("schemaOwner.password"), "validation.required");
  } else if (!buildable(kPlaceholderHost, kPlaceholderUser, password, kPlaceholderDatabase)) {
    v.Add(apperr::MustField("schemaOwner.password"), "validation.malformed");
  }
}

nativeServerSetup defaultNativeServerSetup() {
  // interfaces is the one operation not set here. An empty std::function throws
  // std::bad_function_call, so it has to be assigned before it is called.
  nativeServerSetup s;
  s.clock = [] { return time::SystemClock()->Now(); };
  s.entropy = rand::SystemSource();
  s.probe = probeNativeServerDatabase;
  s.discover = discoverNativeServerDatabases;
  s.schema = prepareNativeServerSchema;
  s.selfSchema = prepareNativeServerSelfSchema;
  s.resetSchema = prepareNativeServerResetSchema;
  s.installation = inspectNativeServerInstallation;
  return s;
}

// The schema operations are not required, because prepareSchema, prepareSelfSchema and the probe
// route each have an answer for a missing one.
bool nativeServerSetup::available() const { return clock && entropy && probe && discover; }

Error nativeServerSetup::prepareSchema(const Context& ctx, std::string_view dsn, std::string_view key, bool execute,
                                       const nativeSchemaOwner& owner) const {
  if (!schema) return apperr::New("internal.unavailable");
  // SchemaFunc takes owner before execute, the reverse of this method's own parameters.
  return schema(ctx, dsn, key, owner, execute);
}

Error nativeServerSetup::prepareSelfSchema(const Context& ctx, std::string_view dsn, std::string_view key,
                                           bool execute) const {
  if (selfSchema) return selfSchema(ctx, dsn, key, execute);
  // The probe stands in for the check only, so an execution returns before it is reached.
  if (execute) return Error();
  if (!probe) return apperr::New("internal.unavailable");
  return probe(ctx, dsn, key);
}

Error nativeDatabaseInputError() {
  auto v = apperr::NewValidation();
  v.Add(apperr::MustField("database.dsn"), "validation.malformed");
  return v.Err();
}

bool connectTimedOut(const Error& err) {
  // One and the same error in the chain must be a ConnError and have the deadline beneath it. A
  // bare kDeadlineExceeded, such as an expired request context, does not count, nor does a refused
  // connection.
  return errors::Walk(err, [](const Error& e) {
    return dynamic_cast<const pg::ConnError*>(e.node()) != nullptr && errors::Is(e, kDeadlineExceeded);
  });
}

apperr::Error nativeServerDatabaseError(const Error& err) {
  std::string code = "database.unreachable";
  // The first match wins. kErrSetupPermissions wraps kErrRuntimeContract, so testing the contract
  // earlier would turn missing rights into "database.not_prepared". Only the authentication test
  // uses the classified error; the others look at err itself.
  if (errors::Is(pg::classifyCatalogueError(err), pg::kErrAuthenticationFailed)) {
    code = "database.authentication_failed";
  } else if (errors::Is(err, pg::kErrActiveRuntime)) {
    code = "resource.locked";
  } else if (errors::Is(err, pg::kErrResetAuthority)) {
    code = "database.reset_permissions";
  } else if (errors::Is(err, pg::kErrSetupPermissions)) {
    code = "database.setup_permissions";
  } else if (errors::Is(err, pg::kErrRuntimeContract)) {
    code = "database.not_prepared";
  }
  apperr::Error out = apperr::New(std::move(code));
  // The cause is chosen apart from the code: kErrActiveRuntime gives "resource.locked" and still
  // carries the unavailable cause. In this branch err itself is not kept, while the last return
  // keeps it in the chain.
  if (faultclass::IsEnvironment(err) || connectTimedOut(err)) {
    return out.Wrap(faultclass::MarkEnvironment(kErrNativeDatabaseUnavailable));
  }
  return out.Wrap(err);
}

Error probeNativeServerDatabase(const Context& ctx, std::string_view dsn, std::string_view key) {
  return onOwnerStore(ctx, dsn, key, [&](pg::Store& s) { return s.VerifyRuntime(ctx); });
}

Error inspectNativeServerInstallation(const Context& ctx, std::string_view dsn, std::string_view key) {
  // Opens its store directly instead of through onOwnerStore, which would map every failure. The
  // foreign-installation and no-installation errors must reach the caller unmapped so that it can
  // tell them apart.
  auto opened = openSetupStore(ctx, dsn, key, ownerOptions());
  if (!opened) return opened.error();
  storeCloser s(*opened);
  if (Error err = s->VerifyRuntime(ctx)) return nativeServerDatabaseError(err);
  Error err = servermanagement::VerifyInstallationKey(ctx, &*s);
  if (!err || errors::Is(err, servermanagement::kErrForeignInstallation) ||
      errors::Is(err, servermanagement::kErrNoInstallation)) {
    return err;
  }
  return nativeServerDatabaseError(err);
}

Result<std::vector<std::string>> discoverNativeServerDatabases(const Context& ctx, std::string_view dsn) {
  // No cipher or key is needed, so openSetupStore is not involved, and the error goes back
  // unmapped for serveNativeDatabases to map.
  return pg::discoverDatabases(ctx, dsn, true);
}

Error prepareNativeServerSelfSchema(const Context& ctx, std::string_view dsn, std::string_view key, bool execute) {
  // Check and execution run on the same kind of store, so a passed check has used the connection
  // options of the later preparation.
  return onOwnerStore(ctx, dsn, key,
                      [&](pg::Store& s) { return execute ? s.PrepareSelfRuntime(ctx) : s.VerifySelfPreparation(ctx); });
}

Error prepareNativeServerSchema(const Context& ctx, std::string_view dsn, std::string_view key,
                                const nativeSchemaOwner& owner, bool execute) {
  auto parsed = pgdsn::Parse(dsn);
  if (!parsed) return nativeDatabaseInputError();
  // Read from the original URL, before the owner's login takes its place. The owner's store needs
  // this name to check and prepare for that role.
  const std::string runtimeLogin = parsed->User;
  auto ownerURL = withLogin(dsn, std::string(text::TrimSpace(owner.user)), owner.password);
  if (!ownerURL) return ownerURL.error();

  auto runtimeOpened = openSetupStore(ctx, dsn, key, loginOptions());
  if (!runtimeOpened) return runtimeOpened.error();
  storeCloser runtime(*runtimeOpened);
  auto runtimeSchema = runtime->CurrentSchema(ctx);
  if (!runtimeSchema) return nativeServerDatabaseError(runtimeSchema.error());
  // Without a current schema there is nothing to compare with the owner's, so this counts as a
  // failed runtime contract and becomes "database.not_prepared".
  if (runtimeSchema->empty()) return nativeServerDatabaseError(pg::kErrRuntimeContract);

  // Declared after the runtime login's store, so it is closed first.
  auto ownerOpened = openSetupStore(ctx, *ownerURL, key, loginOptions());
  if (!ownerOpened) return ownerOpened.error();
  storeCloser ownerStore(*ownerOpened);
  auto ownerSchema = ownerStore->VerifyPreparation(ctx, runtimeLogin);
  if (!ownerSchema) return nativeServerDatabaseError(ownerSchema.error());
  // By PostgreSQL's default search path a role with a schema of its own name lands there, and
  // another role in public. Preparing the owner's schema would then miss the one the runtime login
  // uses.
  if (*ownerSchema != *runtimeSchema) return apperr::New("database.not_prepared");
  // A check ends here; PrepareRuntime is reached only after both logins have connected and their
  // schemas agree.
  if (execute) {
    auto prepared = ownerStore->PrepareRuntime(ctx, runtimeLogin);
    if (!prepared) return nativeServerDatabaseError(prepared.error());
  }
  return Error();
}

Error prepareNativeServerResetSchema(const Context& ctx, std::string_view dsn, std::string_view key, bool execute) {
  return onOwnerStore(ctx, dsn, key, [&](pg::Store& s) {
    return execute ? s.ResetAndPrepareSelfRuntime(ctx) : s.VerifyResetPreparation(ctx);
  });
}

void serveNativeDatabases(http::ResponseWriter& w, const http::Request& r, const nativeServerSetup& setup,
                          std::string_view kind, std::string_view state, const nativeDatabaseCredentials& body) {
  if (!databaseRouteAllowed(setup, kind, state)) return answerInvalid(w);
  auto [ctx, cancel] = WithTimeout(r.Context(), kNativeDatabaseRouteTimeout);
  // The form carries no database name, so the listing connects to the database "postgres".
  nativeDatabaseFields fields{body, "postgres"};
  auto v = apperr::NewValidation();
  fields.validate(v);
  if (v.Len() > 0) return response::Error(w, v.Err());
  auto dsn = pgdsn::FromFields(body.host, body.user, body.password, fields.name);
  if (!dsn) return response::Error(w, nativeDatabaseInputError());
  auto names = setup.discover(ctx, *dsn);
  cancel();
  // discover returns raw errors, unlike the schema operations behind the probe route.
  if (!names) return response::Error(w, nativeServerDatabaseError(names.error()));
  response::JSON(w, 200, nativeDatabaseList{std::move(*names)});
}

void serveNativeDatabaseProbe(http::ResponseWriter& w, const http::Request& r, const nativeServerSetup& setup,
                              std::string_view kind, std::string_view state, std::string_view key,
                              const nativeDatabaseProbeRequest& body) {
  if (!databaseRouteAllowed(setup, kind, state)) return answerInvalid(w);
  auto [ctx, cancel] = WithTimeout(r.Context(), kNativeDatabaseRouteTimeout);
  // Comes before the look at the connection string, so another driver with a bad string reports
  // the driver alone.
  if (body.driver != "postgres") {
    auto v = apperr::NewValidation();
    v.Add(apperr::MustField("database.driver"), "validation.malformed");
    return response::Error(w, v.Err());
  }
  // Reset works with the login's own rights and takes no owner, so a request naming both is
  // refused instead of one part being ignored.
  if (body.resetDatabase && body.schemaOwner) return answerInvalid(w);
  if (body.schemaOwner) {
    auto v = apperr::NewValidation();
    body.schemaOwner->validate(v);
    if (v.Len() > 0) return response::Error(w, v.Err());
  }
  // Settles the TLS mode before an operation sees the string: db.example without a mode gets
  // sslmode=verify-full and localhost gets sslmode=disable, while a remote host with
  // sslmode=disable is refused.
  auto dsn = pgdsn::WithDefaultTLS(body.dsn);
  if (!dsn) return response::Error(w, nativeDatabaseInputError());
  Error e;
  // The false in each branch is execute. A missing reset operation is answered as a missing right,
  // not as "internal.unavailable".
  if (body.resetDatabase) {
    e = setup.resetSchema ? setup.resetSchema(ctx, *dsn, key, false) : apperr::New("database.reset_permissions");
  } else if (body.schemaOwner) {
    e = setup.prepareSchema(ctx, *dsn, key, false, *body.schemaOwner);
  } else {
    e = setup.prepareSelfSchema(ctx, *dsn, key, false);
  }
  cancel();
  if (e) return response::Error(w, e);
  response::NoContent(w);
}

}  // namespace veltrano::app
