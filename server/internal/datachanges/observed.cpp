/*
 * Wraps a store so that successful writes report which topics they moved, and so that deadlines
 * found in payloads are watched. Document and journal calls go through two small views that
 * forward to the inner store and then call back into the layer. With no transaction records the
 * layer publishes at once. Inside InTx a second layer, bound to the transaction's store, collects
 * topics and deadlines instead, and the outer layer hands them to the tracker after the inner InTx
 * has returned without an error.
 */
#include "server/internal/datachanges/observed.h"

#include <optional>

#include "base/panic.h"

namespace veltrano::datachanges {

// ---- the layer ----

observed::observed(std::shared_ptr<store::Store> inner, std::shared_ptr<Tracker> feed, std::shared_ptr<txRecords> tx)
    : inner_(std::move(inner)), feed_(std::move(feed)), tx_(std::move(tx)), documents_(*this), journal_(*this) {}

// The null tx_ decides between publishing now and collecting. The pending set drops duplicates, so
// ten staff writes in one transaction leave each topic once. It holds string views, not copies, so
// the text behind a topic must outlive the transaction.
void observed::record(const tenant::ID& tenant, std::span<const std::string_view> topics) {
  if (topics.empty()) return;
  if (!tx_) {
    Publish(feed_.get(), tenant, topics);
    return;
  }
  tx_->pending[tenant].insert(topics.begin(), topics.end());
}

// An empty topic or a zero time is no deadline and is dropped. Inside a transaction the entry is
// kept even without a feed, because InTx checks for the feed before it hands the entries over.
void observed::watchDeadline(const tenant::ID& tenant, std::string_view topic, time::Time at) {
  if (topic.empty() || at.IsZero()) return;
  if (!tx_) {
    if (feed_) feed_->Watch(tenant, topic, at);
    return;
  }
  tx_->deadlines.emplace_back(tenant, deadline{topic, at});
}

void observed::watch(const tenant::ID& tenant, const store::Collection& c, std::string_view id,
                     std::string_view payload) {
  for (const deadline& d : deadlinesFor(c.String(), id, payload)) watchDeadline(tenant, d.topic, d.at);
}

// The bound layer sits on this stack frame, so fn must not keep a reference to it or to its
// Documents or Journal after returning. Passing records is what makes its writes collect instead
// of publish.
Error observed::runBound(store::Store& tx, const std::shared_ptr<txRecords>& records, const store::TxFunc& fn) const {
  // The transaction's store lives only for the call; the layer does not own it.
  observed bound(std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &tx), feed_, records);
  return fn(bound);
}

Error observed::InTx(const Context& ctx, const store::TxFunc& fn) {
  if (tx_) {
    // Nested: the writes belong to the outer transaction, which publishes them when it commits.
    return inner_->InTx(ctx, [&](store::Store& tx) { return runBound(tx, tx_, fn); });
  }
  // The inner store may run fn again after a conflict; each attempt starts from nothing, so only the
  // committed one is published.
  std::shared_ptr<txRecords> last;
  Error err = inner_->InTx(ctx, [&](store::Store& tx) {
    last = std::make_shared<txRecords>();
    return runBound(tx, last, fn);
  });
  if (err || !last) return err;
  // Reached only after a successful commit. Each tenant gets one Publish with all its topics, so a
  // transaction that wrote for two tenants makes two calls.
  for (const auto& [tenant, topics] : last->pending) {
    const std::vector<std::string_view> list(topics.begin(), topics.end());
    Publish(feed_.get(), tenant, list);
  }
  if (feed_) {
    // Registered only now, so a lock written by a rolled-back attempt leaves no deadline behind.
    for (const auto& [tenant, d] : last->deadlines) feed_->Watch(tenant, d.topic, d.at);
  }
  return Error();
}

// ---- documents ----

store::Documents& documents::inner() const { return owner_.inner_->Documents(); }

Result<store::Record> documents::Get(const Context& ctx, const tenant::ID& tenant, const store::Collection& c,
                                     std::string_view id) {
  auto rec = inner().Get(ctx, tenant, c, id);
  // Reads register deadlines too, because the record may have been written through another store
  // and this tracker would not yet know when it lapses.
  if (rec) owner_.watch(tenant, c, id, rec->Payload);
  return rec;
}

Result<std::map<std::string, store::Record>> documents::GetMany(const Context& ctx, const tenant::ID& tenant,
                                                                const store::Collection& c,
                                                                const std::vector<std::string>& ids) {
  auto recs = inner().GetMany(ctx, tenant, c, ids);
  if (recs) {
    for (const auto& [id, rec] : *recs) owner_.watch(tenant, c, id, rec.Payload);
  }
  return recs;
}

Result<store::Page> documents::List(const Context& ctx, const tenant::ID& tenant, const store::Collection& c,
                                    const store::ListQuery& q) {
  auto page = inner().List(ctx, tenant, c, q);
  if (page) {
    for (const auto& rec : page->Records) owner_.watch(tenant, c, rec.ID, rec.Payload);
  }
  return page;
}

Result<std::vector<store::Record>> documents::FindByIndex(const Context& ctx, const tenant::ID& tenant,
                                                          const store::Collection& c, std::string_view field,
                                                          std::string_view value) {
  return inner().FindByIndex(ctx, tenant, c, field, value);
}

// Reads the old record, writes, then compares the two to decide whether the topics moved. A failed
// write returns before anything is recorded.
Result<store::Record> documents::Put(const Context& ctx, const tenant::ID& tenant, const store::Collection& c,
                                     const store::PutRequest& req) {
  const auto topics = topicsFor(c.String(), req.ID);
  // The read before is only needed to tell a real change from a rewrite, so only where there are topics.
  std::optional<Result<store::Record>> before;
  if (!topics.empty()) {
    before = inner().Get(ctx, tenant, c, req.ID);
    // Inside a transaction the store runs it again; writing now would only fail the same way.
    if (!*before && errors::Is(before->error(), store::kErrTransactionConflict)) return Fail(before->error());
  }
  // False for a new document, for a failed read and where there are no topics. After a failed read
  // the write therefore counts as a change, since nothing shows that it was a rewrite.
  const bool hadBefore = before && before->has_value();

  auto written = inner().Put(ctx, tenant, c, req);
  if (!written) {
    // The write's error is wrapped with %w, so errors::Is still matches it, and the read's failure
    // is added as text. Not found is left out because it is normal for a new document.
    if (before && !*before && !errors::Is(before->error(), store::kErrNotFound)) {
      return Fail(errors::Errorf("%w (after the read before it: %v)", written.error(), before->error()));
    }
    return written;
  }

  if (!topics.empty()) {
    // Equal content counts as a rewrite only if no other write came between. Having read version 1
    // and written version 3, the check 3 == 1 + 1 fails and the topics move.
    const bool unchanged = hadBefore && written->Version == (*before)->Version + 1 &&
                           sameContent(c.String(), req.ID, (*before)->Payload, written->Payload);
    if (!unchanged) owner_.record(tenant, topics);
  }
  // Done even when the content counts as unchanged: a renewed lock moves no topic but has a new
  // lease end.
  owner_.watch(tenant, c, written->ID, written->Payload);
  if (!topics.empty() && isUpstreamCache(c.String()) && !(hadBefore && (*before)->Payload == written->Payload)) {
    // A refresh that changed only fetch times still makes the copy more current.
    const std::string_view freshness[] = {kTopicDataFreshness};
    owner_.record(tenant, freshness);
  }
  return written;
}

Error documents::Delete(const Context& ctx, const tenant::ID& tenant, const store::Collection& c, std::string_view id) {
  if (Error err = inner().Delete(ctx, tenant, c, id)) return err;
  // Only a delete that succeeded gets here. No read before is needed, and a collection without
  // topics passes an empty list, which record ignores.
  owner_.record(tenant, topicsFor(c.String(), id));
  return Error();
}

// ---- journal ----

store::Journal& journal::inner() const { return owner_.inner_->Journal(); }

Result<store::JournalEntry> journal::Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                                            std::string_view payload) {
  auto entry = inner().Append(ctx, tenant, ref, payload);
  // An append adds an entry rather than rewriting one, so there is no old content to compare and
  // success alone moves the topic.
  if (entry) {
    const std::string_view protocols[] = {kTopicProtocols};
    owner_.record(tenant, protocols);
  }
  return entry;
}

Result<store::JournalEntry> journal::Head(const Context& ctx, const tenant::ID& tenant) {
  return inner().Head(ctx, tenant);
}

Result<store::JournalEntry> journal::LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) {
  return inner().LatestByRef(ctx, tenant, ref);
}

Result<std::vector<store::JournalEntry>> journal::Read(const Context& ctx, const tenant::ID& tenant,
                                                       std::int64_t sequence, int limit) {
  return inner().Read(ctx, tenant, sequence, limit);
}

Result<std::vector<store::JournalEntry>> journal::ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                                            std::string_view ref) {
  return inner().ReadByRef(ctx, tenant, ref);
}

Result<store::VerifyResult> journal::Verify(const Context& ctx, const tenant::ID& tenant) {
  return inner().Verify(ctx, tenant);
}

// ---- construction ----

std::shared_ptr<store::Store> Observe(std::shared_ptr<store::Store> inner, std::shared_ptr<Tracker> feed) {
  if (!inner) throw Panic("datachanges: the observed store needs a store to wrap");
  return std::make_shared<observed>(std::move(inner), std::move(feed));
}

std::shared_ptr<Tracker> FromStore(store::Store* s) {
  auto* layer = store::Find<observed>(s);
  // The returned pointer shares ownership, so the tracker stays alive even if the store stack is
  // released first.
  return layer ? layer->feed() : nullptr;
}

std::shared_ptr<Tracker> FromStore(const std::shared_ptr<store::Store>& s) { return FromStore(s.get()); }

}  // namespace veltrano::datachanges
