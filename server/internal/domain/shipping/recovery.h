// Label recovery: finishes purchases whose storing was interrupted, fetches label documents again and
// lets an operator discard a stale claim. It never buys a label.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shipping {

// Loads the document behind a label URL taken from a carrier's or the dashboard's answer. Such a URL
// is outside input: an implementation fetches only through the guarded outbound transport (public
// addresses only, pinned dialing, bounded answer and redirects), never through a plain HTTP client.
class LabelFetcher {
 public:
  virtual ~LabelFetcher() = default;
  virtual Result<std::string> FetchLabel(const Context& ctx, const std::string& url) = 0;
};

// The result of one recovery run.
struct RecoveryReport {
  std::int64_t Pending = 0;          // entries found
  std::int64_t Recovered = 0;        // receipts stored as labels
  std::int64_t WithoutDocument = 0;  // of those, stored without a recovered document
  std::int64_t Failed = 0;           // receipts whose label could not be stored
  std::int64_t Unresolved = 0;       // bare claims, left as they are
  std::vector<std::string> UnresolvedOrders;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

// The causes of "shipping.label_recovery_failed".
inline const veltrano::Error kErrNoDocumentURL = errors::New("the label has no document URL; no new label was created");
inline const veltrano::Error kErrURLNotHTTPS = errors::New("the label URL is not HTTPS; no new label was created");
inline const veltrano::Error kErrDocumentNotLoaded =
    errors::New("the label document could not be loaded again; no new label was created");
inline const veltrano::Error kErrNotALabel =
    errors::New("the loaded document is not a label; no new label was created");
// The causes of the refused discards.
inline const veltrano::Error kErrDiscardNeedsOrder = errors::New("shipping: an order is needed to discard its claim");
inline const veltrano::Error kErrReceiptNotDiscarded =
    errors::New("this entry carries a receipt; it is finished by a recovery run and not discarded");
inline const veltrano::Error kErrClaimInFlight =
    errors::New("this claim may still be in its carrier round trip; try again once it has settled");

inline constexpr std::chrono::seconds kFetchLimit{10};
inline constexpr std::chrono::seconds kClaimSettleTime{600};

class Recoverer {
 public:
  // Use NewRecoverer.
  Recoverer(std::shared_ptr<LabelFetcher> fetcher, std::shared_ptr<LabelRepository> labels,
            std::shared_ptr<RecoveryRepository> recovery, std::shared_ptr<shipping::Coordinator> coordinator,
            log::Logger logger);

  // The label with its document: a valid PDF as it is, else fetched again from its HTTPS URL within 10 s.
  // A failure gives the label as it was with "shipping.label_recovery_failed". Nothing is stored.
  std::pair<shipping::Label, veltrano::Error> RecoverDocument(const Context& ctx, const shipping::Label& label) const;
  // Stores every receipt of the pharmacy as its label and removes its entry; bare claims are reported.
  // Single entries never fail the run.
  Result<RecoveryReport> RecoverPending(const Context& ctx, const tenant::ID& tenant) const;
  // Removes the order's bare claim once it is at least 10 minutes old; an order without entry is done.
  [[nodiscard]] veltrano::Error DiscardClaim(const Context& ctx, const tenant::ID& tenant, const std::string& order,
                                             time::Time now) const;

 private:
  std::shared_ptr<LabelFetcher> fetcher_;
  std::shared_ptr<LabelRepository> labels_;
  std::shared_ptr<RecoveryRepository> recovery_;
  std::shared_ptr<shipping::Coordinator> coordinator_;  // may be absent: nobody is told
  log::Logger logger_;
};

// A missing logger means the process logger. Nothing missing is dereferenced: without a fetcher every
// fetch fails, without a recovery repository runs and discards fail with "internal.error", without a
// label repository every receipt stays.
std::shared_ptr<Recoverer> NewRecoverer(std::shared_ptr<LabelFetcher> fetcher, std::shared_ptr<LabelRepository> labels,
                                        std::shared_ptr<RecoveryRepository> recovery,
                                        std::shared_ptr<shipping::Coordinator> coordinator,
                                        std::optional<log::Logger> logger = std::nullopt);

}  // namespace veltrano::shipping
