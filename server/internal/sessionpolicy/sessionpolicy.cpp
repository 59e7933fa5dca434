/*
 * Reads, checks and saves the idle timeout as one versioned JSON document. Load and Save share a
 * read helper that turns a missing document into the default and a damaged one into an error that
 * still reports the document's version. Save reads and writes in one transaction and passes the
 * version it read as the expected one.
 */
#include "server/internal/sessionpolicy/sessionpolicy.h"

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::sessionpolicy {
namespace {

// The zero defaults are both invalid, so a payload without one of the fields is treated as damaged
// instead of passing with a made-up value.
struct record {
  std::int64_t version = 0;
  std::int64_t idleTimeoutSeconds = 0;
  static void JsonFields(json::Fields<record>& f) {
    f.Field("version", &record::version);
    f.Field("idleTimeoutSeconds", &record::idleTimeoutSeconds);
  }
};

struct stored {
  std::int64_t seconds = kDefaultIdleTimeoutSeconds;
  std::int64_t version = 0;
};

Error Unavailable() { return apperr::New("internal.unavailable"); }

// The stored policy and its document version. A damaged document gives "internal.unavailable" over
// kErrDamaged, with its version in version so that a change can replace it.
Result<stored> read(const Context& ctx, store::Store& s, std::int64_t& version) {
  version = 0;
  auto doc = s.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kDocumentID);
  if (!doc.has_value()) {
    // Nothing stored is no error: the result is 900 seconds at version 0, and Save then writes
    // with expected version 0.
    if (errors::Is(doc.error(), store::kErrNotFound)) return stored{};
    return Fail(apperr::Internal(doc.error()));
  }
  // Set before the payload is decoded, so the caller has the version even when the damaged branch
  // returns.
  version = doc->Version;
  record r;
  if (json::Unmarshal(doc->Payload, r) || r.version != 1 || Validate(r.idleTimeoutSeconds)) {
    return Fail(apperr::New("internal.unavailable").Wrap(kErrDamaged));
  }
  return stored{r.idleTimeoutSeconds, doc->Version};
}

}  // namespace

Error Validate(std::int64_t seconds) {
  // Both bounds are allowed. 90 lies within them but leaves 30 after division by 60, so it is
  // refused.
  if (seconds >= kMinIdleTimeoutSeconds && seconds <= kMaxIdleTimeoutSeconds && seconds % 60 == 0) return {};
  return apperr::New("validation.out_of_range")
      .WithParams(apperr::MustParams({{"min", kMinIdleTimeoutSeconds}, {"max", kMaxIdleTimeoutSeconds}}));
}

Result<std::int64_t> Repository::Load(const Context& ctx) {
  if (!store_) return Fail(Unavailable());
  std::int64_t version = 0;
  auto got = read(ctx, *store_, version);
  if (!got.has_value()) return Fail(got.error());
  return got->seconds;
}

Error Repository::Save(const Context& ctx, std::int64_t seconds) {
  if (Error err = Validate(seconds)) return err;
  if (!store_) return Unavailable();
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    std::int64_t version = 0;
    auto got = read(ctx, tx, version);
    // Damage does not stop a save, since version is already filled in and the whole payload is
    // replaced. Other read errors end the transaction.
    if (!got.has_value() && !errors::Is(got.error(), kErrDamaged)) return got.error();
    auto payload = json::Marshal(record{1, seconds});
    if (!payload.has_value()) return apperr::Internal(payload.error());
    store::PutRequest req;
    req.ID = std::string(kDocumentID);
    req.Payload = *payload;
    req.ExpectedVersion = version;
    auto put = tx.Documents().Put(ctx, tenant::PlatformScope, store::kSettings, req);
    if (!put.has_value()) return apperr::Internal(put.error());
    return {};
  });
  // A commit that loses to a concurrent change fails outside the body.
  if (err && !apperr::From(err)) return apperr::Internal(err);
  return err;
}

}  // namespace veltrano::sessionpolicy
