// Local copies of dashboard data bound to the dashboard login they were read with: the identity of a
// pharmacy's login, the check that it did not change during a refresh, and the read and write of one
// stored copy with the "cold" rule.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// A pharmacy's dashboard login and the key its stored digests are made under.
struct uiSnapshotLogin {
  std::shared_ptr<const telemedicine::CredentialSource> credentials;  // may be absent
  telemedicine::SourceKeyFunc key;                                    // may be empty
};

// A local copy that tells how fresh its stored pieces are, as a part of the data-freshness view.
class uiCacheFreshness {
 public:
  virtual ~uiCacheFreshness() = default;
  virtual Result<analytics::FreshnessInput> CacheFreshness(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The keyed "dashboard-ui" digest over the login's host, e-mail and password: the context's error, the
// pharmacy check, "internal.unavailable" without a credential source or key, else their errors.
Result<sourceid::Digest> uiSnapshotIdentity(const Context& ctx, const uiSnapshotLogin& login,
                                            const tenant::ID& pharmacy);
// The identity's errors, or "order.source_mismatch" when the login gives another identity now.
[[nodiscard]] Error uiSnapshotMatches(const Context& ctx, const uiSnapshotLogin& login, const tenant::ID& pharmacy,
                                      const sourceid::Digest& identity);

// The stored payload of kind under identity, decoded strictly: "data.snapshot_cold" without a store or
// when nothing is stored; load and decode errors as they come.
template <class T>
Result<T> readUISnapshot(const Context& ctx, const foreignsnapshots::Store* store, const tenant::ID& pharmacy,
                         foreigncache::Key kind, const sourceid::Digest& identity) {
  if (store == nullptr) return Fail(apperr::New("data.snapshot_cold"));
  auto loaded = store->Load(ctx, pharmacy, kind, identity);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->Stored) return Fail(apperr::New("data.snapshot_cold"));
  return foreignsnapshots::DecodePayload<T>(kind, loaded->Snapshot.Payload);
}

// Replaces the stored payload; "internal.unavailable" without a store.
template <class T>
[[nodiscard]] Error writeUISnapshot(const Context& ctx, const foreignsnapshots::Store* store,
                                    const tenant::ID& pharmacy, foreigncache::Key kind,
                                    const sourceid::Digest& identity, time::Time fetched, const T& value) {
  if (store == nullptr) return apperr::New("internal.unavailable");
  return store->Replace(ctx, pharmacy, kind, identity, fetched, value);
}

}  // namespace veltrano::app
