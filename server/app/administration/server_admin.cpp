/*
 * Implements what the Server administration reads and does: products, order locks, reports, staff
 * PINs, specimen documents and the recovery key. Operations on a pharmacy's data first call
 * serverBoundOwner, which loads the binding afresh, and pass the resulting tenant on, so the
 * pharmacy comes from the stored binding and not from the caller. Specimens work from the resolved
 * settings instead. The recovery key object computes its fingerprint once on construction, and an
 * empty fingerprint makes all its operations unavailable.
 */
#include "server/app/administration/server_admin.h"

#include "base/defer.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/native/native_config.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/analytics_staff.h"
#include "server/internal/httpapi/servermanagement_reports.h"
#include "server/internal/httpapi/staff_routes.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "server/internal/servermanagement/recoverykeyrecord.h"

namespace veltrano::app {
namespace {

Error unavailable() { return apperr::New("internal.unavailable"); }

// In bytes. A key of any other length gets no fingerprint, which turns the recovery key operations
// off.
constexpr std::size_t kMasterKeySize = 32;

httpapi::RecoveryKeyStatus recoveryKeyStatus(const servermanagement::RecoveryKeyRecord& record,
                                             const std::string& fingerprint) {
  httpapi::RecoveryKeyStatus s;
  s.Confirmed = record.Confirmed();
  // The time is set only for a confirmed record; otherwise the field keeps its default.
  if (s.Confirmed) s.ConfirmedAt = response::Instant(record.ConfirmedAt);
  s.Fingerprint = fingerprint;
  return s;
}

}  // namespace

bool usableBoundPharmacy(const servermanagement::BoundInstallation& binding) {
  const tenant::ID& id = binding.Tenant;
  // Validate returns an Error, which is true when the id is invalid.
  if (id.IsZero() || id.Validate() || id.IsPlatform()) return false;
  // The demo flag and the id must agree: a demo id without the flag is refused, and so is an
  // ordinary id with it.
  return binding.Demo == id.IsDemo();
}

// Nothing is cached, so a changed binding counts from the next call. A missing binding gives
// "setup.incomplete", while a stored but unusable one gives "internal.unavailable", so callers can
// tell an unfinished set-up from a bad state.
Result<tenant::ID> serverBoundOwner(const Context& ctx, servermanagement::ReadRepository* bound) {
  // Checked first, so a cancelled request does not reach the store.
  if (ctx.Done()) return Fail(ctx.Err());
  if (bound == nullptr) return Fail(unavailable());
  auto loaded = bound->LoadBound(ctx);
  if (!loaded) return Fail(loaded.error());
  const auto& [binding, exists] = *loaded;
  if (!exists) return Fail(apperr::New("setup.incomplete"));
  if (!usableBoundPharmacy(binding)) return Fail(unavailable());
  return binding.Tenant;
}

Result<std::optional<httpapi::ServerInventoryReader>> serverInventory::ProductsReader(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  // No catalogue is an empty result and not an error. The owner is resolved before this, so an
  // unbound server still reports its own error.
  if (!deps_.Catalogue) return std::optional<httpapi::ServerInventoryReader>();
  auto reader = httpapi::NewServerInventoryReader(deps_.Catalogue, deps_.Absence, *owner);
  if (!reader) return Fail(reader.error());
  return std::optional<httpapi::ServerInventoryReader>(std::move(*reader));
}

time::Time serverOrderLocks::now() const { return now_ ? now_->Now() : time::Now(); }

Result<std::vector<stations::Lock>> serverOrderLocks::List(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  if (!locks_) return Fail(unavailable());
  return locks_->List(ctx, *owner, now());
}

Result<bool> serverOrderLocks::Release(const Context& ctx, std::string_view order_number) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  if (!locks_) return Fail(unavailable());
  const std::string order(order_number);
  // One instant serves both calls below, so a lock about to expire is not judged by two different
  // times.
  const time::Time at = now();
  // Read before the release, because the log entry needs the holder, who can no longer be looked
  // up once the lock is gone.
  auto held = locks_->Held(ctx, *owner, order, at);
  if (!held) return Fail(held.error());
  auto released = locks_->ForceRelease(ctx, *owner, order, at);
  if (!released) return Fail(released.error());
  // Logged only when something was released and a holder had been seen; without one, the lock's
  // fields would describe nobody.
  if (*released && held->second) {
    const stations::Lock& lock = held->first;
    log_.Info("order lock released by the Server administration", log::String("order", order),
              log::String("station", lock.Holder.Station.String()), log::String("stationLabel", lock.Holder.Label),
              log::String("user", lock.Holder.UserID), log::String("step", lock.Holder.Reason),
              log::Time("since", lock.Since));
  }
  return *released;
}

Result<std::optional<httpapi::ServerAnalyticsReader>> serverReports::AnalyticsReader(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  auto reader = httpapi::NewServerAnalyticsReader(*owner, deps_);
  if (!reader) return Fail(reader.error());
  return std::optional<httpapi::ServerAnalyticsReader>(std::move(*reader));
}

Result<httpapi::analyticsPerformanceView> serverReports::DailyPerformance(const Context& ctx,
                                                                          const analytics::RangeRequest& range) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  return httpapi::DailyPerformanceSnapshot(deps_, ctx, *owner, range);
}

Result<httpapi::staffReportView> serverReports::StaffReport(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  return httpapi::AdministrativeStaffReport(deps_, ctx, *owner);
}

Result<httpapi::staffStatusView> serverReports::StaffStatus(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  auto status = httpapi::StaffStatusSnapshot(deps_, ctx, *owner);
  if (!status) return Fail(status.error());
  // Only these two flags are handed on; anything else in the snapshot stays here.
  return httpapi::staffStatusView{status->Configured, status->OperatorAnalyticsEnabled};
}

Result<std::vector<httpapi::StaffAccess>> serverStaffAdministration::Staff(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  return httpapi::AdministrationEntries(staff_, ctx, *owner);
}

// Holds the gate for the whole change: the binding is read and the PIN administered before the
// release runs. The tenant comes from the binding, the account from the caller, and the PIN and
// positions from the request.
Result<httpapi::AdministeredPIN> serverStaffAdministration::UpdatePIN(const Context& ctx, std::string_view account_id,
                                                                      const httpapi::staffPINRequest& request) {
  if (!gate_) return Fail(unavailable());
  auto release = gate_->Read(ctx);
  if (!release) return Fail(release.error());
  // Placed after the check, since a failed Read gives no release to call. From here on, each
  // return releases the gate, including the early one for a missing owner.
  Defer done([&] { (*release)(); });
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  httpapi::StaffPINChange change;
  change.Tenant = *owner;
  change.AccountID = std::string(account_id);
  change.PIN = request.pin;
  change.Positions = request.positions;
  return httpapi::AdministerPIN(staff_, ctx, change);
}

Result<printing::Document> serverSpecimens::Specimen(const Context& ctx, std::string_view name) {
  auto kind = documents::specimen::Parse(name);
  // The name is checked before the settings are touched, so an unknown document gets its own error
  // even when no settings are available.
  if (!kind) return Fail(printing::Error("document.unsupported_type"));
  if (!settings_) return Fail(unavailable());
  auto resolved = settings_->Resolved(ctx);
  if (!resolved) return Fail(resolved.error());
  // Refers into resolved, which therefore has to live until the options are filled.
  const settings::Pharmacy& pharmacy = resolved->Pharmacy;
  documents::specimen::Options options;
  options.Pharmacy = documents::page::Pharmacy{
      .Name = std::string(text::TrimSpace(pharmacy.Name)),
      .Street = std::string(text::TrimSpace(pharmacy.Street)),
      .ZIP = std::string(text::TrimSpace(pharmacy.ZIP)),
      .City = std::string(text::TrimSpace(pharmacy.City)),
  };
  options.Templates = resolved->ProtocolTemplates;
  // The specimen is dated by the injected clock, or by the system time without one, in the
  // configured location.
  options.Clock = documents::At(now_ ? now_->Now() : time::Now(), loc_);
  options.LabelShelfLife = resolved->Cannabis.LabelShelfLife;
  options.DefekturShelfLife = resolved->Cannabis.DefekturShelfLife;
  auto pdf = render_(*kind, options);
  // Any rendering failure is reported under this one code; the renderer's own error is not passed
  // on.
  if (!pdf) return Fail(printing::Error("internal.not_implemented"));
  return printing::Document{.Name = kind->FileName(),
                            .Format = "application/pdf",
                            .Bytes = std::vector<std::uint8_t>(pdf->begin(), pdf->end())};
}

serverRecoveryKey::serverRecoveryKey(std::shared_ptr<store::Store> store, std::string masterKey, bool ephemeral,
                                     std::string origin, std::shared_ptr<time::Clock> now,
                                     std::shared_ptr<servermanagement::ReadRepository> bound)
    : store_(std::move(store)),
      key_(std::move(masterKey)),
      origin_(std::move(origin)),
      now_(std::move(now)),
      bound_(std::move(bound)) {
  // Reads key_ because masterKey has already been moved from. The constructor reports no error:
  // without a store, with an ephemeral key or with a wrong length the fingerprint stays empty, as
  // it does when computing it fails.
  if (!store_ || ephemeral || key_.size() != kMasterKeySize) return;
  if (auto fp = recoverykey::Fingerprint(key_); fp) fingerprint_ = std::move(*fp);
}

// The object keeps the master key for as long as it lives, because Reveal encodes it on demand,
// and wipes its copy at the end.
serverRecoveryKey::~serverRecoveryKey() { secret::Wipe(key_); }

time::Time serverRecoveryKey::now() const { return now_ ? now_->Now() : time::Now(); }

Result<httpapi::RecoveryKeyStatus> serverRecoveryKey::Status(const Context& ctx) {
  if (fingerprint_.empty()) return Fail(unavailable());
  // The fingerprint goes along with the load, so the status is asked for the key in use.
  auto loaded = servermanagement::loadRecoveryKeyRecord(ctx, store_.get(), fingerprint_);
  if (!loaded) return Fail(loaded.error());
  return recoveryKeyStatus(loaded->first, fingerprint_);
}

Result<httpapi::RecoveryKeyStatus> serverRecoveryKey::Confirm(const Context& ctx) {
  if (fingerprint_.empty()) return Fail(unavailable());
  auto record = servermanagement::ConfirmRecoveryKey(ctx, store_.get(), fingerprint_, now());
  if (!record) return Fail(record.error());
  return recoveryKeyStatus(*record, fingerprint_);
}

// Gives out the printable key, with the reveal recorded first: if the record cannot be written,
// the key is not returned. If encoding fails afterwards, the recorded reveal stays.
Result<httpapi::RecoveryKeyReveal> serverRecoveryKey::Reveal(const Context& ctx) {
  if (fingerprint_.empty()) return Fail(unavailable());
  auto record = servermanagement::RecordRecoveryKeyReveal(ctx, store_.get(), fingerprint_, now());
  if (!record) return Fail(record.error());
  auto printable = recoverykey::Encode(key_);
  if (!printable) return Fail(unavailable());
  httpapi::RecoveryKeyReveal r;
  r.RecoveryKey = std::move(*printable);
  r.Fingerprint = fingerprint_;
  // Taken from the stored record, so the answer shows the same time as the record.
  r.RevealedAt = response::Instant(record->RevealedAt);
  r.Origin = origin_;
  if (bound_) {
    // The installation name is an extra: a failed load or a missing binding leaves it unset and
    // the reveal still succeeds.
    if (auto loaded = bound_->LoadBound(ctx); loaded && loaded->second) r.Installation = loaded->first.Name;
  }
  return r;
}

std::shared_ptr<serverRecoveryKey> newServerRecoveryKey(std::shared_ptr<store::Store> store, const Config& cfg,
                                                        std::shared_ptr<time::Clock> now,
                                                        std::shared_ptr<servermanagement::ReadRepository> bound) {
  // Without a native server configuration the origin is empty, and Reveal returns it that way.
  std::string origin = cfg.NativeServer() ? cfg.NativeServer()->Origin : std::string();
  return std::make_shared<serverRecoveryKey>(std::move(store), cfg.Inner().MasterKey, cfg.MasterKeyEphemeral(),
                                             std::move(origin), std::move(now), std::move(bound));
}

}  // namespace veltrano::app
