/*
 * Keeps the outcome of a failed or paused office refresh and turns it into the sync status shown
 * for orders. recordOfficeSync stores one record per pharmacy, tagged with the digest of the
 * connection it belongs to, and officeSync hands it back only while that digest is still the
 * current one. OrderSync then combines the record with the crawl's live progress, either of which
 * may be missing. A paused crawl is treated throughout as unfinished work and not as a failure.
 */
#include <chrono>
#include <utility>

#include "server/app/orders/office_cache.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partnerofficecrawl.h"

namespace veltrano::app {

namespace {

// How long the write of a failure record may take, whatever became of the caller's context.
constexpr auto kSyncWriteLimit = std::chrono::seconds(5);

}  // namespace

// Outcome is stored under the key "result". Records already written carry these keys, so renaming
// one affects reading them back.
void storedOfficeSync::JsonFields(json::Fields<storedOfficeSync>& f) {
  f.Field("attemptedAt", &storedOfficeSync::AttemptedAt);
  f.Field("result", &storedOfficeSync::Outcome);
  f.Field("code", &storedOfficeSync::Code, json::kOmitEmpty);
  f.Field("sourceDigest", &storedOfficeSync::SourceDigest, json::kOmitEmpty);
  f.Field("supplementCode", &storedOfficeSync::SupplementCode, json::kOmitEmpty);
}

// The order of the tests matters: an error with its own code keeps it even if a deadline lies
// beneath, a bare deadline becomes data.refresh_incomplete, and anything else internal.error.
std::string officeFailureCode(const Error& err) {
  if (auto coded = apperr::From(err)) return coded->Code();
  if (errors::Is(err, kDeadlineExceeded)) return "data.refresh_incomplete";
  return "internal.error";
}

// The pause is tested first because it also arrives as an error and would otherwise be stored as
// "failed". Its code stays empty, and OrderSync reports such a record as "running".
std::pair<std::string, std::string> officeSyncOutcome(const Error& err) {
  if (errors::Is(err, shop::kErrOfficeCrawlPaused)) return {"incomplete", ""};
  return {"failed", officeFailureCode(err)};
}

// Uses one fixed ID per pharmacy, so there is a single current record and no history of attempts.
Error putOfficeSync(const Context& ctx, store::Store& s, const tenant::ID& pharmacy, const storedOfficeSync& record) {
  auto payload = json::Marshal(record);
  if (!payload) return payload.error();
  store::PutRequest put;
  put.ID = std::string(kOfficeSyncID);
  put.Payload = std::move(*payload);
  put.ExpectedVersion = -1;
  auto stored = s.Documents().Put(ctx, pharmacy, store::kOfficeCache, put);
  if (!stored) return stored.error();
  return {};
}

// Returns nothing: a record that cannot be saved is logged and never changes the result of the
// refresh itself. A success or a canceled run leaves the stored record untouched.
void persistentOfficeCache::recordOfficeSync(const Context& ctx, const tenant::ID& pharmacy, const Error& err,
                                             const std::string& startDigest) {
  if (!err || errors::Is(err, kCanceled)) return;
  auto [outcome, code] = officeSyncOutcome(err);
  // The caller's context may have ended already, for instance by the very deadline that is to be
  // recorded, and a write under it would fail too.
  const Context detached = WithoutCancel(ctx);
  auto current = digest(detached, pharmacy);
  if (!current) {
    log_.Warn("office: the sync outcome is not saved; the connection could not be named", log::Err(current.error()));
    return;
  }
  // An outcome of a connection that is no longer current is not kept.
  if (!startDigest.empty() && startDigest != *current) return;
  storedOfficeSync record;
  record.AttemptedAt = opts_.clock->Now().UTC();
  record.Outcome = std::move(outcome);
  record.Code = std::move(code);
  record.SourceDigest = *current;
  auto [bounded, cancel] = WithTimeout(detached, kSyncWriteLimit);
  Error saved = putOfficeSync(bounded, *opts_.store, pharmacy, record);
  cancel();
  if (saved) log_.Warn("office: the sync outcome could not be saved", log::Err(saved));
}

// Has three results: an error when the record cannot be read, decoded or matched to a connection,
// an empty optional when none applies, and the record otherwise.
Result<std::optional<storedOfficeSync>> persistentOfficeCache::officeSync(const Context& ctx,
                                                                          const tenant::ID& pharmacy) {
  auto doc = opts_.store->Documents().Get(ctx, pharmacy, store::kOfficeCache, kOfficeSyncID);
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return std::optional<storedOfficeSync>{};
    return Fail(doc.error());
  }
  storedOfficeSync record;
  if (Error err = json::Unmarshal(doc->Payload, record)) {
    return Fail(apperr::Internal(errors::Errorf("office sync: decode: %w", err)));
  }
  auto current = digest(ctx, pharmacy);
  if (!current) return Fail(current.error());
  // A record from another connection is hidden, not deleted.
  if (record.SourceDigest != *current) return std::optional<storedOfficeSync>{};
  return std::optional<storedOfficeSync>{std::move(record)};
}

// Never returns an error: an unreadable record is logged and answered as no status, so a broken
// sync record does not fail the caller.
Result<std::optional<httpapi::OrderSyncStatus>> officeSyncSource::OrderSync(const Context& ctx,
                                                                            const tenant::ID& pharmacy) {
  auto record = cache_->officeSync(ctx, pharmacy);
  if (!record) {
    log_.Warn("office: the sync outcome could not be read", log::Err(record.error()));
    return std::optional<httpapi::OrderSyncStatus>{};
  }
  std::optional<shop::OfficeCrawlProgress> progress;
  // Progress is not asked for after an "ok" record, since that run is finished.
  if (progress_ && !(*record && (*record)->Outcome == "ok")) progress = progress_(ctx, pharmacy);
  if (!*record && !progress) return std::optional<httpapi::OrderSyncStatus>{};
  httpapi::OrderSyncStatus status;
  // "running" is the default and stays for an "incomplete" record or for progress without a
  // record. An incomplete record with 40 of 100 orders read gives "running", 40 and 100, plus the
  // time of the attempt. A "failed" record keeps its progress but changes the state and adds the
  // code.
  status.State = "running";
  if (progress) status.Progress = httpapi::OrderSyncProgress{progress->Read, progress->Expected, progress->StartedAt};
  if (*record) {
    const storedOfficeSync& r = **record;
    status.AttemptedAt = r.AttemptedAt;
    if (r.Outcome == "ok") {
      status.State = "ok";
      if (!r.SupplementCode.empty()) status.Supplement = httpapi::OrderSyncSupplement{r.SupplementCode};
    } else if (r.Outcome == "failed") {
      status.State = "failed";
      status.Code = r.Code;
    }
  }
  return std::optional<httpapi::OrderSyncStatus>{std::move(status)};
}

// Passes the call on and reports a paused crawl as success, because the caller has nothing to
// handle; other errors go through unchanged.
Error pausedOfficeProgress::InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) {
  Error err = refresh_->InvalidateOffice(ctx, pharmacy);
  if (errors::Is(err, shop::kErrOfficeCrawlPaused)) return {};
  return err;
}

}  // namespace veltrano::app
