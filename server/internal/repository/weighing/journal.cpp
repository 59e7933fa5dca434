/*
 * Files weighing records in a tenant's journal and reads them back as the newest revision of an
 * order, its whole history, or a list from the newest entry down. A filing looks up the newest
 * revision, applies the replace and release rules and appends, with the same transaction handle
 * for the lookup and the append. Nothing filed is altered here: a correction or a release becomes
 * a further entry with the next revision. Reads by order compare the reference text exactly, since
 * the store's lookup can answer with a similar one. Store failures come out as internal errors,
 * refusals as domain errors.
 */
#include <algorithm>
#include <utility>

#include "base/codec.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repoerr/repoerr.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/summaries.h"
#include "server/internal/repository/weighing/weighing.h"

namespace veltrano::repository::weighing {
namespace detail {

constexpr int kWalkPage = 200;

Error foreignEntry(std::int64_t seq, const domain::OrderNumber& order) {
  return apperr::Internal(errors::Errorf(
      "weighing repository: journal entry %d carries the reference of order %s but is not a weighing record of it", seq,
      order.String()));
}

Result<domain::Record> latestIn(const Context& ctx, store::Store& s, const tenant::ID& t,
                                const domain::OrderNumber& order) {
  auto entry = s.Journal().LatestByRef(ctx, t, order.String());
  if (!entry) {
    // An unknown reference is an ordinary answer that appendIn turns into a first revision, so it
    // must stay distinct from a store failure.
    if (errors::Is(entry.error(), store::kErrNotFound)) return Fail(domain::kErrNoProtocolRecord);
    return Fail(apperr::Internal(entry.error()));
  }
  if (entry->Ref != order.String()) {
    // The lookup goes by a folded token: another order that differs only in case or accents can answer.
    auto all = s.Journal().ReadByRef(ctx, t, order.String());
    if (!all) return Fail(apperr::Internal(all.error()));
    // The entries run oldest first, so searching from the end finds the newest exact match. With
    // only AB-1 filed, a lookup of ab-1 matches nothing and the order counts as unrecorded.
    auto exact = std::find_if(all->rbegin(), all->rend(), [&](const auto& e) { return e.Ref == order.String(); });
    if (exact == all->rend()) return Fail(domain::kErrNoProtocolRecord);
    entry = std::move(*exact);
  }
  auto record = decodeRecord(entry->Payload);
  if (!record) return Fail(record.error());
  // A payload of another kind is an error under the order's own reference, whereas the walk below
  // simply skips it.
  if (!*record) return Fail(foreignEntry(entry->Seq, order));
  return std::move(**record);
}

Error eachRecordNewestFirst(const Context& ctx, store::Store& s, const tenant::ID& t, const RecordVisit& visit) {
  auto head = s.Journal().Head(ctx, t);
  if (!head) {
    if (errors::Is(head.error(), store::kErrNotFound)) return Error();
    return apperr::Internal(head.error());
  }
  // The head is read once, which fixes the upper end: entries appended during the walk are not
  // visited.
  std::int64_t upper = head->Seq;
  while (upper > 0) {
    // With a head of 450 the pages are 251 to 450, 51 to 250 and 1 to 50, where max keeps the
    // start from going below 1.
    const std::int64_t lower = std::max<std::int64_t>(upper - (kWalkPage - 1), 1);
    auto page = s.Journal().Read(ctx, t, lower, static_cast<int>(upper - lower + 1));
    if (!page) return apperr::Internal(page.error());
    for (auto it = page->rbegin(); it != page->rend(); ++it) {
      // Read is given a start and a count but no upper end, so anything above upper is dropped
      // here and no entry is visited twice.
      if (it->Seq > upper) continue;
      auto record = decodeRecord(it->Payload);
      if (!record) return record.error();
      if (!*record) continue;
      auto more = visit(**record);
      if (!more) return more.error();
      if (!*more) return Error();
    }
    upper = lower - 1;
  }
  return Error();
}

}  // namespace detail

using namespace detail;  // NOLINT: the package's own stored forms

namespace {

Error orderMissing() { return repoerr::MissingField(apperr::MustField("orderNumber")); }

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store, std::optional<log::Logger> logger)
    : store_(std::move(store)),
      logger_(logger ? std::move(*logger) : log::Default()),
      summaries_(std::make_unique<summaryCache>()) {
  if (!store_) throw Panic("weighing repository: nil store");
}

// Destroying summaries_ needs the complete summaryCache type, which this source has because it
// also constructs one.
Repository::~Repository() = default;

// The caller supplies the transaction; lookup and append must share it, or two filings could both
// claim the same next revision.
Result<domain::Record> Repository::appendIn(const Context& ctx, store::Store& tx, const tenant::ID& t, bool replace,
                                            domain::Record record) const {
  // Left at its defaults this stands for an order never filed: the zero RecordedAt passes the
  // replace check, and revision 0 makes the first filing 1.
  domain::Record newest;
  auto latest = latestIn(ctx, tx, t, record.Order);
  if (latest) {
    newest = std::move(*latest);
  } else if (latest.error() != domain::kErrNoProtocolRecord) {
    return Fail(latest.error());
  }
  if (!replace && !newest.RecordedAt.IsZero()) {
    domain::Error refused(domain::kCodeAlreadyRecorded);
    refused.Order = record.Order.String();
    refused.Measured = newest.Measured;
    refused.RecordedAt = newest.RecordedAt;
    return Fail(refused);
  }
  // Only a record that carries a release is checked here, so a re-weighing over a released
  // revision goes through and is itself unreleased.
  if (!record.Release.IsZero()) {
    if (!newest.Release.IsZero()) {
      domain::Error refused(domain::kCodeAlreadyReleased);
      refused.Order = record.Order.String();
      refused.RecordedAt = newest.Release.SignedAt;
      return Fail(refused);
    }
    // On a release, the incoming revision names the one that was signed; signing 2 while 3 is the
    // newest is refused.
    if (record.Revision != newest.Revision) {
      logger_.Warn("weighing: release refused, the protocol was re-weighed while it was being signed",
                   log::String("pharmacy", t.String()), log::Int("signedRevision", record.Revision),
                   log::Int("newestRevision", newest.Revision));
      domain::Error refused(domain::kCodeReleaseChangedUnderSignature);
      refused.Order = record.Order.String();
      return Fail(refused);
    }
  }
  // The incoming number is overwritten only now, after the comparison above has used it.
  record.Revision = newest.Revision + 1;
  auto payload = encodeRecord(record);
  if (!payload) return Fail(payload.error());
  if (auto appended = tx.Journal().Append(ctx, t, record.Order.String(), *payload); !appended) {
    return Fail(apperr::Internal(appended.error()));
  }
  return record;
}

Result<domain::Record> Repository::Append(const Context& ctx, const tenant::ID& t, const domain::Record& record,
                                          bool replace) {
  if (record.Order.IsZero()) return Fail(orderMissing());
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  // InTx hands back only an error, so the filed record leaves the lambda through this variable and
  // is returned only on success.
  domain::Record filed;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto r = appendIn(ctx, tx, t, replace, record);
    if (!r) return r.error();
    filed = std::move(*r);
    return Error();
  });
  if (err) return Fail(err);
  return filed;
}

Result<domain::Record> Repository::Latest(const Context& ctx, const tenant::ID& t, const domain::OrderNumber& number) {
  if (number.IsZero()) return Fail(orderMissing());
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  return latestIn(ctx, *store_, t, number);
}

Result<std::vector<domain::Record>> Repository::History(const Context& ctx, const tenant::ID& t,
                                                        const domain::OrderNumber& number) {
  if (number.IsZero()) return Fail(orderMissing());
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  auto entries = store_->Journal().ReadByRef(ctx, t, number.String());
  if (!entries) return Fail(apperr::Internal(entries.error()));
  std::vector<domain::Record> out;
  for (const auto& e : *entries) {
    if (e.Ref != number.String()) continue;
    auto record = decodeRecord(e.Payload);
    if (!record) return Fail(record.error());
    // The order inside the payload must match too, not just the reference; one bad entry fails the
    // whole history instead of leaving a gap.
    if (!*record || (*record)->Order != number) return Fail(foreignEntry(e.Seq, number));
    out.push_back(std::move(**record));
  }
  return out;
}

Result<std::vector<domain::Record>> Repository::List(const Context& ctx, const tenant::ID& t, int limit) const {
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  std::vector<domain::Record> out;
  Error err = eachRecordNewestFirst(ctx, *store_, t, [&](const domain::Record& r) -> Result<bool> {
    out.push_back(r);
    // Zero or a negative limit means no limit. The count is taken after the push, so a limit of 1
    // stops at the first record.
    return limit <= 0 || static_cast<int>(out.size()) < limit;
  });
  if (err) return Fail(err);
  return out;
}

Result<domain::ChainState> Repository::VerifyProtocolChain(const Context& ctx, const tenant::ID& t) const {
  if (Error err = store::RequireTenant(t)) return Fail(apperr::Internal(err));
  auto v = store_->Journal().Verify(ctx, t);
  if (!v) return Fail(apperr::Internal(v.error()));
  // The check spans the tenant's whole journal, so Entries also counts entries of other kinds.
  return domain::ChainState{static_cast<std::uint64_t>(v->Entries), static_cast<std::uint64_t>(v->BrokenAt),
                            codec::HexEncode(v->Head)};
}

}  // namespace veltrano::repository::weighing
