/*
 * Reads a tenant's prescriptions and catalogue page by page through loadBounded, then filters the
 * prescriptions by ID, status and pending flag. Prescription loads first follow selecting sources
 * to the one that will do the listing, while the catalogue load and the refresh ask the given
 * source directly. Failures come back as errors, which reasonOf reduces to a single Reason. No
 * state is kept between calls.
 */
#include "server/internal/domain/prescriptions/internal.h"

namespace veltrano::prescriptions {
namespace {

// Bounds the hops in resolveSource, so sources that select each other in a circle cannot loop
// forever.
constexpr int kMaxSelections = 4;

template <class Page>
PageFetch<typename decltype(Page::Rows)::value_type> pagesOf(std::function<Result<Page>(const PageRequest&)> list) {
  using Row = typename decltype(Page::Rows)::value_type;
  // Adapts a listing call to the shape loadBounded takes: errors pass through unchanged, rows are
  // moved out and the announced page count goes with them. The callers' lambdas capture by
  // reference, so a fetch must not outlive the call that built it.
  return [list = std::move(list)](int page, int size) -> Result<FetchedPage<Row>> {
    Result<Page> got = list(PageRequest{page, size});
    if (!got) return Fail(got.error());
    return FetchedPage<Row>{std::move(got->Rows), got->PageCount};
  };
}

Result<std::vector<Prescription>> listPrescriptions(const Context& ctx, const tenant::ID& tenant, Source& source) {
  return loadBounded<Prescription>(ctx, kPrescriptionBounds, pagesOf<PrescriptionPage>([&](const PageRequest& page) {
                                     return source.ListPrescriptions(ctx, tenant, page);
                                   }));
}

// The ID is only tested, not replaced: " a " passes and keeps its spaces, while "" and "d\x01" are
// dropped.
bool usableID(const Prescription& p) { return !boundedIdentity(p.ID).empty(); }

}  // namespace

bool isCancellation(const Error& err) { return errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded); }

Reason reasonOf(const Error& err) {
  // Checked before cancellation, so a boundary failure keeps its own reason even when its cause is
  // kCanceled.
  if (const auto* failure = errors::As<BoundaryFailure>(err)) return failure->Reason;
  if (isCancellation(err)) return kReasonCancelled;
  return kReasonAcceptanceFailed;
}

Result<std::shared_ptr<Source>> resolveSource(const Context& ctx, const tenant::ID& tenant,
                                              const std::shared_ptr<Source>& source) {
  if (!source) return Fail(kErrServiceMisconfigured);
  std::shared_ptr<Source> current = source;
  // Reaching the limit is not an error. With five selecting sources in a row, four hops end on the
  // fifth, which then lists for itself.
  for (int i = 0; i < kMaxSelections; ++i) {
    auto* selecting = dynamic_cast<SelectingSource*>(current.get());
    if (selecting == nullptr) break;
    Result<std::shared_ptr<Source>> next = selecting->SelectedSource(ctx, tenant);
    if (!next) {
      Error err = next.error();
      // The cause stays inside the failure, so errors::Is still finds it.
      return Fail(boundaryFailure(isCancellation(err) ? kReasonCancelled : kReasonPrescriptionListUnavailable, err));
    }
    // Listing from nothing would crash; report it like a source that cannot list.
    if (!*next) return Fail(boundaryFailure(kReasonPrescriptionListUnavailable, kErrNoSelectedSource));
    // May release the previous source, so selecting must not be used after this.
    current = std::move(*next);
  }
  return current;
}

Result<std::vector<Prescription>> LoadNewPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                       const std::shared_ptr<Source>& source) {
  Result<std::shared_ptr<Source>> resolved = resolveSource(ctx, tenant, source);
  if (!resolved) return Fail(resolved.error());
  Result<std::vector<Prescription>> rows = listPrescriptions(ctx, tenant, **resolved);
  if (!rows) return Fail(rows.error());
  std::vector<Prescription> out;
  for (Prescription& p : *rows) {
    if (p.Status == kStatusNew && !p.StatusPending && usableID(p)) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Prescription>> LoadPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                        const std::shared_ptr<Source>& source) {
  Result<std::shared_ptr<Source>> resolved = resolveSource(ctx, tenant, source);
  if (!resolved) return Fail(resolved.error());
  Source& src = **resolved;
  std::vector<Prescription> out;
  // Asked of the resolved source, so an inbox on a selecting source is passed over once it names
  // another.
  if (auto* inbox = dynamic_cast<InboxSource*>(&src)) {
    Result<std::vector<Prescription>> rows =
        loadBounded<Prescription>(ctx, kInboxBounds, pagesOf<PrescriptionPage>([&](const PageRequest& page) {
                                    return inbox->ListPrescriptionInbox(ctx, tenant, page);
                                  }));
    if (!rows) return Fail(rows.error());
    for (Prescription& p : *rows) {
      if (usableID(p)) out.push_back(std::move(p));
    }
    return out;
  }
  // Without an inbox the new prescriptions stand in, pending status writes included.
  Result<std::vector<Prescription>> rows = listPrescriptions(ctx, tenant, src);
  if (!rows) return Fail(rows.error());
  for (Prescription& p : *rows) {
    if (p.Status == kStatusNew && usableID(p)) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<CatalogProduct>> loadCatalogRows(const Context& ctx, const tenant::ID& tenant,
                                                    const std::shared_ptr<Source>& source) {
  if (!source) return Fail(kErrServiceMisconfigured);
  Result<std::vector<CatalogProduct>> rows = loadBounded<CatalogProduct>(
      ctx, kCatalogBounds,
      pagesOf<CatalogPage>([&](const PageRequest& page) { return source->ListInventoryProducts(ctx, tenant, page); }));
  if (!rows) return Fail(rows.error());
  // An empty catalogue is a failure, whereas an empty prescription list is a normal result.
  if (rows->empty()) return Fail(boundaryFailure(kReasonCatalogUnavailable));
  return rows;
}

std::optional<Prescription> findUniqueNew(const std::vector<Prescription>& prescriptions, std::string_view id) {
  const Prescription* found = nullptr;
  for (const Prescription& p : prescriptions) {
    if (!SamePrescriptionID(p.ID, id)) continue;
    if (found != nullptr) return std::nullopt;
    found = &p;
  }
  // Status is judged after the whole scan, so a second row with the same ID makes it ambiguous
  // whatever its status.
  if (found == nullptr || found->Status != kStatusNew || found->StatusPending) return std::nullopt;
  return *found;
}

Error refreshAuthoritativeAcceptance(const Context& ctx, const tenant::ID& tenant,
                                     const std::shared_ptr<Source>& source) {
  // A null source casts to null too and ends in the same error.
  auto* refresher = dynamic_cast<AuthoritativeAcceptanceRefresher*>(source.get());
  if (refresher == nullptr) return kErrServiceMisconfigured;
  // Runs first, and its error stops the refresh before prescriptions are touched.
  if (Error err = refresher->RefreshCatalogue(ctx, tenant)) return err;
  // Where the source offers it, the open refresh replaces the full one; they never both run.
  if (auto* open = dynamic_cast<OpenPrescriptionRefresher*>(source.get())) {
    return open->RefreshOpenPrescriptions(ctx, tenant);
  }
  return refresher->RefreshPrescriptions(ctx, tenant);
}

}  // namespace veltrano::prescriptions
