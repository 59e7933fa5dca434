// The weighing protocol in the pharmacy's hash-chained journal: one entry per revision of an order's
// record under the order number, capture receipts beside them, reads, listings and the chain check.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::weighing {

namespace domain = veltrano::weighing;

namespace detail {
class summaryCache;
}  // namespace detail

class Repository final : public domain::ProtocolRepository, public domain::CaptureRepository {
 public:
  // A missing store is a wiring fault and panics with "weighing repository: nil store".
  explicit Repository(std::shared_ptr<store::Store> store, std::optional<log::Logger> logger = std::nullopt);
  ~Repository() override;

  // The record as filed with its new revision, under the revision rule, in one transaction.
  Result<domain::Record> Append(const Context& ctx, const tenant::ID& t, const domain::Record& record,
                                bool replace) override;
  // Every revision of the order, oldest first.
  Result<std::vector<domain::Record>> History(const Context& ctx, const tenant::ID& t,
                                              const domain::OrderNumber& number) override;
  // The newest revision; kErrNoProtocolRecord when there is none.
  Result<domain::Record> Latest(const Context& ctx, const tenant::ID& t, const domain::OrderNumber& number) override;
  // One list row per stored revision, newest journal entry first. Served from rows kept per pharmacy
  // for the life of the process, which read only the entries appended since the last call.
  Result<std::vector<domain::Summary>> Summaries(const Context& ctx, const tenant::ID& t) override;
  // The same rows as the index kept for the pharmacy; a list made during a catch-up waits for it.
  Result<std::shared_ptr<const domain::SummaryIndex>> IndexedSummaries(const Context& ctx,
                                                                       const tenant::ID& t) override;
  // Catches the pharmacies' list rows up with their journals on a thread of its own (at start, so that
  // the first list does not read the whole journal); stopped when the repository is destroyed.
  void CatchUpInBackground(std::vector<tenant::ID> pharmacies);
  // Records of every order, newest journal entry first; limit <= 0 gives all.
  Result<std::vector<domain::Record>> List(const Context& ctx, const tenant::ID& t, int limit) const;
  // The whole journal's chain (every kind of entry shares it).
  Result<domain::ChainState> VerifyProtocolChain(const Context& ctx, const tenant::ID& t) const;

  Result<domain::Record> AppendCapture(const Context& ctx, const tenant::ID& t, const domain::Record& record,
                                       bool replace, const domain::CaptureRequest& request) override;
  Result<domain::CaptureReceipt> CancelCapture(const Context& ctx, const tenant::ID& t,
                                               const domain::CaptureRequest& request) override;
  Result<domain::CaptureReceipt> Capture(const Context& ctx, const tenant::ID& t,
                                         const domain::CaptureKey& key) override;

 private:
  // The revision rule inside the caller's transaction; safe to run again when the store repeats it.
  Result<domain::Record> appendIn(const Context& ctx, store::Store& tx, const tenant::ID& t, bool replace,
                                  domain::Record record) const;

  friend class RepositoryTestAccess;

  std::shared_ptr<store::Store> store_;
  log::Logger logger_;
  std::unique_ptr<detail::summaryCache> summaries_;
};

}  // namespace veltrano::repository::weighing
