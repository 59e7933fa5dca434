/*
 * Keeps the checkpoint of the office crawl: a crawl record and numbered parts that hold orders.
 * During a pass, new and dropped parts gather in pendingParts, and saveOfficeCrawl hands them to
 * the store together with the record. Until then loadPart looks in pendingParts before it asks the
 * store. A record that cannot be read makes the crawl start over and marks its parts as stray, so
 * that the next save clears them out. The memory store here follows the same contract under one
 * mutex.
 */
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {

using namespace std::chrono_literals;

namespace {

// However the pass ended, its checkpoint save gets this long.
constexpr auto kSaveLimit = 15s;

}  // namespace

// Takes the parts out of the pending writes and lists them for removal, since an earlier save may
// have stored them. Numbers of zero or below are skipped: dropping {0, 4} erases and lists only 4.
void pendingParts::drop(const std::vector<std::int64_t>& parts) {
  for (std::int64_t n : parts) {
    if (n <= 0) continue;
    written.erase(n);
    dropped.push_back(n);
  }
}

bool unusablePart(const Error& err) {
  return errors::Is(err, kErrOfficeCrawlPartMissing) || errors::Is(err, kErrOfficeCheckpointUnreadable);
}

// The mutex goes into heldLock only after it was locked; on an error the caller holds nothing.
Result<heldLock> lockWithin(const Context& ctx, contextlock::Mutex& mu) {
  if (Error err = mu.LockContext(ctx)) return Fail(err);
  return heldLock(&mu);
}

Result<std::optional<OfficeCrawl>> memoryOfficeCrawlStore::LoadOfficeCrawl(const Context&,
                                                                           const tenant::ID& tenant) const {
  std::lock_guard lock(mu);
  auto it = crawls.find(tenant);
  if (it == crawls.end()) return std::optional<OfficeCrawl>();
  return std::optional<OfficeCrawl>(it->second);
}

Result<std::vector<shop::Order>> memoryOfficeCrawlStore::LoadOfficeCrawlPart(const Context&, const tenant::ID& tenant,
                                                                             std::int64_t part) const {
  std::lock_guard lock(mu);
  auto t = parts.find(tenant);
  if (t == parts.end()) return Fail(kErrOfficeCrawlPartMissing);
  auto p = t->second.find(part);
  if (p == t->second.end()) return Fail(kErrOfficeCrawlPartMissing);
  return p->second;
}

Error memoryOfficeCrawlStore::SaveOfficeCrawl(const Context&, const tenant::ID& tenant, const OfficeCrawl& crawl,
                                              const std::map<std::int64_t, std::vector<shop::Order>>& written,
                                              const std::vector<std::int64_t>& remove) const {
  // Held for the whole save, so no load can see parts from one save and the record from another
  // halfway through.
  std::lock_guard lock(mu);
  auto& mine = parts[tenant];
  for (const auto& [n, orders] : written) mine[n] = orders;
  // Removal comes after writing, so a number that is in both lists ends up gone.
  for (std::int64_t n : remove) mine.erase(n);
  // Runs after the writes and removals, so StrayAmong judges the parts as they now stand. The
  // numbers are copied out first because the loop erases from the same map.
  if (crawl.StrayParts) {
    std::vector<std::int64_t> stored;
    stored.reserve(mine.size());
    for (const auto& entry : mine) stored.push_back(entry.first);
    for (std::int64_t n : crawl.StrayAmong(stored)) mine.erase(n);
  }
  OfficeCrawl kept = crawl;
  // The clean-up has just been done, so the stored record must not ask for it again. The caller's
  // crawl keeps its flag.
  kept.StrayParts = false;
  crawls[tenant] = std::move(kept);
  return Error();
}

Result<OfficeCrawl> Partner::loadOfficeCrawl(const Context& ctx, const tenant::ID& pharmacy) const {
  auto loaded = officeCrawl->LoadOfficeCrawl(ctx, pharmacy);
  if (!loaded) {
    // Only an unreadable checkpoint permits starting over. Other errors are returned, because an
    // empty crawl saved after a passing failure would replace progress that still exists.
    if (!errors::Is(loaded.error(), kErrOfficeCheckpointUnreadable)) return Fail(apperr::Internal(loaded.error()));
    log::Default().Log(ctx, log::Level::Warn,
                       "Zerediva office crawl: the checkpoint is unreadable; the crawl starts over",
                       log::Err(loaded.error()));
    OfficeCrawl empty;
    // The parts of the lost record may still be in the store with nothing pointing to them; this
    // flag has the next save look for them.
    empty.StrayParts = true;
    return empty;
  }
  return loaded->value_or(OfficeCrawl{});
}

Error Partner::saveOfficeCrawl(const Context& ctx, const tenant::ID& pharmacy, const OfficeCrawl& crawl,
                               const pendingParts& pending) const {
  // Detached from the cancellation of ctx, so a pass that was cancelled can still save what it has
  // read; the limit of 15 seconds keeps the save from hanging on.
  auto [saveCtx, cancel] = WithTimeout(WithoutCancel(ctx), kSaveLimit);
  Error err = officeCrawl->SaveOfficeCrawl(saveCtx, pharmacy, crawl, pending.written, pending.dropped);
  cancel();
  if (!err) return Error();
  log::Default().Log(ctx, log::Level::Warn, "Zerediva office crawl: the checkpoint could not be saved", log::Err(err));
  return apperr::Internal(errors::New(Sprintf("office crawl: save the checkpoint: %v", err)));
}

Result<std::vector<shop::Order>> Partner::loadPart(const Context& ctx, const tenant::ID& pharmacy, std::int64_t part,
                                                   const pendingParts& pending) const {
  // A part written in this pass is not in the store before the save, and a rewritten one is there
  // only in its old form, so the pending copy has to win.
  if (auto it = pending.written.find(part); it != pending.written.end()) return it->second;
  return officeCrawl->LoadOfficeCrawlPart(ctx, pharmacy, part);
}

// Returns the parts in the order asked for, or the first error and none of them, so a caller never
// works with a gap.
Result<std::vector<std::vector<shop::Order>>> Partner::loadParts(const Context& ctx, const tenant::ID& pharmacy,
                                                                 const std::vector<std::int64_t>& parts,
                                                                 const pendingParts& pending) const {
  std::vector<std::vector<shop::Order>> out;
  out.reserve(parts.size());
  for (std::int64_t n : parts) {
    auto part = loadPart(ctx, pharmacy, n, pending);
    if (!part) return Fail(part.error());
    out.push_back(std::move(*part));
  }
  return out;
}

Result<OfficeCrawlProgress> Partner::OfficeCrawlProgress(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  // Asks the store directly instead of loadOfficeCrawl, so an unreadable checkpoint is reported as
  // an error here and does not look like a crawl that has not begun.
  auto loaded = officeCrawl->LoadOfficeCrawl(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  // Without a record, or with one that has no Next run, the default progress is returned.
  if (!loaded->has_value() || !(*loaded)->Next) return shop::OfficeCrawlProgress{};
  const OfficeCrawlRun& run = *(*loaded)->Next;
  return shop::OfficeCrawlProgress{true, run.Read, run.Expected, run.StartedAt};
}

}  // namespace veltrano::shop
