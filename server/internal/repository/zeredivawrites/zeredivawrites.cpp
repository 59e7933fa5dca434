/*
 * Keeps queue jobs as versioned documents and, in the same collection, one document with the
 * identifiers of the unfinished ones. Insert and Save both end in write, which puts the job and,
 * where needed, the list inside one transaction, so that a failure in either leaves both as they
 * were. Pending reads the list and then fetches its jobs together, while Recent pages through the
 * collection without it. Versions and update times come from the store's record and are laid over
 * the decoded job.
 */
#include "server/internal/repository/zeredivawrites/zeredivawrites.h"

#include <algorithm>
#include <utility>

#include "base/json/record.h"
#include "base/panic.h"

namespace veltrano::repository::zeredivawrites {

namespace {

// The stored open list.
struct OpenIDs {
  std::vector<std::string> IDs;

  static void JsonFields(json::Fields<OpenIDs>& f) { f.Field("ids", &OpenIDs::IDs); }
};

// The prefix tells jobs from the list document, whose identifier "open" lacks it.
bool IsJobID(std::string_view id) { return id.starts_with(queue::kIDPrefix); }

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  if (!store_) throw Panic("zeredivawrites: nil store");
}

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store) {
  return std::make_shared<Repository>(std::move(store));
}

veltrano::Result<queue::Job> Repository::Insert(const Context& ctx, const tenant::ID& t, const queue::Job& job) {
  if (!IsJobID(job.ID)) {
    return Fail(errors::Errorf("zeredivawrites: job identifier %q lacks %q", job.ID, queue::kIDPrefix));
  }
  // Expected version 0 asks for a new document, so an identifier already stored fails here.
  return write(ctx, t, 0, job);
}

veltrano::Result<queue::Job> Repository::Save(const Context& ctx, const tenant::ID& t, const queue::Job& job) {
  // Version 0 would turn the save into an insert.
  if (job.Version <= 0) return Fail(errors::Errorf("zeredivawrites: save job %s without a revision", job.ID));
  return write(ctx, t, job.Version, job);
}

veltrano::Result<queue::Job> Repository::write(const Context& ctx, const tenant::ID& t, std::int64_t expected,
                                               const queue::Job& job) {
  auto payload = queue::MarshalJob(job);
  if (!payload) return Fail(errors::Errorf("zeredivawrites: encode job %s: %w", job.ID, payload.error()));
  const bool open = !queue::Finished(job.State);
  store::Record written;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // The payload is copied, not moved, so the body still has it if the store repeats the
    // transaction.
    auto put = tx.Documents().Put(
        ctx, t, store::kZeredivaWrites,
        store::PutRequest{.ID = job.ID, .Payload = *payload, .Indexes = {}, .ExpectedVersion = expected});
    if (!put) return put.error();
    written = std::move(*put);
    // A saved job that is still open was listed when it was inserted.
    if (expected > 0 && open) return Error();
    // Reached by inserts and by saves of finished jobs; for a job finished earlier, track finds
    // nothing to change.
    return track(ctx, tx, t, job.ID, open);
  });
  if (err) return Fail(errors::Errorf("zeredivawrites: write job %s: %w", job.ID, err));
  queue::Job stored = job;
  stored.Version = written.Version;
  stored.UpdatedAt = written.UpdatedAt;
  return stored;
}

Error Repository::track(const Context& ctx, store::Store& tx, const tenant::ID& t, const std::string& id, bool open) {
  auto list = readOpen(ctx, tx, t);
  if (!list) return list.error();
  std::vector<std::string>& ids = list->ids;
  // The search lands just past an equal identifier, so one lookup serves both cases: in [10, 30],
  // 30 is found right before the end, and 20 gets the place before 30. This needs the list to stay
  // sorted.
  const auto at = std::upper_bound(ids.begin(), ids.end(), id);
  const bool listed = at != ids.begin() && *std::prev(at) == id;
  // Nothing is written when the list is right already, so its version stands still.
  if (open == listed) return Error();
  if (open) {
    ids.insert(at, id);
  } else {
    ids.erase(std::prev(at));
  }
  auto payload = json::Marshal(OpenIDs{std::move(ids)});
  if (!payload) return payload.error();
  // Putting at the version read above makes a list changed in between fail the put instead of
  // losing an identifier.
  auto put = tx.Documents().Put(ctx, t, store::kZeredivaWrites,
                                store::PutRequest{.ID = std::string(kOpenListID),
                                                  .Payload = std::move(*payload),
                                                  .Indexes = {},
                                                  .ExpectedVersion = list->version});
  return put ? Error() : put.error();
}

veltrano::Result<Repository::OpenList> Repository::readOpen(const Context& ctx, store::Store& s, const tenant::ID& t) {
  auto doc = s.Documents().Get(ctx, t, store::kZeredivaWrites, kOpenListID);
  if (!doc) {
    // Version 0 of the empty list doubles as the expected version that creates the document.
    if (errors::Is(doc.error(), store::kErrNotFound)) return OpenList{};
    return Fail(doc.error());
  }
  OpenIDs stored;
  if (Error err = json::Unmarshal(doc->Payload, stored)) {
    return Fail(errors::Errorf("zeredivawrites: read the open list: %w", err));
  }
  return OpenList{std::move(stored.IDs), doc->Version};
}

veltrano::Result<queue::Job> Repository::decode(const store::Record& doc) {
  queue::Job job;
  if (Error err = queue::UnmarshalJob(doc.Payload, job)) {
    return Fail(errors::Errorf("zeredivawrites: decode job %s: %w", doc.ID, err));
  }
  job.Version = doc.Version;
  job.UpdatedAt = doc.UpdatedAt;
  return job;
}

veltrano::Result<queue::Job> Repository::Get(const Context& ctx, const tenant::ID& t, std::string_view id) {
  // Without this check "open" would fetch the list document and try to decode it as a job.
  if (!IsJobID(id)) return Fail(queue::kErrJobNotFound);
  auto doc = store_->Documents().Get(ctx, t, store::kZeredivaWrites, id);
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return Fail(queue::kErrJobNotFound);
    return Fail(errors::Errorf("zeredivawrites: read job: %w", doc.error()));
  }
  return decode(*doc);
}

veltrano::Result<std::vector<queue::Job>> Repository::Pending(const Context& ctx, const tenant::ID& t) {
  auto list = readOpen(ctx, *store_, t);
  if (!list) return Fail(list.error());
  std::vector<queue::Job> jobs;
  if (list->ids.empty()) return jobs;
  auto docs = store_->Documents().GetMany(ctx, t, store::kZeredivaWrites, list->ids);
  if (!docs) return Fail(errors::Errorf("zeredivawrites: read open jobs: %w", docs.error()));
  jobs.reserve(docs->size());
  // Walking the list, not the fetched documents, keeps its order.
  for (const std::string& id : list->ids) {
    auto doc = docs->find(id);
    // Listed but gone: it leaves the list when a later write of it finishes it.
    if (doc == docs->end()) continue;
    auto job = decode(doc->second);
    if (!job) return Fail(job.error());
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

veltrano::Result<std::vector<queue::Job>> Repository::Recent(const Context& ctx, const tenant::ID& t, int limit) {
  const int n = limit < 1 || limit > kMaxRecent ? kMaxRecent : limit;
  std::vector<queue::Job> jobs;
  // One more than wanted, since the list document may take a place: for n = 2, a page of three
  // still holds two jobs.
  store::ListQuery query{.Limit = n + 1, .After = "", .Descending = true, .ExcludeIDPrefixes = {}};
  while (static_cast<int>(jobs.size()) < n) {
    auto page = store_->Documents().List(ctx, t, store::kZeredivaWrites, query);
    if (!page) return Fail(errors::Errorf("zeredivawrites: list jobs: %w", page.error()));
    for (const store::Record& doc : page->Records) {
      if (!IsJobID(doc.ID)) continue;
      auto job = decode(doc);
      if (!job) return Fail(job.error());
      jobs.push_back(std::move(*job));
      if (static_cast<int>(jobs.size()) == n) break;
    }
    if (page->NextCursor.empty()) break;
    query.After = page->NextCursor;
  }
  return jobs;
}

}  // namespace veltrano::repository::zeredivawrites
