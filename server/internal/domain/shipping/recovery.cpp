/*
 * Turns recovery entries into stored labels. A run lists a tenant's entries, skips bare claims,
 * passes each receipt through the document fetch, stores the label, then releases the entry and
 * tells the coordinator. That order matters: the entry outlives a failed store, so a later run can
 * start from it again. Discarding takes the opposite kind of entry, a claim without a receipt, and
 * needs no fetcher or label repository. The methods are const and keep nothing between calls;
 * lasting state sits in the repositories and the coordinator.
 */
#include "server/internal/domain/shipping/recovery.h"

#include "base/net/url.h"
#include "base/text.h"

namespace veltrano::shipping {
namespace {

inline const veltrano::Error kErrNoRecoveryRepository =
    errors::New("shipping: the recoverer has no recovery repository");
inline const veltrano::Error kErrNoLabelRepository = errors::New("shipping: the recoverer has no label repository");

constexpr std::string_view kContentTypePDF = "application/pdf";

// A receipt carries what a purchase bought; a bare claim only holds the order.
bool IsReceipt(const Label& entry) { return !entry.Tracking.empty() || !entry.URL.empty() || !entry.PDF.empty(); }

// Wraps the cause so that errors::Is still finds it, and adds the order and tracking number that
// identify the parcel already paid for.
veltrano::Error RecoveryFailed(const Label& label, const veltrano::Error& cause) {
  Error err("shipping.label_recovery_failed", label.Order, cause);
  err.Tracking = label.Tracking;
  return err.ToError();
}

// Only an absolute HTTPS URL that names a host is fetched.
bool FetchableURL(std::string_view raw) {
  Result<net::URL> url = net::ParseURL(raw);
  return url && text::ToLowerASCII(url->Scheme) == "https" && !url->Hostname().empty();
}

}  // namespace

Recoverer::Recoverer(std::shared_ptr<LabelFetcher> fetcher, std::shared_ptr<LabelRepository> labels,
                     std::shared_ptr<RecoveryRepository> recovery, std::shared_ptr<shipping::Coordinator> coordinator,
                     log::Logger logger)
    : fetcher_(std::move(fetcher)),
      labels_(std::move(labels)),
      recovery_(std::move(recovery)),
      coordinator_(std::move(coordinator)),
      logger_(std::move(logger)) {}

std::shared_ptr<Recoverer> NewRecoverer(std::shared_ptr<LabelFetcher> fetcher, std::shared_ptr<LabelRepository> labels,
                                        std::shared_ptr<RecoveryRepository> recovery,
                                        std::shared_ptr<shipping::Coordinator> coordinator,
                                        std::optional<log::Logger> logger) {
  return std::make_shared<Recoverer>(std::move(fetcher), std::move(labels), std::move(recovery), std::move(coordinator),
                                     logger ? *logger : log::Default());
}

std::pair<Label, veltrano::Error> Recoverer::RecoverDocument(const Context& ctx, const Label& label) const {
  // ValidateLabelPDF returns an error, so the negation means "valid". A damaged or oversized PDF
  // does not end here but goes on to the fetch, as if it were absent.
  if (!label.PDF.empty() && !ValidateLabelPDF(label.PDF)) return {label, {}};
  if (label.URL.empty()) return {label, RecoveryFailed(label, kErrNoDocumentURL)};
  if (!FetchableURL(label.URL)) return {label, RecoveryFailed(label, kErrURLNotHTTPS)};
  if (!fetcher_) return {label, RecoveryFailed(label, kErrDocumentNotLoaded)};

  // The limit is derived from the caller's context, so an earlier deadline of the caller still
  // wins. Cancelling right after the fetch frees the timer before the answer is examined.
  auto [limited, cancel] = WithTimeout(ctx, kFetchLimit);
  Result<std::string> bytes = fetcher_->FetchLabel(limited, label.URL);
  cancel();
  // The fetch error is not kept: it may quote the URL's query, which can carry an access token.
  if (!bytes) return {label, RecoveryFailed(label, kErrDocumentNotLoaded)};
  // A successful fetch can still deliver an HTML login page or an empty body; without this check
  // it would be stored as the label.
  if (ValidateLabelPDF(*bytes)) return {label, RecoveryFailed(label, kErrNotALabel)};

  // Working on a copy leaves the input untouched. A content type or file name that is already set
  // is kept.
  Label out = label;
  out.PDF = std::move(*bytes);
  if (out.ContentType.empty()) out.ContentType = std::string(kContentTypePDF);
  if (out.Filename.empty()) out.Filename = LabelFilename(out.Order);
  return std::make_pair(std::move(out), veltrano::Error());
}

Result<RecoveryReport> Recoverer::RecoverPending(const Context& ctx, const tenant::ID& tenant) const {
  // These failures end the run before any entry is touched. Later ones concern a single entry and
  // are only counted.
  if (veltrano::Error err = tenant.Validate()) return Fail(detail::Internal("", err));
  if (!recovery_) return Fail(detail::Internal("", kErrNoRecoveryRepository));
  Result<std::vector<Label>> entries = recovery_->Pending(ctx, tenant);
  if (!entries) return Fail(detail::Internal("", entries.error()));

  RecoveryReport report;
  report.Pending = static_cast<std::int64_t>(entries->size());
  for (const Label& entry : *entries) {
    if (!IsReceipt(entry)) {
      ++report.Unresolved;
      report.UnresolvedOrders.push_back(entry.Order);
      continue;
    }
    auto [label, fetchErr] = RecoverDocument(ctx, entry);
    // The fetch error does not stop the store: the label is then the entry as it was, and its
    // tracking number and URL are worth keeping without the document.
    veltrano::Error stored = labels_ ? labels_->Store(ctx, tenant, label) : kErrNoLabelRepository;
    if (stored) {
      logger_.Warn(
          "shipping: a recovered label could not be stored; the recovery entry stays and the next recovery run "
          "repeats it",
          log::String("tenant", tenant.String()), log::String("order", entry.Order), log::Err(stored));
      ++report.Failed;
      continue;
    }
    // Counted before the release, so a failed release still counts as recovered. Each entry raises
    // exactly one of Recovered, Failed and Unresolved, which therefore add up to Pending.
    ++report.Recovered;
    if (fetchErr) ++report.WithoutDocument;
    if (veltrano::Error released = recovery_->Release(ctx, tenant, entry.Order)) {
      logger_.Warn(
          "shipping: the recovery entry of a recovered label was not released; the next recovery run repeats it",
          log::String("tenant", tenant.String()), log::String("order", entry.Order), log::Err(released));
    }
    // Reached even when the release failed, because the label itself is stored by now.
    if (coordinator_) coordinator_->Recovered(tenant, entry.Order);
  }
  return report;
}

veltrano::Error Recoverer::DiscardClaim(const Context& ctx, const tenant::ID& tenant, const std::string& order,
                                        time::Time now) const {
  if (veltrano::Error err = tenant.Validate()) return detail::Internal("", err);
  if (order.empty()) return Error("validation.malformed", "", kErrDiscardNeedsOrder).ToError();
  if (!recovery_) return detail::Internal(order, kErrNoRecoveryRepository);
  Result<std::vector<Label>> entries = recovery_->Pending(ctx, tenant);
  if (!entries) return detail::Internal("", entries.error());

  // Points into entries, which must stay alive and unmodified until the last use below.
  const Label* entry = nullptr;
  for (const Label& e : *entries) {
    if (e.Order == order) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return {};
  if (IsReceipt(*entry)) {
    Error err("shipping.not_a_claim", order, kErrReceiptNotDiscarded);
    err.Tracking = entry->Tracking;
    return err.ToError();
  }
  // An age of 540 s is refused, exactly 600 s passes. A claim dated after now gives a negative age
  // and is refused too; one without a time skips the wait.
  if (!entry->CreatedAt.IsZero() && now.Sub(entry->CreatedAt) < kClaimSettleTime) {
    return Error("shipping.claim_in_flight", order, kErrClaimInFlight).ToError();
  }
  // Here a failed release returns before the coordinator is told, unlike in a recovery run:
  // nothing was stored, so the claim still stands.
  if (veltrano::Error err = recovery_->Release(ctx, tenant, order)) return detail::Internal(order, err);
  if (coordinator_) coordinator_->Recovered(tenant, order);
  return {};
}

}  // namespace veltrano::shipping
