/*
 * Stores the keys of ended sessions as platform settings documents, each with the expiry of its
 * token. Record writes one entry; Load pages through the settings documents, picks the entries by
 * their ID prefix, returns those still running and removes the expired ones afterwards.
 */
#include "base/json/record.h"
#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/sessionpolicy/sessionpolicy.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::sessionpolicy {
namespace {

constexpr int kListPage = 200;

struct endedRecord {
  std::string expiresAt;
  static void JsonFields(json::Fields<endedRecord>& f) { f.Field("expiresAt", &endedRecord::expiresAt); }
};

}  // namespace

EndedSessions::EndedSessions(std::shared_ptr<store::Store> store, auth::Clock now)
    : store_(std::move(store)), now_(now ? std::move(now) : auth::Clock([] { return time::Now(); })) {}

Error EndedSessions::Record(const Context& ctx, std::string_view key, time::Time token_expires) {
  if (!store_) return apperr::New("internal.unavailable");
  auto payload = json::Marshal(endedRecord{token_expires.UTC().FormatRFC3339()});
  if (!payload.has_value()) return apperr::Internal(payload.error());
  store::PutRequest req;
  req.ID = std::string(kEndedSessionPrefix) + std::string(key);
  req.Payload = *payload;
  req.ExpectedVersion = -1;
  auto put = store_->Documents().Put(ctx, tenant::PlatformScope, store::kSettings, req);
  if (!put.has_value()) return apperr::Internal(put.error());
  return {};
}

Result<std::vector<auth::EndedSession>> EndedSessions::Load(const Context& ctx) {
  if (!store_) return Fail(apperr::New("internal.unavailable"));
  const time::Time now = now_();
  std::vector<auth::EndedSession> out;
  std::vector<std::string> expired;
  store::ListQuery q;
  q.Limit = kListPage;
  for (;;) {
    auto page = store_->Documents().List(ctx, tenant::PlatformScope, store::kSettings, q);
    if (!page.has_value()) return Fail(apperr::Internal(page.error()));
    for (const auto& rec : page->Records) {
      // The listing covers the whole settings kind, so other documents, such as the session
      // policy, come past here too.
      if (!rec.ID.starts_with(kEndedSessionPrefix)) continue;
      endedRecord r;
      Error bad = json::Unmarshal(rec.Payload, r);
      // A payload that does not decode and a time that does not parse end in the same branch: the
      // entry is logged, skipped and left stored, and the rest still loads.
      Result<time::Time> expires = bad ? Result<time::Time>(Fail(bad)) : time::ParseRFC3339(r.expiresAt);
      if (!expires.has_value()) {
        log::Warn("sessionpolicy: an ended session has no readable expiry", log::String("id", rec.ID),
                  log::Err(expires.error()));
        continue;
      }
      // An entry that expires exactly now already counts as expired.
      if (!now.Before(*expires)) {
        expired.push_back(rec.ID);
        continue;
      }
      // Gives back the key as Record received it: "ended-session:key-live" becomes "key-live".
      out.push_back(auth::EndedSession{rec.ID.substr(kEndedSessionPrefix.size()), *expires});
    }
    if (page->NextCursor.empty()) break;
    q.After = page->NextCursor;
  }
  // Deleting waits until the last page is read, so the list does not shrink while the cursor walks
  // it. A failed delete is only logged, because the next Load meets the entry again.
  for (const auto& id : expired) {
    if (Error err = store_->Documents().Delete(ctx, tenant::PlatformScope, store::kSettings, id)) {
      log::Warn("sessionpolicy: deleting an expired ended session failed", log::String("id", id), log::Err(err));
    }
  }
  return out;
}

}  // namespace veltrano::sessionpolicy
