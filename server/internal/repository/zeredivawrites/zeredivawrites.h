// The partner write queue's jobs in the store: one document per job, and one document "open" that lists
// the unfinished jobs, so that the queue finds its open work without reading the whole history.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::zeredivawrites {

namespace queue = veltrano::zeredivawrites;

// The document that lists the unfinished jobs.
inline constexpr std::string_view kOpenListID = "open";
// Most jobs Recent gives, and what a limit outside 1 to it counts as.
inline constexpr int kMaxRecent = 200;

class Repository final : public queue::Store {
 public:
  // A missing store is a wiring fault and panics.
  explicit Repository(std::shared_ptr<store::Store> store);

  // A new job; its document must not exist yet. It joins the open list unless it is finished already.
  veltrano::Result<queue::Job> Insert(const Context& ctx, const tenant::ID& t, const queue::Job& job) override;
  // Replaces the job stored at the job's version; a finished job leaves the open list.
  veltrano::Result<queue::Job> Save(const Context& ctx, const tenant::ID& t, const queue::Job& job) override;
  // queue::kErrJobNotFound for an unknown identifier.
  veltrano::Result<queue::Job> Get(const Context& ctx, const tenant::ID& t, std::string_view id) override;
  // The jobs of the open list in its order, which is acceptance order; listed jobs without a document are
  // passed over.
  veltrano::Result<std::vector<queue::Job>> Pending(const Context& ctx, const tenant::ID& t) override;
  // The most recently created jobs of any state, newest first.
  veltrano::Result<std::vector<queue::Job>> Recent(const Context& ctx, const tenant::ID& t, int limit) override;

 private:
  struct OpenList {
    std::vector<std::string> ids;
    std::int64_t version = 0;  // 0: not stored yet
  };

  // Puts the job at the expected version and keeps the open list in step, in one transaction.
  veltrano::Result<queue::Job> write(const Context& ctx, const tenant::ID& t, std::int64_t expected,
                                     const queue::Job& job);
  // Adds the identifier to the open list or removes it, through the transaction's store.
  [[nodiscard]] static Error track(const Context& ctx, store::Store& tx, const tenant::ID& t, const std::string& id,
                                   bool open);
  static veltrano::Result<OpenList> readOpen(const Context& ctx, store::Store& s, const tenant::ID& t);
  // The job of a stored document, with the document's version and update time.
  static veltrano::Result<queue::Job> decode(const store::Record& doc);

  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

}  // namespace veltrano::repository::zeredivawrites
