/*
 * Puts a per-pharmacy write gate in front of a store. Each document or journal write first asks
 * the shared Latch whether the pharmacy may still write, then goes to the inner store, and a
 * failure may be recorded in that Latch; reads go straight through. The documents, journal,
 * transaction and housekeeping views made from one guarded store hold the same Latch, so a failure
 * seen by one closes the others. Guard builds the stack, and the functions after it recover the
 * latch or a non-tripping view by testing the outermost type.
 */
#include "server/internal/store/persistlatch/persistlatch.h"

#include <mutex>

#include "base/panic.h"

namespace veltrano::store::persistlatch {
namespace {

// A view of a Store's own member, sharing the store's lifetime.
std::shared_ptr<store::Documents> documentsOf(const std::shared_ptr<store::Store>& s) {
  // The aliasing constructor points at the member but shares the control block of s, so holding
  // the documents alone keeps the whole store alive. If s owns nothing, as for a transaction's
  // store in InTx, the result owns nothing either.
  return std::shared_ptr<store::Documents>(s, &s->Documents());
}
std::shared_ptr<store::Journal> journalOf(const std::shared_ptr<store::Store>& s) {
  return std::shared_ptr<store::Journal>(s, &s->Journal());
}

}  // namespace

// A match anywhere among the wrapped errors is enough: a lost connection joined with kErrNotFound
// counts as expected and does not trip.
bool ExpectedOutcome(const Error& err) {
  for (const Error* expected : {&kErrNotFound, &kErrAlreadyExists, &kErrVersionConflict, &kErrTransactionConflict,
                                &kErrMissingTenantScope, &kErrAppendOnly, &kErrJournalChainBroken}) {
    if (errors::Is(err, *expected)) return true;
  }
  return false;
}

// ---- Latch ----

std::shared_ptr<Latch> NewLatch() { return std::make_shared<Latch>(); }

Error Latch::AssertWritable(const tenant::ID& pharmacy) const {
  std::shared_lock lock(mu_);
  auto it = failed_.find(pharmacy);
  if (it == failed_.end()) return Error();
  // Both errors are wrapped, so a caller can match the general refusal or the original cause with
  // errors::Is.
  return errors::Errorf("%w: %w", kErrPersistenceFailed, it->second);
}

std::optional<Error> Latch::Tripped(const tenant::ID& pharmacy) const {
  std::shared_lock lock(mu_);
  auto it = failed_.find(pharmacy);
  if (it == failed_.end()) return std::nullopt;
  return it->second;
}

void Latch::Trip(const Context& ctx, const tenant::ID& pharmacy, const Error& err) {
  // Accepting an empty error lets Delete pass its result on without testing it first.
  if (!err || ExpectedOutcome(err)) return;
  // A caller that left cut its own write short; the store did not fail. The same error while the
  // caller is still there came from the store side, and trips.
  if (ctx.Err() && (errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded))) return;
  // Two writes that both passed AssertWritable can fail at the same time. The exclusive lock
  // orders them, and emplace leaves an existing entry untouched.
  std::unique_lock lock(mu_);
  failed_.emplace(pharmacy, err);  // the first failure wins
}

// ---- documents ----

Result<Record> documentsView::Get(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                  std::string_view id) {
  return inner_->Get(ctx, tenant, c, id);
}

Result<std::map<std::string, Record>> documentsView::GetMany(const Context& ctx, const tenant::ID& tenant,
                                                             const Collection& c, const std::vector<std::string>& ids) {
  return inner_->GetMany(ctx, tenant, c, ids);
}

Result<Record> documentsView::Put(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                  const PutRequest& req) {
  // Checked before the inner store is reached, so a refused write changes nothing there. The
  // refusal returns at once and never goes through Trip.
  if (Error refused = latch_->AssertWritable(tenant)) return Fail(refused);
  auto out = inner_->Put(ctx, tenant, c, req);
  if (trips_ && !out) latch_->Trip(ctx, tenant, out.error());
  return out;
}

Error documentsView::Delete(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) {
  if (Error refused = latch_->AssertWritable(tenant)) return refused;
  Error err = inner_->Delete(ctx, tenant, c, id);
  if (trips_) latch_->Trip(ctx, tenant, err);
  return err;
}

Result<Page> documentsView::List(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                 const ListQuery& q) {
  return inner_->List(ctx, tenant, c, q);
}

Result<std::vector<Record>> documentsView::FindByIndex(const Context& ctx, const tenant::ID& tenant,
                                                       const Collection& c, std::string_view field,
                                                       std::string_view value) {
  return inner_->FindByIndex(ctx, tenant, c, field, value);
}

// ---- journal ----

Result<JournalEntry> journalView::Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                                         std::string_view payload) {
  // Shares its latch with the documents view: an unexpected Put failure also stops appends for
  // that pharmacy, and the reverse.
  if (Error refused = latch_->AssertWritable(tenant)) return Fail(refused);
  auto out = inner_->Append(ctx, tenant, ref, payload);
  if (trips_ && !out) latch_->Trip(ctx, tenant, out.error());
  return out;
}

Result<JournalEntry> journalView::Head(const Context& ctx, const tenant::ID& tenant) {
  return inner_->Head(ctx, tenant);
}

Result<JournalEntry> journalView::LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) {
  return inner_->LatestByRef(ctx, tenant, ref);
}

Result<std::vector<JournalEntry>> journalView::Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                                    int limit) {
  return inner_->Read(ctx, tenant, sequence, limit);
}

Result<std::vector<JournalEntry>> journalView::ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                                         std::string_view ref) {
  return inner_->ReadByRef(ctx, tenant, ref);
}

Result<VerifyResult> journalView::Verify(const Context& ctx, const tenant::ID& tenant) {
  return inner_->Verify(ctx, tenant);
}

// ---- stores ----

storeView::storeView(std::shared_ptr<store::Store> inner, std::shared_ptr<Latch> latch, bool trips)
    : inner_(std::move(inner)), latch_(std::move(latch)) {
  // Builds from inner_ and latch_ because the parameters of the same purpose were moved from in
  // the initializer list and are now null.
  if (trips) {
    documents_ = std::make_shared<documents>(documentsOf(inner_), latch_);
    journal_ = std::make_shared<journal>(journalOf(inner_), latch_);
  } else {
    documents_ = std::make_shared<housekeeping>(documentsOf(inner_), latch_);
    journal_ = std::make_shared<housekeepingJournal>(journalOf(inner_), latch_);
  }
}

// The callback sees the wrapped store, never the bare one, so its writes pass the latch. A trip
// inside the callback stays in force whatever becomes of the transaction, since the latch lives in
// memory apart from it.
Error storeView::InTx(const Context& ctx, const TxFunc& fn) {
  return inner_->InTx(ctx, [&](store::Store& tx) {
    // The transaction's store lives only for the call; the wrapper does not own it.
    auto wrapped = rewrap(std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &tx));
    // The wrapper is destroyed when this returns, so fn must not keep a reference to it or to its
    // documents or journal.
    return fn(*wrapped);
  });
}

std::unique_ptr<storeView> guarded::rewrap(std::shared_ptr<store::Store> tx) const {
  return std::make_unique<guarded>(std::move(tx), latch_);
}

// Keeps housekeeping non-tripping inside transactions too; a guarded wrapper here would let a
// failed housekeeping write close the pharmacy.
std::unique_ptr<storeView> housekeepingStore::rewrap(std::shared_ptr<store::Store> tx) const {
  return std::make_unique<housekeepingStore>(std::move(tx), latch_);
}

// ---- construction ----

std::shared_ptr<guarded> Guard(std::shared_ptr<store::Store> store, std::shared_ptr<Latch> latch) {
  // Must come before construction, because the storeView constructor dereferences the store at
  // once to reach its documents and journal.
  if (store == nullptr || latch == nullptr) throw Panic("blob: Guard needs a store and a latch");
  return std::make_shared<guarded>(std::move(store), std::move(latch));
}

std::shared_ptr<Latch> LatchOf(const std::shared_ptr<store::Store>& store) {
  // The cast yields null for a null store and for any other type, including a housekeeping store,
  // although that one holds a latch too.
  if (auto* g = dynamic_cast<guarded*>(store.get())) return g->latch();
  return nullptr;
}

std::shared_ptr<store::Documents> Housekeeping(std::shared_ptr<store::Documents> documents,
                                               std::shared_ptr<Latch> latch) {
  if (documents == nullptr || latch == nullptr) throw Panic("blob: Housekeeping needs documents and a latch");
  return std::make_shared<housekeeping>(std::move(documents), std::move(latch));
}

std::shared_ptr<store::Documents> HousekeepingOf(const std::shared_ptr<store::Store>& store) {
  if (store == nullptr) return nullptr;
  // Goes over the inner store's documents, not the guarded ones, whose failed writes would trip
  // the latch.
  if (auto* g = dynamic_cast<guarded*>(store.get())) return Housekeeping(documentsOf(g->inner()), g->latch());
  return documentsOf(store);
}

std::shared_ptr<store::Store> HousekeepingStoreOf(const std::shared_ptr<store::Store>& store) {
  // A null store fails the cast and is returned as null.
  if (auto* g = dynamic_cast<guarded*>(store.get())) return std::make_shared<housekeepingStore>(g->inner(), g->latch());
  return store;
}

}  // namespace veltrano::store::persistlatch
