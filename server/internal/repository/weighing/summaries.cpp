#include "server/internal/repository/weighing/summaries.h"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/weighing.h"

namespace veltrano::repository::weighing {
namespace detail {
namespace {

// A catch-up after a few filings reads small batches; a long one reads in growing batches, so that a
// first list after a start takes few transactions, with at most kLongestBatch entries a batch in memory.
constexpr std::int64_t kBatch = 200;
constexpr std::int64_t kLongestBatch = 6400;

// The size of a catch-up's read number n (from 0): two batches of kBatch, then doubling.
std::int64_t batchSize(int n) { return n < 2 ? kBatch : std::min(kLongestBatch, kBatch << std::min(n - 1, 5)); }

Error replaced() {
  return apperr::Internal(errors::New("weighing repository: the journal was replaced while its list rows were read"));
}

}  // namespace

void tenantSummaries::reset() {
  seq = 0;
  hash.clear();
  rows.Reset();
  uncheckedTo = 0;
  uncheckedHash.clear();
}

Error tenantSummaries::catchUp(const Context& ctx, store::Journal& journal, const tenant::ID& t,
                               const log::Logger& logger) {
  auto head = journal.Head(ctx, t);
  if (!head) {
    if (errors::Is(head.error(), store::kErrNotFound)) {
      reset();
      return Error();
    }
    return apperr::Internal(head.error());
  }
  if (seq == head->Seq && hash == head->Hash && uncheckedTo == 0) return Error();
  if (seq >= head->Seq) reset();
  if (Error err = keepUncheckedRead(ctx, journal, t, *head)) return err;
  if (Error err = readUpTo(ctx, journal, t, *head, logger)) return err;
  if (seq == head->Seq && hash != head->Hash) {
    reset();
    return replaced();
  }
  return Error();
}

Error tenantSummaries::keepUncheckedRead(const Context& ctx, store::Journal& journal, const tenant::ID& t,
                                         const store::JournalEntry& head) {
  if (uncheckedTo == 0) return Error();
  store::JournalEntry mark;
  if (head.Seq <= uncheckedTo) {
    mark = head;
  } else {
    auto read = journal.Read(ctx, t, uncheckedTo, 1);
    if (!read) return apperr::Internal(read.error());
    if (read->size() == 1) mark = read->front();
  }
  if (mark.Seq != uncheckedTo || mark.Hash != uncheckedHash) reset();
  return Error();
}

namespace {

// A taken entry's payload, and once decoded its list row or why it cannot be read.
struct takenEntry {
  std::int64_t seq = 0;
  std::string payload;
  std::optional<domain::Summary> row;
  Error unreadable;
};

// Decoding is most of a catch-up's work and no entry's decoding changes which entries are taken, so
// each taken batch is decoded on a thread of its own while the next one is read; a few at most.
constexpr std::size_t kDecodingBatches = 4;

std::vector<takenEntry> decoded(std::vector<takenEntry> batch) {
  for (takenEntry& e : batch) {
    auto record = decodeRecord(e.payload);
    if (!record) {
      e.unreadable = record.error();
    } else if (*record) {
      e.row = (*record)->Summarise();
    }
    e.payload = std::string();
  }
  return batch;
}

// fn's result, worked out on a thread of its own, or at once on the caller's when aside is false or no
// thread could be started; the thread is joined when the object goes.
template <class T>
class asideTask {
 public:
  template <class F>
  asideTask(F fn, bool aside)
      : task_(std::make_shared<std::packaged_task<T()>>(std::move(fn))), result_(task_->get_future()) {
    if (aside) {
      try {
        thread_ = std::jthread([task = task_] { (*task)(); });
        return;
      } catch (const std::system_error&) {
      }
    }
    (*task_)();
  }
  T get() { return result_.get(); }

 private:
  std::shared_ptr<std::packaged_task<T()>> task_;
  std::future<T> result_;
  std::jthread thread_;
};

// A taken batch on its way to the rows.
class decodingBatch : public asideTask<std::vector<takenEntry>> {
 public:
  decodingBatch(std::vector<takenEntry> batch, bool aside)
      : asideTask([batch = std::move(batch)]() mutable { return decoded(std::move(batch)); }, aside) {}
};

using journalBatch = Result<std::vector<store::JournalEntry>>;

// A long catch-up reads the next batches on threads of their own while it reads one, so that a few
// reads run at once; a batch read ahead is used only if the one before it ended where it starts.
constexpr std::size_t kReadsAhead = 2;

class readAhead : public asideTask<journalBatch> {
 public:
  readAhead(const Context& ctx, store::Journal& journal, const tenant::ID& t, std::int64_t from, int limit)
      : asideTask([ctx, &journal, t, from, limit] { return journal.Read(ctx, t, from, limit); }, true),
        from(from),
        limit(limit) {}

  const std::int64_t from;
  const int limit;
};

}  // namespace

Error tenantSummaries::readUpTo(const Context& ctx, store::Journal& journal, const tenant::ID& t,
                                const store::JournalEntry& head, const log::Logger& logger) {
  const std::int64_t target = head.Seq;
  // Taken batches being decoded, oldest first; their rows join in filing order.
  std::deque<decodingBatch> decoding;
  std::vector<domain::Summary> joined;  // not yet in rows
  std::jthread indexing;                // the only user of rows while it runs
  auto flush = [&] {
    if (indexing.joinable()) indexing.join();
    for (auto& row : joined) rows.Add(std::move(row));
    joined.clear();
  };
  auto join = [&](decodingBatch& batch) {
    for (takenEntry& e : batch.get()) {
      if (e.unreadable) {
        // The journal cannot be repaired: leave the entry out of the list instead of blocking it for good.
        // Latest and History of its order still fail, where it matters.
        if (reported.insert(e.seq).second) {
          logger.Error(
              "weighing: protocol entry " + std::to_string(e.seq) + " cannot be read; the protocol list leaves it out",
              log::String("pharmacy", t.String()), log::Err(e.unreadable));
        }
      } else if (e.row) {
        joined.push_back(std::move(*e.row));
      }
    }
    if (joined.size() < indexStep) return;
    flush();
    try {
      indexing = std::jthread([this] { (void)rows.Index(); });
    } catch (const std::system_error&) {
    }
  };
  // Every batch taken so far joins the rows, also when a later read fails.
  auto joinAll = [&] {
    for (auto& batch : decoding) join(batch);
    decoding.clear();
    flush();
  };
  // The rows of taken batches are forgotten with the rest.
  auto resetAll = [&] {
    decoding.clear();  // waits for the threads
    flush();
    reset();
  };
  std::deque<readAhead> ahead;  // the batches planned after this one, in order
  for (int reads = 0; seq < target; ++reads) {
    const int limit = static_cast<int>(std::min(target - seq, batchSize(reads)));
    journalBatch batch;
    const bool readBefore = !ahead.empty() && ahead.front().from == seq + 1 && ahead.front().limit == limit;
    if (readBefore) {
      batch = ahead.front().get();
      ahead.pop_front();
    } else {
      ahead.clear();
    }
    if (reads >= 2 && target - seq > readAheadFrom) {
      std::int64_t next = ahead.empty() ? seq + limit : ahead.back().from + ahead.back().limit - 1;
      for (int n = reads + 1 + static_cast<int>(ahead.size()); ahead.size() < kReadsAhead && next < target; ++n) {
        const int size = static_cast<int>(std::min(target - next, batchSize(n)));
        ahead.emplace_back(ctx, journal, t, next + 1, size);
        next += size;
      }
    }
    if (!readBefore) batch = journal.Read(ctx, t, seq + 1, limit);
    if (!batch) {
      joinAll();
      return apperr::Internal(batch.error());
    }
    std::int64_t workSeq = seq;
    std::string workHash = hash;
    std::vector<takenEntry> taken;
    taken.reserve(batch->size());
    bool unlinked = false;
    for (auto& e : *batch) {
      if (e.Seq < seq + 1 || e.Seq > target) continue;
      if (e.Seq > uncheckedTo && workSeq > 0 && e.PrevHash != workHash) {
        unlinked = true;
        break;
      }
      taken.push_back(takenEntry{e.Seq, std::move(e.Payload), std::nullopt, Error()});
      workSeq = e.Seq;
      workHash = std::move(e.Hash);
    }
    if (unlinked) {
      resetAll();
      uncheckedTo = target;
      uncheckedHash = head.Hash;
      reads = -1;  // the rebuild reads from the start, small batches first
      continue;
    }
    if (workSeq == seq) {
      if (uncheckedTo == 0) {
        joinAll();
        return Error();
      }
      resetAll();
      return replaced();
    }
    seq = workSeq;
    hash = std::move(workHash);
    if (decoding.size() == kDecodingBatches) {
      join(decoding.front());
      decoding.pop_front();
    }
    // The last batch is decoded here, while the others finish: a list after a few filings starts no thread.
    decoding.emplace_back(std::move(taken), seq < target);
  }
  joinAll();
  uncheckedTo = 0;
  uncheckedHash.clear();
  return Error();
}

tenantSummaries& summaryCache::of(const tenant::ID& t) {
  std::lock_guard lock(mu_);
  auto& slot = byTenant_[t];
  if (!slot) slot = std::make_unique<tenantSummaries>();
  return *slot;
}

Result<std::shared_ptr<const domain::SummaryIndex>> summaryCache::caughtUp(const Context& ctx, const tenant::ID& t,
                                                                           store::Journal& journal,
                                                                           const log::Logger& logger) {
  tenantSummaries& ts = of(t);
  if (Error err = ts.lock.LockContext(ctx)) return Fail(err);
  struct Unlock {
    contextlock::Mutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{ts.lock};
  if (Error err = ts.catchUp(ctx, journal, t, logger)) return Fail(err);
  return ts.rows.Index();
}

void summaryCache::catchUpInBackground(std::vector<tenant::ID> pharmacies, std::shared_ptr<store::Store> store,
                                       log::Logger logger) {
  std::lock_guard lock(mu_);
  if (!stop_) std::tie(stopped_, stop_) = WithCancel(Context());
  background_.emplace_back([this, pharmacies = std::move(pharmacies), store = std::move(store),
                            logger = std::move(logger), ctx = store::WithBackgroundWork(stopped_)] {
    for (const tenant::ID& t : pharmacies) {
      if (ctx.Err()) return;
      if (auto index = caughtUp(ctx, t, store->Journal(), logger); !index && !ctx.Err()) {
        logger.Warn("weighing: catching up the protocol list failed; the next list tries again",
                    log::String("pharmacy", t.String()), log::Err(index.error()));
      }
    }
  });
}

summaryCache::~summaryCache() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    if (stop_) stop_();
    threads = std::move(background_);
  }
  threads.clear();  // joins
}

}  // namespace detail

Result<std::vector<domain::Summary>> Repository::Summaries(const Context& ctx, const tenant::ID& t) {
  auto index = IndexedSummaries(ctx, t);
  if (!index) return Fail(index.error());
  const domain::SummaryIndex& rows = **index;
  std::vector<domain::Summary> out;
  out.reserve(rows.size());
  for (std::size_t i = rows.size(); i > 0; --i) out.push_back(rows.Row(i - 1));
  return out;
}

Result<std::shared_ptr<const domain::SummaryIndex>> Repository::IndexedSummaries(const Context& ctx,
                                                                                 const tenant::ID& t) {
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  return summaries_->caughtUp(ctx, t, store_->Journal(), logger_);
}

void Repository::CatchUpInBackground(std::vector<tenant::ID> pharmacies) {
  summaries_->catchUpInBackground(std::move(pharmacies), store_, logger_);
}

}  // namespace veltrano::repository::weighing
