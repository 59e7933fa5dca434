// The release attestations of restored backups, per pharmacy: which exact payload and signature a
// backup attested as verified where it was written, and when the newest such backup was made. A release
// signed under another installation's master key still counts as verified through them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/store/sqlbackup/format.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::restoredreleases {

inline const Error kErrUnreadable = errors::New("app: the restored release record is unreadable");

// The document in the pharmacy's settings collection.
inline constexpr std::string_view kDocumentID = "restored-release-attestations";
// How long a lookup waits for the document: it holds the lock every lookup takes.
inline constexpr time::Duration kLoadTimeout = std::chrono::seconds(5);

// Lookups of one store's attestations; each pharmacy's table is read on its first lookup and kept
// until Invalidate. Safe for concurrent calls.
class Releases final : public batchproduction::RestoredReleases, public veltrano::products::RestoredReleases {
 public:
  // Holds the store weakly: once it is gone every lookup answers not found.
  explicit Releases(std::weak_ptr<store::Store> store) : store_(std::move(store)) {}

  // The newest creation time of a restored backup that attested exactly this payload and signature;
  // nothing when none did or the record cannot be read.
  std::optional<time::Time> RestoredRelease(const tenant::ID& pharmacy, std::string_view payload,
                                            std::string_view signature) override;
  // Drops the pharmacy's table, so that the next lookup reads the record again.
  void Invalidate(const tenant::ID& pharmacy);

 private:
  using table = std::unordered_map<std::string, time::Time>;

  std::weak_ptr<store::Store> store_;
  std::mutex mu_;
  std::unordered_map<std::string, table> loaded_;
};

// The one Releases of this store for the life of the process; nullptr for no store.
std::shared_ptr<Releases> For(const std::shared_ptr<store::Store>& store);

// Appends the attestations of a restored backup to its pharmacy's record, on the restore's
// transaction; a backup without attestations changes nothing. Loaded tables stay as they are.
[[nodiscard]] Error Record(const Context& ctx, store::Store& tx, const store::sqlbackup::Header& header);

// 64 lower-case hexadecimal digits of the SHA-256 of the release payload.
std::string PayloadDigest(std::string_view payload);

}  // namespace veltrano::repository::restoredreleases
