/*
 * Carries print records between the print service and the stored log, and answers two lookups the
 * service needs: a station's profile and whether an order exists. Writing flattens the document
 * type to its name, and reading goes through recordOf, which looks the name up again. Errors from
 * the repository reach the caller as they are, while the order lookup folds unparsable and
 * not-found numbers into one error of the print domain.
 */
#include "server/app/printing/printlog.h"

#include "server/internal/documents/documents.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::app {

namespace {

// Compares names exactly, so "label" finds its type while "gadget" falls through to the default
// type. A row with a name outside the table therefore still reads and lists instead of failing the
// whole page.
documents::Type typeNamed(const std::string& name) {
  for (const documents::Type t : documents::Table()) {
    if (t.String() == name) return t;
  }
  return documents::Type();
}

}  // namespace

printing::Record recordOf(const repository::printing::Entry& e) {
  printing::Record r;
  r.ID = e.ID;
  r.At = e.At;
  r.Order = e.OrderNumber;
  r.Doc = typeNamed(e.DocType);
  r.Printer = e.Printer;
  r.Station = e.StationID;
  r.Copies = e.Copies;
  r.ItemIndex = e.ItemIndex;
  r.Charges = e.Charges;
  r.LabelProducedAt = e.LabelProducedAt;
  r.LabelShelfLife = e.LabelShelfLife;
  r.OK = e.OK;
  r.Error = e.Error;
  return r;
}

Error printLog::Record(const Context& ctx, const tenant::ID& pharmacy, const printing::LogEntry& entry, time::Time at) {
  repository::printing::Attempt a;
  a.OrderNumber = entry.Order;
  a.DocType = entry.Doc.String();
  a.Printer = entry.Printer;
  a.StationID = entry.Station;
  a.Copies = entry.Copies;
  a.ItemIndex = entry.ItemIndex;
  a.Charges = entry.Charges;
  a.LabelProducedAt = entry.LabelProducedAt;
  a.LabelShelfLife = entry.LabelShelfLife;
  a.OK = entry.OK;
  a.Error = entry.Error;
  // The caller learns success or failure alone; the value the repository returns for the stored
  // attempt is dropped.
  auto stored = repo_->Record(ctx, pharmacy, a, at);
  return stored ? Error{} : stored.error();
}

Result<printing::LogPage> printLog::List(const Context& ctx, const tenant::ID& pharmacy,
                                         const printing::LogQuery& query) {
  repository::printing::Query q;
  q.Limit = static_cast<int>(query.Limit);
  q.After = query.After;
  q.OnlyFailed = query.OnlyFailed;
  auto page = repo_->List(ctx, pharmacy, q);
  if (!page) return Fail(page.error());
  // The query is not passed on, so the counts ignore its filter: a list of failures still comes
  // with the number of successes. If the summary fails, the page already read is given up too.
  auto summary = repo_->Summary(ctx, pharmacy);
  if (!summary) return Fail(summary.error());
  printing::LogPage out;
  for (const auto& e : page->Entries) out.Records.push_back(recordOf(e));
  out.NextCursor = page->NextCursor;
  out.Summary = printing::LogSummary{summary->Total, summary->OK, summary->Failed};
  return out;
}

Result<printing::Record> printLog::Get(const Context& ctx, const tenant::ID& pharmacy, const std::string& id) {
  auto e = repo_->Get(ctx, pharmacy, id);
  if (!e) return Fail(e.error());
  return recordOf(*e);
}

Result<printing::LabelBasis> printLog::OriginalLabelBasis(const Context& ctx, const tenant::ID& pharmacy,
                                                          const std::string& order) {
  auto basis = repo_->OriginalLabelBasis(ctx, pharmacy, order);
  if (!basis) return Fail(basis.error());
  return printing::LabelBasis{basis->first, basis->second};
}

Result<stations::PrintProfile> printProfiles::PrintProfile(const Context& ctx, const tenant::ID& pharmacy,
                                                           const stations::StationID& station) {
  return profiles_->Profile(ctx, pharmacy, station);
}

Result<printing::BatchOrder> batchOrders::BatchOrder(const Context& ctx, const tenant::ID& pharmacy,
                                                     const std::string& order) {
  auto number = orders::ParseOrderNumber(order);
  // Text that does not parse gets the same answer as an order nobody has, and the reader is not
  // asked.
  if (!number) return Fail(printing::ErrUnknownOrder);
  auto found = src_->Order(ctx, pharmacy, *number);
  if (!found) {
    // The check sees through wrapped errors. Other failures keep their identity, so an unreachable
    // shop is not mistaken for a missing order.
    if (errors::Is(found.error(), orders::kErrNotFound)) return Fail(printing::ErrUnknownOrder);
    return Fail(found.error());
  }
  // An answer for 1002 to a question about 1001 is refused, which keeps another order's channel
  // out of the batch.
  if (found->Number != *number) return Fail(orders::OrderError(orders::kCodeSourceMismatch).ToError());
  printing::BatchOrder b;
  b.Number = found->Number.String();
  // Being found is enough here; the order's status is not consulted.
  b.Ready = true;
  b.Channel = found->Channel == orders::Channel::kPickup     ? stations::Channel::kPickup
              : found->Channel == orders::Channel::kShipping ? stations::Channel::kShipping
                                                             : stations::Channel::kUnknown;
  return b;
}

}  // namespace veltrano::app
