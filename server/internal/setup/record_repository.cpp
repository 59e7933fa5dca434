/*
 * Keeps the finished setup as one JSON document and answers questions about it from there; a
 * missing document is what marks the setup as still open. Reads go through one helper, which
 * returns the decoded record with its version, and its callers wipe the decoded secrets or hand
 * them on. Completion writes the pharmacy's first settings and the record in one transaction, both
 * as new documents. Saving the devices is a read, change and write bound to the version read. A
 * repository can be built without a store, so the methods check for one before they use it.
 */
#include "server/internal/setup/record_repository.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::setup {
namespace {

// Plain strings, so that decoding takes any id; whether it names a usable pharmacy is decided in
// Load.
struct storedPharmacyIdentity {
  std::string ID;
  std::string Name;
  static void JsonFields(json::Fields<storedPharmacyIdentity>& f) {
    f.Field("id", &storedPharmacyIdentity::ID);
    f.Field("name", &storedPharmacyIdentity::Name);
  }
};

// The record as stored: the configuration's members at top level, then the bound pharmacy.
struct storedConfig {
  setup::Config Config;
  storedPharmacyIdentity BoundPharmacy;
  static void JsonFields(json::Fields<storedConfig>& f) {
    f.Embed(&storedConfig::Config);
    f.Field("boundPharmacy", &storedConfig::BoundPharmacy);
  }
};

// Wipes a configuration's secrets when it goes out of scope.
class wipeOnExit {
 public:
  // Keeps a reference, so the configuration must be declared first; what is assigned to it later
  // is wiped as well.
  explicit wipeOnExit(Config& c) : c_(c) {}
  wipeOnExit(const wipeOnExit&) = delete;
  wipeOnExit& operator=(const wipeOnExit&) = delete;
  ~wipeOnExit() { WipeSecrets(c_); }

 private:
  Config& c_;
};

Error unavailable() { return apperr::New("internal.unavailable"); }
Error incomplete(Error cause = {}) { return apperr::New("setup.incomplete").Wrap(std::move(cause)); }

struct readRecord {
  storedConfig stored;
  std::int64_t version = 0;
};

// The record with its version: "setup.incomplete" when there is none, "internal.error" when the store
// fails or the payload does not decode.
Result<readRecord> read(const Context& ctx, store::Store& s) {
  auto doc = s.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kRecordID);
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return Fail(incomplete(doc.error()));
    return Fail(apperr::Internal(doc.error()));
  }
  secret::WipeOnExit payload(doc->Payload);
  readRecord r;
  if (Error err = json::Unmarshal(doc->Payload, r.stored)) {
    WipeSecrets(r.stored.Config);
    return Fail(apperr::Internal(errors::Errorf("setup: the stored record is unreadable: %w", err)));
  }
  r.version = doc->Version;
  return r;
}

bool isIncomplete(const Error& err) { return apperr::HasCode(err, "setup.incomplete"); }

// The demonstration installation's whole configuration, in the requested language.
Config demoTemplate(std::string language, const std::optional<Database>& managed) {
  const DemoOffer offer = OfferedDemo();
  Config c;
  c.Identity = {tenant::Demo(), std::string(kDemoPharmacyName)};
  c.Demo = true;
  c.Language = std::move(language);
  c.AccountInstance = {offer.AccountService.BaseURL, offer.AccountService.InstanceID, ""};
  c.Database = {std::string(kDriverPostgres), ""};
  c.Pharmacy = offer.Pharmacy;
  c.Devices.Printer = "Veltrano Simulator";
  c.Devices.Scale = "Veltrano Waagensimulator";
  c.Devices.CardReader = "Veltrano Kartensimulator";
  if (managed) {
    c.ManagedStorage = managed;
    c.Database = *managed;
  }
  return c;
}

// Writes payload as document id of the settings collection, expecting version expected; the copies of
// the payload that the write makes are wiped.
Error put(const Context& ctx, store::Store& s, const tenant::ID& scope, std::string_view id, const std::string& payload,
          std::int64_t expected) {
  store::PutRequest req;
  req.ID = std::string(id);
  req.Payload = payload;
  // Version 0 stands for a document that must not exist yet.
  req.ExpectedVersion = expected;
  secret::WipeOnExit wipeRequest(req.Payload);
  auto written = s.Documents().Put(ctx, scope, store::kSettings, req);
  if (!written) return written.error();
  secret::Wipe(written->Payload);
  return {};
}

// A create meets a document that is already there, an update meets a version that has moved on;
// either way another write came first.
bool lostRace(const Error& err) {
  return errors::Is(err, store::kErrAlreadyExists) || errors::Is(err, store::kErrVersionConflict);
}

}  // namespace

RecordRepository::RecordRepository(std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : time::SystemClock()) {}

std::shared_ptr<RecordRepository> NewRepository(std::shared_ptr<store::Store> store,
                                                std::shared_ptr<time::Clock> clock) {
  return std::make_shared<RecordRepository>(std::move(store), std::move(clock));
}

std::shared_ptr<RecordRepository> RecordRepository::WithClock(std::shared_ptr<time::Clock> clock) const {
  return NewRepository(store_, std::move(clock));
}

Result<bool> RecordRepository::Required(const Context& ctx) {
  if (!store_) return Fail(unavailable());
  auto r = read(ctx, *store_);
  if (!r) {
    // An absent record is the answer here, not a failure; an unreadable one stays an error, so
    // damage does not make the setup look open.
    if (isIncomplete(r.error())) return true;
    return Fail(r.error());
  }
  WipeSecrets(r->stored.Config);
  return false;
}

Result<Config> RecordRepository::Load(const Context& ctx) {
  if (!store_) return Fail(unavailable());
  auto r = read(ctx, *store_);
  if (!r) return Fail(r.error());
  Config& c = r->stored.Config;
  const storedPharmacyIdentity& bound = r->stored.BoundPharmacy;
  // The demonstration is known by its id alone and gets its fixed name, whatever name was stored.
  if (bound.ID == tenant::Demo().String()) {
    c.Identity = {tenant::Demo(), std::string(kDemoPharmacyName)};
  } else if (!bound.ID.empty() || !bound.Name.empty()) {
    // One filled part is enough to count as a binding and must then pass the check, so a name
    // without an id is refused. With both empty, Identity stays at its default.
    auto identity = NewPharmacyIdentity(bound.ID, bound.Name);
    if (!identity) {
      WipeSecrets(c);
      return Fail(apperr::Internal(identity.error()));
    }
    c.Identity = std::move(*identity);
  }
  // The secrets go out with the result, so wiping them passes to the caller.
  return std::move(c);
}

Result<bool> RecordRepository::Demo(const Context& ctx) {
  auto c = Load(ctx);
  if (!c) {
    if (isIncomplete(c.error())) return false;
    return Fail(c.error());
  }
  WipeSecrets(*c);
  return c->Demo;
}

Error RecordRepository::Complete(const Context& ctx, const Config& config) {
  if (!store_) return unavailable();
  if (Error err = config.Validate()) return err;
  storedConfig stored;
  Config& c = stored.Config;
  // Set up before the copy, so that each return from here on clears it.
  wipeOnExit wipe(c);
  c = config;
  if (c.ManagedStorage) c.Database = *c.ManagedStorage;
  c.Devices = c.Devices.Normalised();
  if (c.Demo) {
    std::string language = c.Language;
    const std::optional<Database> managed = c.ManagedStorage;
    WipeSecrets(c);
    c = demoTemplate(std::move(language), managed);
  }
  // Stands after the template, so a demonstration is judged by the template's identity and not by
  // the one in the request.
  if (Error err = CheckPharmacyIdentity(c.Identity)) return incomplete(err);

  auto settingsPayload = InitialSettingsPayload(c.Identity.Name, c.Pharmacy, c.Discovered, c.Partner, c.Demo);
  if (!settingsPayload) return settingsPayload.error();
  secret::WipeOnExit wipeSettings(*settingsPayload);

  // A clock at 05:06:07.891 UTC is stored as 05:06:07.
  c.CompletedAt = clock_->Now().UTC().Truncate(std::chrono::seconds(1));
  stored.BoundPharmacy = {c.Identity.Tenant.String(), c.Identity.Name};
  auto encoded = json::Marshal(stored);
  if (!encoded) return apperr::Internal(encoded.error());
  secret::WipeOnExit wipeRecord(*encoded);

  const tenant::ID pharmacy = c.Identity.Tenant;
  // Both writes expect no document. If either fails, the error leaves the transaction and neither
  // write remains, so the pharmacy is not left with settings but no record.
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    if (Error e = put(ctx, tx, pharmacy, repository::settings::kDocumentID, *settingsPayload, 0)) return e;
    return put(ctx, tx, tenant::PlatformScope, kRecordID, *encoded, 0);
  });
  if (!err) return {};
  if (lostRace(err)) return apperr::New("setup.already_completed").Wrap(err);
  return apperr::Internal(err);
}

Result<setup::Devices> RecordRepository::Devices(const Context& ctx) {
  if (!store_) return Fail(unavailable());
  auto r = read(ctx, *store_);
  if (!r) return Fail(r.error());
  WipeSecrets(r->stored.Config);
  return r->stored.Config.Devices;
}

Result<setup::Devices> RecordRepository::SaveDevices(const Context& ctx, const setup::Devices& input) {
  // Checked before the store is looked at, so bad input gets its own error even without a record.
  const setup::Devices next = input.Normalised();
  if (Error err = next.Validate()) return Fail(err);
  if (!store_) return Fail(unavailable());
  auto r = read(ctx, *store_);
  if (!r) return Fail(r.error());
  Config& c = r->stored.Config;
  // Wiping waits until the end, unlike in Devices: the whole record is encoded again below, and
  // secrets wiped earlier would be lost from the stored record.
  wipeOnExit wipe(c);
  // A confirmation counts only when the same scale setting is already stored: the first save of
  // COM3 with the flag set stores false, the same save repeated stores true.
  const setup::Devices stored = next.WithConfirmationFrom(c.Devices);
  c.Devices = stored;
  auto encoded = json::Marshal(r->stored);
  if (!encoded) return Fail(apperr::Internal(encoded.error()));
  secret::WipeOnExit wipeEncoded(*encoded);
  // A write since the read has raised the version, so this one is refused instead of undoing it.
  if (Error err = put(ctx, *store_, tenant::PlatformScope, kRecordID, *encoded, r->version)) {
    if (lostRace(err)) return Fail(apperr::New("resource.conflict").Wrap(err));
    return Fail(apperr::Internal(err));
  }
  return stored;
}

}  // namespace veltrano::setup
