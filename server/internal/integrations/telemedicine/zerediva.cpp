#include "server/internal/integrations/telemedicine/zerediva.h"

#include <algorithm>
#include <chrono>

#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultPageSize = 50;

bool sameCredentials(const Credentials& a, const Credentials& b) {
  return a.Host == b.Host && a.Email == b.Email && a.Password == b.Password;
}

}  // namespace

Result<std::string> requireHost(std::string_view address) {
  const std::string_view trimmed = text::TrimSpace(address);
  if (trimmed.empty()) return Fail(errors::Errorf("%w: empty", kErrBadAddress));
  std::string raw(trimmed);
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  auto u = net::ParseURL(raw);
  if (!u) return Fail(errors::Errorf("%w: unparseable", kErrBadAddress));
  const std::string scheme = text::ToLowerASCII(u->Scheme);
  if (scheme != "https") return Fail(errors::Errorf("%w: %q is not https", kErrBadAddress, scheme));
  if (u->Host.empty()) return Fail(errors::Errorf("%w: no host", kErrBadAddress));
  if (u->User) return Fail(errors::Errorf("%w: the address carries credentials", kErrBadAddress));
  const bool slashesOnly = u->Path.find_first_not_of('/') == std::string::npos;
  if (!slashesOnly || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() || !u->Opaque.empty()) {
    return Fail(errors::Errorf("%w: the address must be the host alone", kErrBadAddress));
  }
  return u->Host;
}

pageCut cutPage(std::size_t total, int page, int size) {
  const std::size_t per = static_cast<std::size_t>(size < 1 ? kDefaultPageSize : size);
  const std::size_t number = static_cast<std::size_t>(page < 1 ? 1 : page);
  pageCut cut;
  cut.count = static_cast<int>(std::max<std::size_t>((total + per - 1) / per, 1));
  const std::size_t begin = (number - 1) * per;
  if (begin >= total) {
    cut.begin = cut.end = total;
    return cut;
  }
  cut.begin = begin;
  cut.end = std::min(total, begin + per);
  return cut;
}

Result<std::shared_ptr<Zerediva>> NewZerediva(ZeredivaOptions options) {
  if (!options.Credentials) return Fail(kErrNoCredentialSource);
  if (!options.Now) return Fail(kErrNoClock);
  if (options.Snapshots && !options.SourceKey) return Fail(kErrNoSourceKey);
  if (!options.HTTPClient) options.HTTPClient = NewDashboardClient();
  if (!options.Clock) options.Clock = pacing::SystemClock();
  if (!options.Egress) options.Egress = pacing::NewEgress(options.Clock);
  if (options.OrderCacheTTL <= time::Duration(0)) options.OrderCacheTTL = 120s;
  if (options.CatalogueCacheTTL <= time::Duration(0)) options.CatalogueCacheTTL = 300s;
  return std::shared_ptr<Zerediva>(new Zerediva(std::move(options)));
}

prescriptions::Capabilities Zerediva::Capabilities() const {
  prescriptions::Capabilities c;
  c.Mode = prescriptions::kModeInterim;
  c.TestMode = opts_.TestMode;
  return c;
}

Result<Credentials> Zerediva::credentials(const Context& ctx, const tenant::ID& tenant) const {
  auto c = opts_.Credentials->TelemedicineCredentials(ctx, tenant);
  if (!c) return Fail(c.error());
  auto host = requireHost(c->Host);
  if (!host) return Fail(host.error());
  return Credentials{std::move(*host), c->Email, c->Password};
}

Result<std::shared_ptr<zeredivaSession>> Zerediva::session(const Context& ctx, const tenant::ID& tenant) {
  if (tenant.Validate()) return Fail(kErrPharmacyRequired);
  std::shared_ptr<zeredivaSession> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(tenant); it != sessions_.end()) s = it->second;
  }
  // Read outside the map's lock: the source may ask a store or a vault.
  auto creds = credentials(ctx, tenant);
  if (!creds) return Fail(creds.error());
  if (!s) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(tenant); it != sessions_.end()) {
      s = it->second;
    } else {
      auto made = create(tenant, *creds);
      if (!made) return made;
      sessions_.emplace(tenant, *made);
      return made;
    }
  }
  if (Error err = s->reconfigure(ctx, *creds)) return Fail(err);
  return s;
}

Result<std::shared_ptr<zeredivaSession>> Zerediva::create(const tenant::ID& tenant, const Credentials& creds) {
  auto s = std::make_shared<zeredivaSession>();
  s->tenant = tenant;
  s->creds = creds;
  s->address.set(creds.Host);
  s->client = opts_.HTTPClient;
  s->now = opts_.Now;
  s->opts = opts_;
  s->warm = pacing::NewWarmSet(opts_.Clock);
  const std::weak_ptr<zeredivaSession> weak = s;
  // Each admission reserves on the budget of the host the session talks to now.
  auto coordinator = pacing::NewCoordinator(opts_.Clock, [weak, egress = opts_.Egress] {
    auto live = weak.lock();
    return live ? egress->Gate(live->address.get()) : nullptr;
  });
  if (!coordinator) return Fail(coordinator.error());
  s->coordinator = std::move(*coordinator);
  pacing::Cell cell;
  cell.Key = std::string(kPrescriptionCell);
  cell.Period = pacing::WarmPeriod(opts_.OrderCacheTTL);
  cell.FetchedAt = [weak]() -> std::optional<time::Time> {
    auto live = weak.lock();
    if (!live) return std::nullopt;
    std::lock_guard lock(live->state);
    if (live->cachedRowsAt.IsZero()) return std::nullopt;
    return live->cachedRowsAt;
  };
  cell.Refresh = [weak](const Context& ctx) -> Error {
    auto live = weak.lock();
    return live ? live->refreshPrescriptions(ctx) : Error();
  };
  s->warm->Register(std::move(cell));
  s->warm->Seed({std::string(kPrescriptionCell)});
  return s;
}

Error zeredivaSession::reconfigure(const Context& ctx, const Credentials& next) {
  {
    std::lock_guard lock(state);
    if (sameCredentials(creds, next)) return {};
  }
  if (Error err = conn.lock(ctx)) return err;
  if (Error err = commit.LockContext(ctx)) {
    conn.unlock();
    return err;
  }
  bool changed = false;
  {
    std::lock_guard lock(state);
    if (!sameCredentials(creds, next)) {
      creds = next;
      ++sourceEpoch;
      cachedRows.reset();
      cachedRowsAt = {};
      cachedCatalogue.reset();
      cachedCatAt = {};
      changed = true;
    }
  }
  if (changed) {
    // The breaker stays: it compares fingerprints of the credentials.
    address.set(next.Host);
    jar.clear();
    invalidate();
  }
  commit.Unlock();
  conn.unlock();
  return {};
}

Result<prescriptions::PrescriptionPage> Zerediva::ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                                    const prescriptions::PageRequest& page) {
  auto s = session(ctx, tenant);
  if (!s) return Fail(upstreamFault(s.error()));
  (*s)->warm->NoteRead(kPrescriptionCell);
  const std::string status = opts_.PrescriptionHistory ? prescriptions::kStatusNew.String() : std::string();
  auto rows = (*s)->prescriptionPage(ctx, status, page.Page, page.PageSize);
  if (!rows) return Fail(upstreamFault(rows.error()));
  return prescriptions::PrescriptionPage{std::move(rows->first), rows->second};
}

namespace {

Result<prescriptions::PrescriptionPage> inboxOf(const Context& ctx, zeredivaSession& s,
                                                const prescriptions::PageRequest& page) {
  auto rows = s.inboxPage(ctx, page.Page, page.PageSize);
  if (!rows) return Fail(rows.error());
  return prescriptions::PrescriptionPage{std::move(rows->first), rows->second};
}

}  // namespace

prescriptions::Capabilities adapterSource::Capabilities() { return adapter_->Capabilities(); }
Error adapterSource::InvalidateOrders(const Context& ctx, const tenant::ID& tenant) {
  return adapter_->InvalidateOrders(ctx, tenant);
}
Result<prescriptions::CatalogPage> adapterSource::ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                                        const prescriptions::PageRequest& page) {
  return adapter_->ListInventoryProducts(ctx, tenant, page);
}
Result<prescriptions::PrescriptionPage> adapterSource::ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                                         const prescriptions::PageRequest& page) {
  return adapter_->ListPrescriptions(ctx, tenant, page);
}
Result<prescriptions::StatusUpdateResult> adapterSource::UpdatePrescriptionStatus(
    const Context& ctx, const tenant::ID& tenant, const prescriptions::StatusUpdate& update) {
  return adapter_->UpdatePrescriptionStatus(ctx, tenant, update);
}
Result<prescriptions::PrescriptionPage> adapterSource::ListPrescriptionInbox(const Context& ctx,
                                                                             const tenant::ID& tenant,
                                                                             const prescriptions::PageRequest& page) {
  return adapter_->ListPrescriptionInbox(ctx, tenant, page);
}

Result<prescriptions::PrescriptionPage> sessionInbox::ListPrescriptionInbox(const Context& ctx, const tenant::ID&,
                                                                            const prescriptions::PageRequest& page) {
  return inboxOf(ctx, *session_, page);
}

Result<prescriptions::PrescriptionPage> Zerediva::ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                                        const prescriptions::PageRequest& page) {
  auto s = session(ctx, tenant);
  if (!s) return Fail(upstreamFault(s.error()));
  return inboxOf(ctx, **s, page);
}

Result<std::shared_ptr<prescriptions::Source>> Zerediva::SelectedSource(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return std::shared_ptr<prescriptions::Source>(std::make_shared<unboundInbox>(shared_from_this()));
  return std::shared_ptr<prescriptions::Source>(std::make_shared<sessionInbox>(shared_from_this(), std::move(*s)));
}

Error Zerediva::RefreshPrescriptions(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return upstreamFault(s.error());
  return upstreamFault((*s)->refreshPrescriptions(ctx));
}

Error Zerediva::RefreshCatalogue(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return s.error();
  return (*s)->refreshCatalogue(ctx);
}

Error Zerediva::RefreshOpenPrescriptions(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return upstreamFault(s.error());
  return upstreamFault((*s)->refreshOpenPrescriptions(ctx));
}

Result<prescriptions::CatalogPage> Zerediva::ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                                   const prescriptions::PageRequest& page) {
  auto s = session(ctx, tenant);
  if (!s) return Fail(upstreamFault(s.error()));
  auto snapshot = (*s)->catalogueSnapshot(ctx);
  if (!snapshot) return Fail(upstreamFault(snapshot.error()));
  const pageCut cut = cutPage(snapshot->Rows.size(), page.Page, page.PageSize);
  prescriptions::CatalogPage out;
  out.FetchedAt = snapshot->FetchedAt;
  out.PageCount = cut.count;
  out.Rows.assign(std::make_move_iterator(snapshot->Rows.begin() + static_cast<std::ptrdiff_t>(cut.begin)),
                  std::make_move_iterator(snapshot->Rows.begin() + static_cast<std::ptrdiff_t>(cut.end)));
  return out;
}

Error Zerediva::InvalidateOrders(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return s.error();
  return (*s)->dropPrescriptions(ctx);
}

Error Zerediva::InvalidateCatalogue(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return s.error();
  return (*s)->dropCatalogue(ctx);
}

Error Zerediva::Reconfigure(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  return s ? Error() : s.error();
}

Result<std::shared_ptr<pacing::WarmSet>> Zerediva::WarmSet(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return Fail(s.error());
  return (*s)->warm;
}

}  // namespace veltrano::telemedicine
