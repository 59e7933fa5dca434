/*
 * Decides which balance configuration applies, opens it and lets it be replaced while the program
 * runs. newRunningScale chooses between environment and stored set, lets the prover correct a
 * moved serial port and opens the result; ApplyDevices later compares, opens and swaps without
 * asking the prover. The configuration, bench, closer and simulator flag are guarded by mu_, while
 * env_ and logger_ stay as set at construction and are read without it. The route dependencies ask
 * the running scale on each call, and station operators are checked separately by token, tenant
 * and PIN.
 */
#include "server/app/scale/running.h"

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

std::string lowerTrimmed(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

bool environmentNamesNoScale(const config::ScaleConfig& env) {
  const std::string mode = lowerTrimmed(env.Mode);
  return mode.empty() || mode == "off";
}

}  // namespace

// Nothing is trimmed or lowercased here, so a change of dialect alone already makes ApplyDevices
// open again.
bool sameScaleConfig(const config::ScaleConfig& a, const config::ScaleConfig& b) {
  return a.Mode == b.Mode && a.Port == b.Port && a.Baud == b.Baud && a.Address == b.Address && a.Dialect == b.Dialect;
}

bool isNetworkAddress(std::string_view scale) {
  return scale.find(':') != std::string_view::npos && scale.find('/') == std::string_view::npos &&
         scale.find('\\') == std::string_view::npos;
}

std::optional<config::ScaleConfig> scaleFromStoredDevices(const setup::Devices& d) {
  const std::string scale(text::TrimSpace(d.Scale));
  if (scale.empty()) return std::nullopt;
  config::ScaleConfig cfg;
  cfg.Dialect = std::string(text::TrimSpace(d.ScaleDialect));
  if (isNetworkAddress(scale)) {
    cfg.Mode = "tcp";
    cfg.Address = scale;
  } else {
    cfg.Mode = "serial";
    cfg.Port = scale;
    // The rate is taken over for serial only, so a stored 9600 beside a network address has no
    // effect.
    cfg.Baud = d.ScaleBaud;
  }
  return cfg;
}

config::ScaleConfig scaleConfigOf(const config::ScaleConfig& env, const setup::Devices& d) {
  if (environmentNamesNoScale(env)) {
    if (auto stored = scaleFromStoredDevices(d)) return *stored;
  }
  // Also reached when neither side names a scale, so a mode of "off" is passed on to the opener as
  // written.
  return env;
}

bool fromStoredRecord(const config::ScaleConfig& env, const setup::Devices& d) {
  return environmentNamesNoScale(env) && scaleFromStoredDevices(d).has_value();
}

config::ScaleConfig resolvedScaleConfig(const Context& ctx, const config::ScaleConfig& env, const setup::Devices& d,
                                        const scaleProver& prover) {
  config::ScaleConfig cfg = scaleConfigOf(env, d);
  if (!prover || !fromStoredRecord(env, d) || cfg.Mode != "serial" || text::TrimSpace(cfg.Port).empty()) return cfg;
  auto proof = prover(ctx, cfg);
  // A failed sweep does not stop the start: an error, no hit, several hits or a hit at the
  // configured port all keep the stored configuration.
  if (!proof || !proof->atOneOther) return cfg;
  cfg.Port = proof->port;
  // A blank dialect in the proof keeps the stored one, while the port still changes.
  if (const auto dialect = text::TrimSpace(proof->dialect); !dialect.empty()) cfg.Dialect = std::string(dialect);
  return cfg;
}

Result<scaleOpening> openScaleWithCloser(const config::ScaleConfig& cfg, const std::shared_ptr<time::Clock>& clock) {
  auto opened = openScaleDevice(cfg.Mode, cfg.Port, cfg.Baud, cfg.Address, cfg.Dialect, clock);
  if (!opened) return Fail(opened.error());
  scaleOpening out;
  out.bench = opened->bench;
  out.simulated = opened->simulated;
  if (opened->device) out.closer = [device = opened->device] { return device->Close(); };
  return out;
}

setup::Devices storedDevices(const Context& ctx, setup::Repository* repo) {
  if (!repo) return {};
  auto cfg = repo->Load(ctx);
  // A load error looks the same to the caller as a set without devices.
  if (!cfg) return {};
  return cfg->Devices;
}

Result<std::shared_ptr<runningScale>> newRunningScale(const Context& ctx, std::shared_ptr<time::Clock> clock,
                                                      scaleOpenFunc open, const scaleProver& prover,
                                                      config::ScaleConfig env, const setup::Devices& d,
                                                      log::Logger logger) {
  if (!open) open = openScaleWithCloser;
  const config::ScaleConfig cfg = resolvedScaleConfig(ctx, env, d, prover);
  auto opened = open(cfg, clock);
  if (!opened) return Fail(opened.error());
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  std::shared_ptr<runningScale> s(new runningScale());
  // Moved only now, because resolvedScaleConfig and open had to read env and clock first.
  s->env_ = std::move(env);
  s->clock_ = std::move(clock);
  s->open_ = std::move(open);
  s->logger_ = std::move(logger);
  s->cfg_ = cfg;
  s->bench_ = opened->bench;
  s->device_ = opened->closer;
  s->sim_ = opened->simulated;
  return s;
}

// The returned pointer keeps the bench alive after a swap, but its device may be closed by then.
std::shared_ptr<weighing::Bench> runningScale::current() const {
  std::lock_guard lock(mu_);
  return bench_;
}

bool runningScale::simulated() const {
  std::lock_guard lock(mu_);
  return sim_;
}

void runningScale::Accept(const weighing::Measurement& m) {
  if (auto bench = current()) bench->Accept(m);
}

// Compares with the stored set alone, so it is false while an environment scale runs; a set that
// names no scale has nothing to contradict.
bool runningScale::UsesDevices(const setup::Devices& d) const {
  const auto own = scaleFromStoredDevices(d);
  if (!own) return true;
  std::lock_guard lock(mu_);
  return sameScaleConfig(cfg_, *own);
}

// Unlike UsesDevices, this counts the environment, so an environment scale matches whatever scale
// the set names.
bool runningScale::runs(const setup::Devices& d) const {
  const config::ScaleConfig effective = scaleConfigOf(env_, d);
  std::lock_guard lock(mu_);
  return sameScaleConfig(cfg_, effective);
}

bool runningScale::ApplyDevices(const Context&, const setup::Devices& d) {
  const config::ScaleConfig next = scaleConfigOf(env_, d);
  Error failed;
  {
    std::lock_guard lock(mu_);
    if (!sameScaleConfig(cfg_, next)) failed = replaceLocked(next);
  }
  if (failed) {
    logger_.Error("app: the stored balance could not be taken into use", log::Err(failed));
    return false;
  }
  // Must stay outside the block above: UsesDevices locks mu_ itself, and std::mutex is not
  // recursive.
  return UsesDevices(d);
}

// The caller holds mu_. Opening comes before any member changes, so a failure leaves the old
// balance serving.
Error runningScale::replaceLocked(const config::ScaleConfig& next) {
  auto opened = open_(next, clock_);
  if (!opened) return opened.error();
  std::function<Error()> old = std::move(device_);
  cfg_ = next;
  bench_ = opened->bench;
  device_ = opened->closer;
  sim_ = opened->simulated;
  // Closed right after the swap and still under the mutex, so no second replacement interleaves.
  if (old) {
    if (Error err = old()) logger_.Warn("app: the replaced balance did not close cleanly", log::Err(err));
  }
  return Error();
}

// Clearing the closer makes a second call close nothing. cfg_ stays, so runs and serialPortInUse
// still answer for the last configuration.
Error runningScale::release() {
  std::lock_guard lock(mu_);
  Error err;
  if (device_) err = device_();
  device_ = nullptr;
  bench_ = nullptr;
  return err;
}

std::string runningScale::serialPortInUse() const {
  std::lock_guard lock(mu_);
  // An environment mode is kept as written, hence the trimming and lowercasing.
  return lowerTrimmed(cfg_.Mode) == "serial" ? cfg_.Port : std::string();
}

std::shared_ptr<scaleCommission> scaleCommissionOf(const std::shared_ptr<runningScale>& scale,
                                                   const log::Logger& logger) {
  std::function<std::string()> inUse;
  // Asks at each call, so the port follows later replacements; the capture also keeps the scale
  // alive.
  if (scale) inUse = [scale] { return scale->serialPortInUse(); };
  return scaleCommissionOf(std::move(inUse), logger);
}

httpapi::ScaleDeps scaleDeps(const std::shared_ptr<runningScale>& scale, bool simulated,
                             std::shared_ptr<time::Clock> clock, const log::Logger& logger) {
  httpapi::ScaleDeps deps;
  if (!scale) return deps;
  deps.Balance = [scale]() -> std::shared_ptr<httpapi::ScaleBench> {
    auto bench = scale->current();
    // scaleBenchHandle uses its bench unchecked, so a missing bench must become a null handle.
    if (!bench) return nullptr;
    return std::make_shared<scaleBenchHandle>(std::move(bench));
  };
  deps.Simulated = simulated;
  deps.Now = std::move(clock);
  deps.Commission = scaleCommissionOf(scale, logger);
  return deps;
}

Result<std::string> stationOperators::StationOperator(const Context& ctx, const tenant::ID& tenant,
                                                      std::string_view token) {
  const apperr::Error invalid = apperr::New("authz.station_token_invalid");
  auto session = signer_->Verify(token);
  if (!session) return Fail(invalid.Wrap(session.error()));
  // Zero and platform tenants are refused before the comparison, so a session carrying the same
  // value cannot pass either.
  if (tenant.IsZero() || tenant.IsPlatform() || tenant != session->Tenant) return Fail(invalid);
  auto entry = staff_->Entry(ctx, tenant, session->AccountID);
  if (!entry) {
    // Only an unknown account counts as an invalid token; other staff record errors reach the
    // caller unchanged.
    if (apperr::HasCode(entry.error(), "resource.not_found")) return Fail(invalid.Wrap(entry.error()));
    return Fail(entry.error());
  }
  // An account without a PIN is refused here, before CheckPIN could compare against an empty hash.
  if (entry->PINHash.empty()) return Fail(invalid);
  if (Error err = signer_->CheckPIN(entry->PINHash, *session)) return Fail(invalid.Wrap(err));
  return entry->AccountID;
}

}  // namespace veltrano::app
