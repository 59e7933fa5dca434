// The held copies of a session's crawled prescriptions and catalogue, and their stored snapshots.
#include <memory>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/rows.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::CatalogProduct;
using prescriptions::Prescription;

constexpr std::string_view kPrescriptionTopic = "prescriptions";
constexpr std::string_view kCatalogueTopic = "inventory";

Error preconditionFailed() { return apperr::New("resource.precondition_failed"); }

Error cold() { return apperr::New("data.snapshot_cold"); }

template <class Row>
using shared = std::shared_ptr<const std::vector<Row>>;

// Replaces the held list; whether its rows changed.
template <class Row>
bool hold(std::mutex& state, shared<Row>& held, time::Time& heldAt, std::vector<Row> rows, time::Time fetched) {
  auto next = std::make_shared<const std::vector<Row>>(std::move(rows));
  std::lock_guard lock(state);
  const bool changed = held ? *held != *next : !next->empty();
  held = std::move(next);
  heldAt = fetched;
  return changed;
}

// Writes the stored snapshot of the kind label when there is a store, then changes the held copy; a
// failed write changes nothing.
Error storeThenHold(zeredivaSession& s, const Context& ctx, std::string_view label,
                    const std::function<Error(const sourceid::Digest&)>& write, const std::function<void()>& hold) {
  if (s.opts.Snapshots) {
    auto digest = s.sourceDigest(ctx, label);
    if (!digest) return snapshotFailure(digest.error());
    if (Error err = write(*digest)) return snapshotFailure(err);
  }
  hold();
  return {};
}

struct releaser {
  contextlock::Mutex& mu;
  ~releaser() { mu.Unlock(); }
};

// The held copy, or the stored snapshot loaded once when nothing is held.
template <class Row>
Result<RowSnapshot<Row>> hydrateSnapshot(const Context& ctx, zeredivaSession& s,
                                         const std::function<std::pair<shared<Row>, time::Time>()>& held,
                                         const std::function<Result<RowSnapshot<Row>>(const sourceid::Digest&)>& load,
                                         const std::function<void(std::vector<Row>, time::Time)>& keep,
                                         std::string_view label) {
  const auto found = [](const std::pair<shared<Row>, time::Time>& h) {
    return RowSnapshot<Row>{h.first ? *h.first : std::vector<Row>{}, h.second, true};
  };
  if (auto h = held(); !h.second.IsZero()) return found(h);
  if (Error err = s.commit.LockContext(ctx)) return Fail(err);
  releaser unlock{s.commit};
  if (auto h = held(); !h.second.IsZero()) return found(h);
  if (!s.opts.Snapshots) return Fail(cold());
  auto digest = s.sourceDigest(ctx, label);
  if (!digest) return Fail(snapshotFailure(digest.error()));
  auto stored = load(*digest);
  if (!stored) return Fail(snapshotFailure(stored.error()));
  if (!stored->Stored || stored->FetchedAt.IsZero()) return Fail(cold());
  keep(stored->Rows, stored->FetchedAt);
  return stored;
}

}  // namespace

Error snapshotFailure(const Error& err) {
  if (errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded)) return err;
  return apperr::Internal(err);
}

Result<sourceid::Digest> zeredivaSession::sourceDigest(const Context& ctx, std::string_view label) {
  if (!opts.SourceKey) return Fail(kErrNoSourceKey);
  auto key = opts.SourceKey(ctx, tenant);
  if (!key) return Fail(key.error());
  const Credentials c = currentCredentials();
  return sourceid::Sum(key->View(), label, {c.Host, c.Email, c.Password});
}

std::pair<shared<Prescription>, time::Time> zeredivaSession::heldPrescriptionRows() {
  std::lock_guard lock(state);
  return {cachedRows, cachedRowsAt};
}

std::pair<shared<CatalogProduct>, time::Time> zeredivaSession::heldCatalogue() {
  std::lock_guard lock(state);
  return {cachedCatalogue, cachedCatAt};
}

bool zeredivaSession::holdPrescriptions(std::vector<Prescription> rows, time::Time fetched) {
  return hold(state, cachedRows, cachedRowsAt, std::move(rows), fetched);
}

bool zeredivaSession::holdCatalogue(std::vector<CatalogProduct> rows, time::Time fetched) {
  return hold(state, cachedCatalogue, cachedCatAt, std::move(rows), fetched);
}

void zeredivaSession::commitPrescriptions(std::vector<Prescription> rows, time::Time fetched) {
  if (holdPrescriptions(std::move(rows), fetched) && opts.Changes) {
    opts.Changes->Publish(tenant, {std::string(kPrescriptionTopic)});
  }
}

void zeredivaSession::commitCatalogue(std::vector<CatalogProduct> rows, time::Time fetched) {
  if (holdCatalogue(std::move(rows), fetched) && opts.Changes) {
    opts.Changes->Publish(tenant, {std::string(kCatalogueTopic)});
  }
}

Error zeredivaSession::publishPrescriptionsLocked(const Context& ctx, const std::vector<Prescription>& rows,
                                                  time::Time fetched) {
  return storeThenHold(
      *this, ctx, kPrescriptionLabel,
      [&](const sourceid::Digest& d) { return opts.Snapshots->ReplacePrescriptions(ctx, tenant, d, rows, fetched); },
      [&] { commitPrescriptions(rows, fetched); });
}

Error zeredivaSession::publishPrescriptions(const Context& ctx, const std::vector<Prescription>& rows,
                                            time::Time fetched) {
  if (Error err = commit.LockContext(ctx)) return err;
  releaser unlock{commit};
  return publishPrescriptionsLocked(ctx, rows, fetched);
}

Error zeredivaSession::publishCatalogueLocked(const Context& ctx, const std::vector<CatalogProduct>& rows,
                                              time::Time fetched) {
  return storeThenHold(
      *this, ctx, kCatalogueLabel,
      [&](const sourceid::Digest& d) { return opts.Snapshots->ReplaceCatalogue(ctx, tenant, d, rows, fetched); },
      [&] { commitCatalogue(rows, fetched); });
}

Result<shared<Prescription>> zeredivaSession::snapshotRows(const Context& ctx) {
  if (auto h = heldPrescriptionRows(); !h.second.IsZero() && h.first) return h.first;
  auto loaded = hydrateSnapshot<Prescription>(
      ctx, *this, [this] { return heldPrescriptionRows(); },
      [&](const sourceid::Digest& d) { return opts.Snapshots->LoadPrescriptions(ctx, tenant, d); },
      [this](std::vector<Prescription> rows, time::Time at) { (void)holdPrescriptions(std::move(rows), at); },
      kPrescriptionLabel);
  if (!loaded) return Fail(loaded.error());
  return std::make_shared<const std::vector<Prescription>>(std::move(loaded->Rows));
}

Result<std::vector<Prescription>> zeredivaSession::prescriptions(const Context& ctx) {
  auto rows = snapshotRows(ctx);
  if (!rows) return Fail(rows.error());
  return **rows;
}

Result<std::pair<std::vector<Prescription>, int>> zeredivaSession::prescriptionPage(const Context& ctx,
                                                                                    std::string_view status, int page,
                                                                                    int size) {
  auto rows = snapshotRows(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<const Prescription*> kept;
  kept.reserve((*rows)->size());
  for (const Prescription& p : **rows) {
    if (status.empty() || p.Status.String() == status) kept.push_back(&p);
  }
  const pageCut cut = cutPage(kept.size(), page, size);
  std::vector<Prescription> out;
  out.reserve(cut.end - cut.begin);
  for (std::size_t i = cut.begin; i < cut.end; ++i) out.push_back(*kept[i]);
  return std::make_pair(std::move(out), cut.count);
}

Result<RowSnapshot<CatalogProduct>> zeredivaSession::catalogueSnapshot(const Context& ctx) {
  return hydrateSnapshot<CatalogProduct>(
      ctx, *this, [this] { return heldCatalogue(); },
      [&](const sourceid::Digest& d) { return opts.Snapshots->LoadCatalogue(ctx, tenant, d); },
      [this](std::vector<CatalogProduct> rows, time::Time at) { (void)holdCatalogue(std::move(rows), at); },
      kCatalogueLabel);
}

bool zeredivaSession::prescriptionsCold(const Context& ctx) {
  auto rows = snapshotRows(ctx);
  return !rows && apperr::HasCode(rows.error(), "data.snapshot_cold");
}

Error zeredivaSession::dropPrescriptions(const Context& ctx) {
  if (Error err = commit.LockContext(ctx)) return err;
  releaser unlock{commit};
  return storeThenHold(
      *this, ctx, kPrescriptionLabel,
      [&](const sourceid::Digest& d) { return opts.Snapshots->DeletePrescriptions(ctx, tenant, d); },
      [&] { commitPrescriptions({}, {}); });
}

Error zeredivaSession::dropCatalogue(const Context& ctx) {
  if (Error err = commit.LockContext(ctx)) return err;
  releaser unlock{commit};
  return storeThenHold(
      *this, ctx, kCatalogueLabel,
      [&](const sourceid::Digest& d) { return opts.Snapshots->DeleteCatalogue(ctx, tenant, d); },
      [&] { commitCatalogue({}, {}); });
}

// The row as the dashboard now shows it replaces the held one of its id, keeping the fetch time: a
// pending status write keeps its row, and without history a completed one leaves the list.
Error zeredivaSession::patchAssignedPrescription(const Context& ctx, const rawPrescription& row) {
  const std::optional<Prescription> mapped = mapPrescription(row);
  if (!mapped) return preconditionFailed();
  if (Error err = commit.LockContext(ctx)) return err;
  releaser unlock{commit};
  auto [held, fetched] = heldPrescriptionRows();
  std::vector<Prescription> rows = held ? *held : std::vector<Prescription>{};
  if (fetched.IsZero() && opts.Snapshots) {
    auto digest = sourceDigest(ctx, kPrescriptionLabel);
    if (!digest) return snapshotFailure(digest.error());
    auto stored = opts.Snapshots->LoadPrescriptions(ctx, tenant, *digest);
    if (!stored) return snapshotFailure(stored.error());
    if (!stored->Stored) return {};
    rows = std::move(stored->Rows);
    fetched = stored->FetchedAt;
  }
  if (fetched.IsZero()) return {};
  std::vector<Prescription> next;
  next.reserve(rows.size());
  bool seen = false;
  for (Prescription& p : rows) {
    if (p.ID != mapped->ID) {
      next.push_back(std::move(p));
      continue;
    }
    if (seen) return preconditionFailed();
    seen = true;
    if (!p.PrescriptionNumber.empty() && p.PrescriptionNumber != mapped->PrescriptionNumber)
      return preconditionFailed();
    if (p.StatusPending) {
      next.push_back(std::move(p));
    } else if (!(mapped->Status == prescriptions::kStatusComplete && !opts.PrescriptionHistory)) {
      next.push_back(*mapped);
    }
  }
  if (!seen) return {};
  return publishPrescriptionsLocked(ctx, next, fetched);
}

}  // namespace veltrano::telemedicine
