// Stored copies of data from outside systems (shop orders, catalogues, prescriptions, checkpoints):
// one JSON payload per kind and source, in an envelope that names its kind, source and fetch time, so
// that a copy of the wrong kind or source is refused instead of returned. The payload is never looked
// into. Large source copies are kept as a head document and numbered parts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::foreigncache {

inline const Error kErrCold = errors::New("foreign cache: cold");
inline const Error kErrInvalidKey = errors::New("foreign cache: invalid key");
inline const Error kErrInvalidSource = errors::New("foreign cache: invalid source");
inline const Error kErrInvalidSnapshot = errors::New("foreign cache: invalid snapshot");
inline const Error kErrInvalidPart = errors::New("foreign cache: invalid part");
inline const Error kErrUndecodable = errors::New("foreign cache: undecodable document");

// The kinds of cached data; only 1 to 9 are valid.
enum class Key : std::uint8_t {
  kOrders = 1,
  kOrderDetails = 2,
  kShopCatalogue = 3,
  kTelemedicineCatalogue = 4,
  kPrescriptions = 5,
  kAnalyticsHistory = 6,
  kFillingLots = 7,
  kMailTemplates = 8,
  kOfficeCrawl = 9,
};

// "orders", "order-details", ...; "unknown" for a value outside 1 to 9.
std::string_view String(Key key);

struct Snapshot {
  time::Time FetchedAt;  // never zero; in UTC once loaded
  std::string Payload;   // exactly one JSON value
};

struct SourceSnapshot {
  foreigncache::Key Key{};
  foreigncache::Snapshot Snapshot;
};

class Repository {
 public:
  // The server hands in the store's housekeeping view: writes are refused once the pharmacy's
  // persistence failed, and a failed cache write does not count as such a failure. A missing store
  // panics with "foreigncache: nil store".
  explicit Repository(std::shared_ptr<store::Store> store);

  // The unscoped copy of key.
  Result<Snapshot> Load(const Context& ctx, const tenant::ID& tenant, Key key) const;
  Result<Snapshot> LoadSource(const Context& ctx, const tenant::ID& tenant, Key key,
                              const sourceid::Digest& source) const;
  [[nodiscard]] Error Replace(const Context& ctx, const tenant::ID& tenant, Key key, const Snapshot& snapshot) const;
  [[nodiscard]] Error ReplaceSource(const Context& ctx, const tenant::ID& tenant, Key key,
                                    const sourceid::Digest& source, const Snapshot& snapshot) const;
  // All members of one source in one transaction: all are kept or none.
  [[nodiscard]] Error ReplaceSourceBatch(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                                         const std::vector<SourceSnapshot>& members) const;
  // Deleting a copy that is not there succeeds.
  [[nodiscard]] Error Delete(const Context& ctx, const tenant::ID& tenant, Key key) const;
  [[nodiscard]] Error DeleteSource(const Context& ctx, const tenant::ID& tenant, Key key,
                                   const sourceid::Digest& source) const;
  [[nodiscard]] Error DeleteSourceBatch(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                                        const std::vector<Key>& keys) const;

  // Part n (from 1) of a source copy.
  Result<Snapshot> LoadSourcePart(const Context& ctx, const tenant::ID& tenant, Key key, const sourceid::Digest& source,
                                  std::int64_t n) const;
  // In one transaction: deletes the parts named in remove (unless parts rewrites them), writes parts,
  // then the head. Other parts stay as they are.
  [[nodiscard]] Error ReplaceSourceParts(const Context& ctx, const tenant::ID& tenant, Key key,
                                         const sourceid::Digest& source, const Snapshot& head,
                                         const std::map<std::int64_t, Snapshot>& parts,
                                         const std::vector<std::int64_t>& remove) const;
  // The stored part numbers of a source, in listing order.
  Result<std::vector<std::int64_t>> SourcePartNumbers(const Context& ctx, const tenant::ID& tenant, Key key,
                                                      const sourceid::Digest& source) const;

 private:
  std::shared_ptr<store::Store> store_;
};

namespace detail {

// The fetch time as RFC 3339 in UTC with "Z", the fraction only when non-zero and without trailing zeros.
std::string CanonicalUTC(const time::Time& t);
// The stored envelope of snapshot; digest is empty for an unscoped copy.
Result<std::string> EncodeEnvelope(Key key, std::string_view digest, const Snapshot& snapshot);
// The snapshot in a stored envelope, refused unless it is of key and digest.
Result<Snapshot> DecodeEnvelope(std::string_view stored, Key key, std::string_view digest);
// "foreign-snapshot:" + key [+ ":" + digest].
std::string DocumentID(Key key, std::string_view digest);
std::string PartID(Key key, std::string_view digest, std::int64_t n);
// The reading error of text as it is reported: "trailing JSON value" when a second JSON value follows
// the first, the reader's own error for any other trailing text or fault.
Error ReadingError(std::string_view text, const Error& err);

}  // namespace detail

}  // namespace veltrano::foreigncache
