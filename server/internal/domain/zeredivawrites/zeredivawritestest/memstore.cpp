/*
 * Keeps jobs in nested maps, by tenant and then by identifier, as JSON with a revision and an
 * update time beside it. The Store methods call ask before they touch the records, so an ended
 * context or the hook can fail them first. Insert and Save then share write, which compares
 * revisions, while reads rebuild jobs through decode. mu_ guards both the records and the hook.
 */
#include "server/internal/domain/zeredivawrites/zeredivawritestest/memstore.h"

#include <utility>

namespace veltrano::zeredivawrites::zeredivawritestest {

namespace {
constexpr int kMaxRecent = 200;
}

MemoryStore::MemoryStore(NowFunc now) : now_(now ? std::move(now) : NowFunc([] { return time::Now(); })) {}

void MemoryStore::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

Error MemoryStore::ask(const Context& ctx, Op op, const tenant::ID& t, std::string_view id) {
  // As a database would: nothing is done for a call whose context has ended.
  if (ctx.Done()) return ctx.Err();
  // The hook is copied under the lock and called after its release. It may therefore call SetHook
  // or Payload itself; with mu_ still held that would lock the mutex twice. For the same reason
  // callers run ask before locking.
  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  return hook ? hook(op, t, id) : Error();
}

std::optional<std::string> MemoryStore::Payload(const tenant::ID& t, std::string_view id) {
  std::lock_guard lock(mu_);
  // Indexing adds an empty map for a tenant not seen before, so even a lookup changes docs_ and
  // needs the lock.
  auto& docs = docs_[t];
  auto it = docs.find(id);
  if (it == docs.end()) return std::nullopt;
  return it->second.payload;
}

veltrano::Result<Job> MemoryStore::decode(const std::string& id, const Doc& doc) {
  Job job;
  if (Error err = UnmarshalJob(doc.payload, job)) {
    return Fail(errors::Errorf("zeredivawrites: decode job %s: %w", id, err));
  }
  // Set after unmarshalling, so the values kept beside the payload win over whatever it left in
  // these members.
  job.Version = doc.version;
  job.UpdatedAt = doc.updated;
  return job;
}

veltrano::Result<Job> MemoryStore::Get(const Context& ctx, const tenant::ID& t, std::string_view id) {
  if (Error err = ask(ctx, Op::Get, t, id)) return Fail(errors::Errorf("zeredivawrites: read job: %w", err));
  std::lock_guard lock(mu_);
  auto& docs = docs_[t];
  auto it = docs.find(id);
  if (!id.starts_with(kIDPrefix) || it == docs.end()) return Fail(kErrJobNotFound);
  return decode(it->first, it->second);
}

veltrano::Result<Job> MemoryStore::write(const tenant::ID& t, const Job& job, std::int64_t expected) {
  auto payload = MarshalJob(job);
  if (!payload) return Fail(errors::Errorf("zeredivawrites: encode job %s: %w", job.ID, payload.error()));
  std::lock_guard lock(mu_);
  auto& docs = docs_[t];
  auto it = docs.find(job.ID);
  // An absent job counts as revision 0, so Insert, expecting 0, passes only for a new identifier,
  // and Save, expecting at least 1, fails on a missing one. After an insert stores 1, a save at 1
  // stores 2, and another save still at 1 gets kErrRevision. Check and write share one lock, so
  // two saves can't both pass.
  const std::int64_t stored = it == docs.end() ? 0 : it->second.version;
  if (stored != expected) return Fail(errors::Errorf("zeredivawrites: write job %s: %w", job.ID, kErrRevision));
  Doc& doc = docs[job.ID];
  doc.payload = std::move(*payload);
  doc.version = stored + 1;
  doc.updated = now_();
  return decode(job.ID, doc);
}

veltrano::Result<Job> MemoryStore::Insert(const Context& ctx, const tenant::ID& t, const Job& job) {
  if (!std::string_view(job.ID).starts_with(kIDPrefix)) {
    return Fail(errors::Errorf("zeredivawrites: job identifier %q lacks %q", job.ID, kIDPrefix));
  }
  if (Error err = ask(ctx, Op::Insert, t, job.ID))
    return Fail(errors::Errorf("zeredivawrites: write job %s: %w", job.ID, err));
  return write(t, job, 0);
}

veltrano::Result<Job> MemoryStore::Save(const Context& ctx, const tenant::ID& t, const Job& job) {
  // Refused here because write would take an expected revision of 0 as an insert.
  if (job.Version <= 0) return Fail(errors::Errorf("zeredivawrites: save job %s without a revision", job.ID));
  if (Error err = ask(ctx, Op::Save, t, job.ID))
    return Fail(errors::Errorf("zeredivawrites: write job %s: %w", job.ID, err));
  return write(t, job, job.Version);
}

veltrano::Result<std::vector<Job>> MemoryStore::Pending(const Context& ctx, const tenant::ID& t) {
  if (Error err = ask(ctx, Op::Pending, t, "")) return Fail(errors::Errorf("zeredivawrites: read open jobs: %w", err));
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  // The map is sorted by identifier, which gives the order the contract asks for. One payload that
  // can't be decoded fails the whole list.
  for (const auto& [id, doc] : docs_[t]) {
    auto job = decode(id, doc);
    if (!job) return Fail(job.error());
    if (!Finished(job->State)) out.push_back(std::move(*job));
  }
  return out;
}

veltrano::Result<std::vector<Job>> MemoryStore::Recent(const Context& ctx, const tenant::ID& t, int limit) {
  if (Error err = ask(ctx, Op::Recent, t, "")) return Fail(errors::Errorf("zeredivawrites: list jobs: %w", err));
  if (limit < 1 || limit > kMaxRecent) limit = kMaxRecent;
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  const auto& docs = docs_[t];
  // Walks the sorted map backwards, so the highest identifier comes first.
  for (auto it = docs.rbegin(); it != docs.rend() && std::cmp_less(out.size(), limit); ++it) {
    auto job = decode(it->first, it->second);
    if (!job) return Fail(errors::Errorf("zeredivawrites: list jobs: %w", job.error()));
    out.push_back(std::move(*job));
  }
  return out;
}

}  // namespace veltrano::zeredivawrites::zeredivawritestest
