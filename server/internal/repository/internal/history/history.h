// A short per-order history in one store document: {"changes": [...]}, oldest first, the newest
// kNewest kept. Appends are written at the version read, so concurrent edits never overwrite each
// other silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::history {

inline constexpr std::size_t kNewest = 50;

template <class Change>
struct Payload {
  std::vector<Change> changes;
  static void JsonFields(json::Fields<Payload>& f) { f.Field("changes", &Payload::changes); }
};

// The kept changes and the document version they were read at; 0 when there is no document.
template <class Change>
struct Snapshot {
  std::vector<Change> Changes;
  std::int64_t Version = 0;
};

// Reads the history of document id; no document is an empty history. Errors come back unchanged.
template <class Change>
Result<Snapshot<Change>> Read(const Context& ctx, store::Store& s, const tenant::ID& tenant, const store::Collection& c,
                              std::string_view id) {
  if (Error err = store::RequireTenant(tenant)) return Fail(err);
  auto rec = s.Documents().Get(ctx, tenant, c, id);
  if (!rec) {
    if (errors::Is(rec.error(), store::kErrNotFound)) return Snapshot<Change>{};
    return Fail(rec.error());
  }
  Payload<Change> p;
  if (Error err = json::Unmarshal(rec->Payload, p)) return Fail(err);
  return Snapshot<Change>{std::move(p.changes), rec->Version};
}

// Appends next to the history read as snap and writes it at snap's version.
template <class Change>
[[nodiscard]] Error Append(const Context& ctx, store::Store& s, const tenant::ID& tenant, const store::Collection& c,
                           std::string_view id, Snapshot<Change> snap, Change next) {
  Payload<Change> p{std::move(snap.Changes)};
  p.changes.push_back(std::move(next));
  if (p.changes.size() > kNewest) {
    p.changes.erase(p.changes.begin(), p.changes.end() - static_cast<std::ptrdiff_t>(kNewest));
  }
  auto raw = json::Marshal(p);
  if (!raw) return raw.error();
  store::PutRequest req;
  req.ID = std::string(id);
  req.Payload = std::move(*raw);
  req.ExpectedVersion = snap.Version;
  auto put = s.Documents().Put(ctx, tenant, c, req);
  return put ? Error() : put.error();
}

}  // namespace veltrano::repository::history
