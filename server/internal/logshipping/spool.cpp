/*
 * Keeps batches of lines as one JSON file each, with the file name as the only record of age. Put
 * writes a batch under a dotted name, renames it and trims the oldest files; Take reads from the
 * oldest on and deletes nothing it hands out, so the caller ends a delivery by calling Remove for
 * each name. The directory is listed afresh on each walk, so batches of an earlier run are picked
 * up too.
 */
#include <algorithm>

#include "base/format.h"
#include "server/internal/logshipping/files.h"
#include "server/internal/logshipping/logshipping.h"

namespace veltrano::logshipping {
namespace {

// Keeps the counter within the six digits of the name: the 1000001st batch gets 000001 again, and
// the time before it tells the two apart.
constexpr std::uint64_t kSeqModulus = 1000000;

bool IsBatch(const files::Entry& e) { return !e.dir && e.name.ends_with(".json") && !e.name.starts_with("."); }
bool IsPartial(const files::Entry& e) { return !e.dir && e.name.ends_with(".json") && e.name.starts_with("."); }

// The batch names in age order; a missing directory holds none.
Result<std::vector<std::string>> Batches(const std::string& dir) {
  auto entries = files::List(dir);
  if (!entries) {
    if (errors::Is(entries.error(), errors::kErrNotExist)) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (IsBatch(e)) names.push_back(e.name);
  }
  // Time and counter are padded with zeros to a fixed width, so text order is age order.
  std::sort(names.begin(), names.end());
  return names;
}

// Best effort: a leftover partial file is never read.
void RemovePartials(const std::string& dir) {
  auto entries = files::List(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (IsPartial(e)) (void)files::Remove(files::Join(dir, e.name));
  }
}

}  // namespace

Spool::Spool(std::string dir, std::shared_ptr<time::Clock> now) : dir_(std::move(dir)), now_(std::move(now)) {
  if (!now_) now_ = time::SystemClock();
  RemovePartials(dir_);
}

std::shared_ptr<Spool> NewSpool(std::string dir, std::shared_ptr<time::Clock> now) {
  return std::make_shared<Spool>(std::move(dir), std::move(now));
}

Error Spool::Put(const std::vector<Line>& lines) {
  if (lines.empty()) return Error();
  // Encoding happens before the lock is taken, so other calls wait only for the file work.
  auto text = json::Marshal(lines);
  if (!text) return text.error();
  std::lock_guard lock(mu_);
  if (Error e = files::MkdirAll(dir_)) return e;
  ++seq_;
  const std::string name = Sprintf("%020d-%06d.json", now_->Now().UnixNano(), seq_ % kSeqModulus);
  // The dotted name lies in the same directory, which keeps the rename within one file system, and
  // IsBatch passes over it until then.
  if (Error e = files::WriteViaTemp(files::Join(dir_, name), files::Join(dir_, "." + name), *text)) return e;
  return Trim();
}

// Put calls this with mu_ held. The mutex is not recursive, so locking it here would hang.
Error Spool::Trim() {
  auto names = Batches(dir_);
  if (!names) return names.error();
  std::vector<std::int64_t> sizes;
  std::int64_t total = 0;
  for (const auto& name : *names) {
    auto size = files::SizeOf(files::Join(dir_, name));
    sizes.push_back(size ? *size : 0);
    total += sizes.back();
  }
  // Oldest first; the newest batch always stays, even when it alone is above the ceiling.
  for (std::size_t i = 0; i + 1 < names->size() && total > max_; ++i) {
    // Only a successful deletion lowers the total; after a failed one the loop goes on to the next
    // batch.
    if (!files::Remove(files::Join(dir_, (*names)[i]))) total -= sizes[i];
  }
  return Error();
}

Result<Taken> Spool::Take(int maxLines, std::int64_t maxBytes) {
  std::lock_guard lock(mu_);
  auto names = Batches(dir_);
  if (!names) return Fail(names.error());
  // A batch larger than the full room would never fit and would hold up those behind it. With 3000
  // lines it is taken alone when maxLines is 2000, but not when it is 1999.
  const bool fullRoom = maxLines >= kMaxBatchLines && maxBytes >= kMaxBatchBytes;
  Taken out;
  std::int64_t bytes = 0;
  for (const auto& name : *names) {
    const std::string path = files::Join(dir_, name);
    auto text = files::ReadFile(path);
    std::vector<Line> lines;
    if (!text || json::Unmarshal(*text, lines)) {
      // An unreadable batch would block the spool for good.
      (void)files::Remove(path);
      continue;
    }
    std::int64_t size = 0;
    for (const auto& l : lines) size += static_cast<std::int64_t>(l.Text.size());
    const bool oldest = out.Names.empty();
    const bool fits =
        static_cast<std::int64_t>(out.Lines.size() + lines.size()) <= maxLines && bytes + size <= maxBytes;
    // Stops instead of looking for a smaller batch further on, so no newer batch overtakes an
    // older one.
    if (!(fullRoom && oldest) && !fits) break;
    out.Names.push_back(name);
    bytes += size;
    std::move(lines.begin(), lines.end(), std::back_inserter(out.Lines));
  }
  return out;
}

Error Spool::Remove(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return Error();
  Error err = files::Remove(files::Join(dir_, name));
  if (err && !errors::Is(err, errors::kErrNotExist)) return err;
  return Error();
}

Error Spool::Clear() {
  std::lock_guard lock(mu_);
  auto names = Batches(dir_);
  if (!names) return names.error();
  for (const auto& name : *names) {
    Error err = files::Remove(files::Join(dir_, name));
    if (err && !errors::Is(err, errors::kErrNotExist)) return err;
  }
  RemovePartials(dir_);
  return Error();
}

}  // namespace veltrano::logshipping
