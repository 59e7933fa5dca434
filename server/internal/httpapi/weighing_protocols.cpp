/*
 * Answers the HTTP requests about weighing protocols: the list, one order's revisions, the check
 * of the protocol chain, and releases made singly, collectively or by a qualified signature in two
 * steps. weighingProtocolRoute turns a route pattern into a handler, and a handler settles the
 * pharmacy first, then reads its input, calls the service and shapes the result with the weighing
 * area's view functions. Helpers that are given the response writer answer a failure themselves,
 * so after a refused outcome the handler has to return without writing again. The two signature
 * steps share one route record, whose callbacks supply the signer, the rehearsal check and the
 * records to sign.
 */
#include "server/internal/httpapi/weighing_protocols.h"

#include <algorithm>
#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/httpapi/listcolumns.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

void weighingProtocolSummaryView::JsonFields(json::Fields<weighingProtocolSummaryView>& f) {
  f.Field("all", &weighingProtocolSummaryView::all);
  f.Field("pending", &weighingProtocolSummaryView::pending);
  f.Field("released", &weighingProtocolSummaryView::released);
}

void weighingProtocolListView::JsonFields(json::Fields<weighingProtocolListView>& f) {
  f.Field("protocols", &weighingProtocolListView::protocols);
  f.Field("count", &weighingProtocolListView::count);
  f.Field("summary", &weighingProtocolListView::summary);
  // weighingProtocolListOf fills page and size just when a window was asked for, so an unpaged
  // list shows neither.
  f.Field("page", &weighingProtocolListView::page, json::kOmitEmpty);
  f.Field("size", &weighingProtocolListView::size, json::kOmitEmpty);
}

void weighingProtocolHistoryView::JsonFields(json::Fields<weighingProtocolHistoryView>& f) {
  f.Field("orderNumber", &weighingProtocolHistoryView::orderNumber);
  f.Field("revisions", &weighingProtocolHistoryView::revisions);
  f.Field("count", &weighingProtocolHistoryView::count);
}

void weighingChainView::JsonFields(json::Fields<weighingChainView>& f) {
  f.Field("valid", &weighingChainView::valid);
  f.Field("count", &weighingChainView::count);
  // Without kOmitEmpty the member is present even when the handler found no break and left it
  // unset.
  f.Field("brokenAt", &weighingChainView::brokenAt);
  f.Field("head", &weighingChainView::head);
}

void weighingReleaseRequest::JsonFields(json::Fields<weighingReleaseRequest>& f) {
  f.Field("signedBy", &weighingReleaseRequest::signedBy);
  f.Field("stationToken", &weighingReleaseRequest::stationToken);
}

void collectiveProtocolRequest::JsonFields(json::Fields<collectiveProtocolRequest>& f) {
  f.Field("orderNumbers", &collectiveProtocolRequest::orderNumbers);
  f.Field("password", &collectiveProtocolRequest::password);
  f.Field("method", &collectiveProtocolRequest::method);
  f.Field("signatureImage", &collectiveProtocolRequest::signatureImage);
}

void collectiveProtocolOutcomeView::JsonFields(json::Fields<collectiveProtocolOutcomeView>& f) {
  f.Field("orderNumber", &collectiveProtocolOutcomeView::orderNumber);
  f.Field("ok", &collectiveProtocolOutcomeView::ok);
  // An entry without an error shows just its order number and ok.
  f.Field("error", &collectiveProtocolOutcomeView::error, json::kOmitEmpty);
}

void collectiveProtocolView::JsonFields(json::Fields<collectiveProtocolView>& f) {
  f.Field("ok", &collectiveProtocolView::ok);
  f.Field("partial", &collectiveProtocolView::partial);
  f.Field("method", &collectiveProtocolView::method);
  f.Field("signedCount", &collectiveProtocolView::signedCount);
  f.Field("failedCount", &collectiveProtocolView::failedCount);
  f.Field("outcomes", &collectiveProtocolView::outcomes);
}

namespace {

// Applies when the query has no limit and no paging; paging alone lifts it to no limit.
constexpr int kDefaultProtocolLimit = 100;
constexpr std::int64_t kMaxProtocolLimit = 500;

// "limit": the first value, trimmed; "all" lists everything.
Result<int> readProtocolLimit(const net::Values& query) {
  // Only a missing parameter takes the default. One that is present must be "all" or a number from
  // 1 to 500, so "limit=0" is refused and does not mean everything.
  if (!query.Has("limit")) return kDefaultProtocolLimit;
  const std::string value = query.Get("limit");
  const std::string_view trimmed = text::TrimSpace(value);
  // Zero stands for no limit from here on: weighingProtocolListOf cuts rows only for a limit above
  // zero.
  if (trimmed == "all") return 0;
  auto n = strconv::ParseInt(trimmed, 10, 64);
  // The range is checked on the 64-bit number, so the cast to int below cannot lose anything.
  if (!n.has_value() || *n < 1 || *n > kMaxProtocolLimit) return Fail(apperr::InvalidParameter("limit"));
  return static_cast<int>(*n);
}

// An older revision that was never released is not pending, because a newer one has taken its
// place. It counts in neither pending nor released.
bool pending(const weighing::Summary& row) { return row.IsLatest && !row.Released(); }

bool keptBy(std::string_view filter, const weighing::Summary& row) {
  if (filter == "pending") return pending(row);
  if (filter == "released") return row.Released();
  // An empty filter, or one that is neither word, keeps every row.
  return true;
}

// The rows sorted stably by the column, those it puts last kept at the end in service order. Text columns
// compare folded texts made once per row rather than at every comparison.
void sortProtocols(std::vector<weighing::Summary>& rows, const paging::Sorting& sorting) {
  const auto& columns = protocolColumns();
  auto col = std::ranges::find_if(columns, [&](const auto& c) { return c.Key == sorting.Key; });
  // An unknown key, or a column without a comparison, leaves the rows in the order the service
  // gave.
  if (col == columns.end() || !col->Less) return;
  std::vector<std::size_t> order;
  std::vector<std::size_t> last;
  order.reserve(rows.size());
  // Rows the column puts last are set aside before the sort, so the direction does not affect
  // them. With rows 0 to 3, row 1 set aside and 2, 0, 3 as the ascending order, the result is 2,
  // 0, 3, 1; descending it is 3, 0, 2, 1.
  for (std::size_t i = 0; i < rows.size(); ++i) (col->Last && col->Last(rows[i]) ? last : order).push_back(i);
  const bool desc = sorting.Descending;
  if (sorting.Key == "customer" || sorting.Key == "boveda") {
    const bool customer = sorting.Key == "customer";
    // Indexed by row number, not by position in order, hence one slot for each row. The slots of
    // rows set aside stay empty and are never compared.
    std::vector<std::string> folded(rows.size());
    for (std::size_t i : order) folded[i] = paging::Fold(customer ? rows[i].Customer : rows[i].Boveda);
    // Descending swaps the operands and does not reverse the result, so rows with equal texts keep
    // their service order in both directions. The comparison has to stay strict for the same
    // reason.
    std::ranges::stable_sort(
        order, [&](std::size_t a, std::size_t b) { return desc ? folded[b] < folded[a] : folded[a] < folded[b]; });
  } else {
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
      return desc ? col->Less(rows[b], rows[a]) : col->Less(rows[a], rows[b]);
    });
  }
  order.insert(order.end(), last.begin(), last.end());
  std::vector<weighing::Summary> sorted;
  sorted.reserve(rows.size());
  // Each index sits in exactly one of the two lists, so each row is moved once and none is lost.
  // After this loop the old rows hold moved-from values and must be replaced before use.
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// On a malformed number the error answer is already written; the returned error only tells the
// caller to stop.
Result<weighing::OrderNumber> pathOrder(http::ResponseWriter& w, const http::Request& r) {
  auto order = weighing::ParseOrderNumber(r.PathValue("orderNumber"));
  if (!order.has_value()) response::Error(w, weighingFault(order.error()));
  return order;
}

}  // namespace

// Reads limit, sorting, release filter and window in that order and stops at the first fault, so a
// query with several bad parameters reports one of them.
Result<weighingProtocolQuery> readWeighingProtocolQuery(const net::Values& query) {
  weighingProtocolQuery q;
  auto limit = readProtocolLimit(query);
  if (!limit.has_value()) return Fail(limit.error());
  q.limit = *limit;
  auto sorting = paging::ReadSorting(query, protocolColumns());
  if (!sorting.has_value()) return Fail(sorting.error());
  q.sorting = std::move(*sorting);
  auto release = protocolReleaseFilter(query);
  if (!release.has_value()) return Fail(release.error());
  q.release = std::move(*release);
  // An explicit limit stays in force beside paging: with "limit=50" the pages together cover at
  // most 50 rows.
  auto window = paging::ReadWindow(query, kProtocolPaging.DefaultSize, kProtocolPaging.Ceiling);
  if (!window.has_value()) return Fail(window.error());
  q.window = *window;
  // Paging without an explicit limit pages through everything.
  if (q.window && !query.Has("limit")) q.limit = 0;
  // Just the exact word "order" groups; other values are not refused but read as ungrouped.
  q.grouped = query.Get("group") == "order";
  q.search = query.Get("query");
  return q;
}

// Works in a fixed order: sort, cut, count, filter, page. The summary is taken after the cut but
// before the filter and the window, so its figures stay the same when a client switches filter or
// page. For three rows, one latest and unreleased, one latest and released, one older and
// unreleased, it gives all 3, pending 1, released 1.
weighingProtocolListView weighingProtocolListOf(std::vector<weighing::Summary> rows, const weighingProtocolQuery& q) {
  if (!q.sorting.Key.empty()) sortProtocols(rows, q.sorting);
  // Ungrouped rows were cut by the service before sorting; grouped ones are cut after it.
  if (q.grouped && q.limit > 0 && static_cast<std::size_t>(q.limit) < rows.size()) rows.resize(q.limit);
  weighingProtocolListView view;
  // Points into rows, which therefore must not be resized or reordered from here until the views
  // are built.
  std::vector<const weighing::Summary*> kept;
  kept.reserve(rows.size());
  for (const auto& row : rows) {
    ++view.summary.all;
    if (pending(row)) ++view.summary.pending;
    if (row.Released()) ++view.summary.released;
    if (keptBy(q.release, row)) kept.push_back(&row);
  }
  // The number of rows that pass the filter, not the length of the page: 45 kept rows shown 20 at
  // a time still give a count of 45.
  view.count = static_cast<std::int64_t>(kept.size());
  std::size_t from = 0;
  std::size_t to = kept.size();
  if (q.window) {
    // Narrows the half-open range from..to to the requested page; without a window it spans the
    // whole kept list.
    std::tie(from, to) = paging::detail::Bounds(kept.size(), q.window->Page, q.window->Size);
    view.page = q.window->Page;
    view.size = q.window->Size;
  }
  view.protocols.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) view.protocols.push_back(weighingProtocolRowOf(*kept[i]));
  return view;
}

void handleProtocols(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [pharmacy, ok] = deps.begin(w, r);
  if (!ok) return;
  auto q = readWeighingProtocolQuery(r.URL.Query());
  // The query errors are API errors already and go out as they are, while errors of the service
  // pass through weighingFault first.
  if (!q.has_value()) return response::Error(w, q.error());
  const Context& ctx = r.Context();
  // ProtocolOrders takes no limit, so the cut for grouped rows is left to weighingProtocolListOf.
  // Protocols is given the limit and cuts by itself.
  auto rows = q->grouped ? deps.Service->ProtocolOrders(ctx, pharmacy, q->search)
                         : deps.Service->Protocols(ctx, pharmacy, q->limit, q->search);
  if (!rows.has_value()) return response::Error(w, weighingFault(rows.error()));
  response::JSON(w, 200, weighingProtocolListOf(std::move(*rows), *q));
}

void handleProtocolHistory(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [pharmacy, ok] = deps.begin(w, r);
  if (!ok) return;
  auto order = pathOrder(w, r);
  if (!order.has_value()) return;
  auto revisions = deps.Service->History(r.Context(), pharmacy, *order);
  if (!revisions.has_value()) return response::Error(w, weighingFault(revisions.error()));
  // The service reports no revisions as an empty list, not as an error, so the not-found answer is
  // made here.
  if (revisions->empty()) {
    weighing::Error missing("weighing.protocol_not_found");
    // Naming the order lets the client receive it as the "orderNumber" parameter of the error.
    missing.Order = order->String();
    return response::Error(w, weighingFault(missing));
  }
  weighingProtocolHistoryView view;
  view.orderNumber = order->String();
  view.revisions.reserve(revisions->size());
  for (const auto& record : *revisions) view.revisions.push_back(weighingRecordViewOf(record));
  view.count = static_cast<std::int64_t>(view.revisions.size());
  response::JSON(w, 200, view);
}

void handleProtocolChain(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  // Asked before the availability check, so a caller without the capability gets the refusal
  // whether or not a chain is set up.
  if (!requireCapability(w, r, authz::Capability::ManagePharmacy, pharmacy)) return;
  if (!deps.Chain) return refuseUnavailable(w);
  auto state = deps.Chain->VerifyProtocolChain(r.Context(), pharmacy);
  if (!state.has_value()) return response::Error(w, weighingFault(state.error()));
  weighingChainView view;
  view.valid = state->Valid();
  view.count = state->Entries;
  // Zero means that no break was found; brokenAt then stays unset so that a client does not take 0
  // for a position.
  if (state->BrokenAt != 0) view.brokenAt = state->BrokenAt;
  view.head = state->Head;
  response::JSON(w, 200, view);
}

void handleProtocolRelease(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [pharmacy, ok] = deps.begin(w, r);
  if (!ok) return;
  auto order = pathOrder(w, r);
  if (!order.has_value()) return;
  weighingReleaseRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // Stands before the token is resolved and the service called, so a refused rehearsal releases
  // nothing. A true result means the refusal has been written.
  if (deps.rehearsalRefused(w, r, pharmacy, order->String())) return;
  // A token of nothing but blanks gets the invalid-token refusal here and never reaches the
  // operator lookup.
  if (text::TrimSpace(body.stationToken).empty())
    return response::Error(w, apperr::Forbidden("authz.station_token_invalid"));
  const Context& ctx = r.Context();
  auto op = deps.operatorOf(ctx, pharmacy, "", body.stationToken);
  if (!op.has_value()) return response::Error(w, weighingFault(op.error()));
  weighing::ReleaseRequest request;
  request.Order = *order;
  // The signer is the operator the station token resolves to; the signedBy text of the body has no
  // say in it.
  request.SignedBy = op->String();
  auto released = deps.Service->Release(ctx, pharmacy, request);
  if (!released.has_value()) return response::Error(w, weighingFault(released.error()));
  // The first argument marks a rehearsal. It can be false here because rehearsals were turned away
  // above.
  response::JSON(w, 201, weighingRecordAnswerOf(false, *released));
}

namespace {

// The checked collective body: the proof and the normalised order numbers, or the field errors.
struct collectiveProtocolRelease {
  releaseProof proof;
  std::vector<std::string> orders;
};

// Both checks write into one ValidationError and neither stops the other, so a client with a bad
// proof and bad order numbers learns of both in one answer. The result is usable only when that
// collection is empty.
Result<collectiveProtocolRelease> readCollectiveProtocolRelease(const collectiveProtocolRequest& body) {
  apperr::ValidationError validation;
  collectiveProtocolRelease out;
  out.proof = readReleaseProof(body.method, body.password, body.signatureImage, false, validation);
  auto orders = approvals::NormaliseIdentifiers(body.orderNumbers, "orderNumbers");
  if (orders.has_value()) {
    out.orders = std::move(*orders);
  } else {
    addApprovalFault(validation, "orderNumbers", orders.error());
  }
  if (Error err = validation.Err()) return Fail(err);
  return out;
}

// Any method other than the drawn one is reported as "internal".
std::string methodWord(std::uint8_t method) { return method == approvals::kMethodDrawn ? "drawn" : "internal"; }

// One entry of a collective release, signed in the approver's name.
Result<approvals::Approval> releaseOneProtocol(const WeighingDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                               const std::string& entry, const ReleaseApprover& approver,
                                               const releaseProof& proof) {
  // The entries are still plain text here. One that is no order number returns its error as the
  // failure of this entry.
  auto order = weighing::ParseOrderNumber(entry);
  if (!order.has_value()) return Fail(order.error());
  weighing::ReleaseRequest request;
  request.Order = *order;
  request.SignedBy = approver.Name;
  // Account and drawing go along only for the drawn method with a drawing present; otherwise the
  // release carries just the approver's name. Both are copied into shared objects of their own, so
  // the request does not depend on the caller's proof.
  if (proof.Method == approvals::kMethodDrawn && proof.Drawing) {
    request.Account = std::make_shared<const batchproduction::Account>(approver.Account);
    request.Drawing = std::make_shared<const signatures::Drawing>(*proof.Drawing);
  }
  auto released = deps.Service->Release(ctx, pharmacy, request);
  if (!released.has_value()) return Fail(released.error());
  // The batch run expects an approval for each success; the released record itself is not passed
  // on, so an empty one does.
  return approvals::Approval{};
}

}  // namespace

void handleCollectiveProtocolRelease(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r) {
  auto [pharmacy, ok] = deps.begin(w, r);
  if (!ok) return;
  const auto session = SessionFrom(r.Context());
  if (!session) return response::Error(w, apperr::Unauthenticated("auth.required"));
  const releaseAuthority authority = releaseAuthorityOf(deps);
  // Settled before the body is read, so no password is examined when the release could not be
  // carried out anyway.
  if (!deps.Queue || !deps.Service->CanRelease() || !authority.available()) return refuseUnavailable(w);
  collectiveProtocolRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  auto checked = readCollectiveProtocolRelease(body);
  if (!checked.has_value()) return response::Error(w, checked.error());
  // Before the password: a rehearsal spends no attempt of the throttle.
  if (deps.rehearsalRefused(w, r, pharmacy, "")) return;
  // The approver is confirmed once for the whole batch, and the same approver and proof then serve
  // each entry.
  auto [approver, confirmed] = authority.authenticate(w, r, *session, checked->proof);
  if (!confirmed) return;
  const Context& ctx = r.Context();
  // Declared outside the queued work because Do returns only an Error. The work fills it by
  // reference, so it has to have finished when Do returns.
  approvals::BatchResult result;
  Error queued = deps.Queue->Do(ctx, pharmacy, [&]() -> Error {
    result = approvals::Run(ctx, checked->orders, [&](const Context& c, const std::string& entry) {
      return releaseOneProtocol(deps, c, pharmacy, entry, approver, checked->proof);
    });
    return Error();
  });
  // Failures of single entries are kept in the result and the queued function returns an empty
  // error, so an error here comes from the queue itself.
  if (queued) return response::Error(w, apperr::Internal(queued));
  collectiveProtocolView view;
  view.ok = result.OK();
  view.partial = result.Partial();
  view.method = methodWord(checked->proof.Method);
  view.signedCount = result.SignedCount;
  view.failedCount = result.FailedCount;
  view.outcomes.reserve(result.Outcomes.size());
  for (const auto& o : result.Outcomes) {
    // Entry failures are reported inside the answer, which keeps status 200: with one of three
    // orders failing, the client learns it from ok, partial and this list, not from the status.
    view.outcomes.push_back(
        {o.Identifier, o.OK, collectiveEntryFailure(w, r, weighingFault, o.Identifier, o.OK, o.Err)});
  }
  response::JSON(w, 200, view);
}

// ---- Qualified signature ----

namespace {

// The weighing service's clock, so that signatures and weighings share one time.
class serviceClock final : public time::Clock {
 public:
  explicit serviceClock(std::shared_ptr<const weighing::Service> service) : service_(std::move(service)) {}
  time::Time Now() const override { return service_->Now(); }

 private:
  // Shared ownership keeps the service alive for as long as a flow holds the clock.
  std::shared_ptr<const weighing::Service> service_;
};

// Prepare and finish are separate requests, each with a new flow and new records. What they have
// in common is the ticket store in deps, so nothing kept in the flow object itself carries over
// from one step to the other.
Result<std::shared_ptr<const qes::Flow>> qesProtocolFlow(const std::shared_ptr<const WeighingDeps>& deps,
                                                         std::shared_ptr<protocolQESRecords> records) {
  std::shared_ptr<time::Clock> clock;
  if (deps->Service) clock = std::make_shared<serviceClock>(deps->Service);
  return qes::NewFlow("protokoll", deps->Tickets, std::move(records), {qes::WithFlowClock(std::move(clock))});
}

// The route record of both steps, or nothing when the request has been answered.
std::optional<qesRoute> qesProtocolRoute(const std::shared_ptr<const WeighingDeps>& deps, http::ResponseWriter& w,
                                         const http::Request& r) {
  auto [pharmacy, ok] = deps->begin(w, r);
  if (!ok) return std::nullopt;
  // Both steps need the identification and the ticket store, so either one missing makes the route
  // unavailable before the order number is read.
  if (!deps->Identify || !deps->Tickets) {
    refuseUnavailable(w);
    return std::nullopt;
  }
  auto order = pathOrder(w, r);
  if (!order.has_value()) return std::nullopt;
  qesRoute route;
  route.subject = order->String();
  route.codes = protocolQESCodes();
  // The codes are copied into the closure. The route is returned by value, so a reference to the
  // local one would dangle.
  route.fault = [codes = route.codes](const veltrano::Error& err) { return codes.fault(weighingFault, err); };
  route.handshake = deps->Tickets;
  // The callbacks hold deps as a shared pointer and the order number as a copy, since they are
  // called after this function has returned.
  route.rehearsal = [deps, pharmacy, number = route.subject](http::ResponseWriter& w, const http::Request& r) {
    return deps->rehearsalRefused(w, r, pharmacy, number);
  };
  route.signer = [deps](http::ResponseWriter& w, const http::Request& r) -> std::pair<ReleaseApprover, bool> {
    const auto session = SessionFrom(r.Context());
    if (!session) {
      response::Error(w, apperr::Unauthenticated("auth.required"));
      // False tells the caller that the answer is written; the empty approver beside it must not
      // be used.
      return {{}, false};
    }
    return qesSigner(w, r, deps->Identify.get(), *session);
  };
  route.open = [deps, pharmacy](const ReleaseApprover&) -> Result<qesOpened> {
    // The flow and the opened route share this one object: Commit stores the released record in
    // it, and answerReleased later reads it from there. Separate objects would leave the answer
    // without a record.
    auto records = std::make_shared<protocolQESRecords>(deps, pharmacy);
    auto flow = qesProtocolFlow(deps, records);
    if (!flow.has_value()) return Fail(flow.error());
    return qesOpened{std::move(*flow), std::move(records)};
  };
  return route;
}

}  // namespace

// The text to sign depends on the order, the signer's name and the signing time, so the same three
// values are needed to build it again in Commit.
Result<std::string> protocolQESRecords::Payload(const Context& ctx, std::string_view id, const qes::Signature& sig) {
  auto order = weighing::ParseOrderNumber(id);
  if (!order.has_value()) return Fail(order.error());
  return deps_->Service->QESPayload(ctx, pharmacy_, *order, sig.SignedBy, sig.SignedAt);
}

veltrano::Error protocolQESRecords::Commit(const Context& ctx, std::string_view id, const qes::Signature& sig) {
  auto order = weighing::ParseOrderNumber(id);
  if (!order.has_value()) return order.error();
  // Built afresh from the signature's own name and time, as Payload keeps nothing. Other values
  // here would attach a payload that differs from the one that was signed.
  auto payload = deps_->Service->QESPayload(ctx, pharmacy_, *order, sig.SignedBy, sig.SignedAt);
  if (!payload.has_value()) return payload.error();
  weighing::AttachQESRequest request;
  request.Order = *order;
  request.SignedBy = sig.SignedBy;
  request.SignedAt = sig.SignedAt;
  request.Payload = std::move(*payload);
  request.Signature.Value = sig.Value;
  request.Signature.Algorithm = sig.Algorithm;
  request.Signature.Container = signatures::Container::kRawPKCS11;
  // The certificate is optional. The clone gives the request its own copy, independent of the
  // signature passed in.
  if (sig.Certificate)
    request.Signature.Certificate = std::make_shared<const signatures::Certificate>(sig.Certificate->Clone());
  auto released = deps_->Service->AttachQES(ctx, pharmacy_, request);
  if (!released.has_value()) return released.error();
  // Set only after the service has attached the signature; the failure paths above return first
  // and leave it as it was.
  released_ = std::move(*released);
  return {};
}

void protocolQESRecords::answerReleased(http::ResponseWriter& w) {
  // Guards against an answer without a successful Commit, which would otherwise read an empty
  // record.
  if (!released_) return response::Error(w, apperr::Internal(errors::New("httpapi: no protocol was released")));
  response::JSON(w, 201, weighingRecordAnswerOf(false, *released_));
}

void handleProtocolQESPrepare(const std::shared_ptr<const WeighingDeps>& deps, http::ResponseWriter& w,
                              http::Request& r) {
  // An empty route means the request has been answered already, so nothing more is written.
  if (auto route = qesProtocolRoute(deps, w, r)) serveQESPrepare(w, r, *route);
}

void handleProtocolQESFinish(const std::shared_ptr<const WeighingDeps>& deps, http::ResponseWriter& w,
                             http::Request& r) {
  if (auto route = qesProtocolRoute(deps, w, r)) serveQESFinish(w, r, *route);
}

// ---- Mounting ----

namespace {
// These texts serve both as the published patterns and as the lookup keys of
// weighingProtocolRoute, which compares them whole. The name in braces must stay the one pathOrder
// asks for.
constexpr std::string_view kProtocols = "GET /api/v1/protocols";
constexpr std::string_view kHistory = "GET /api/v1/protocols/{orderNumber}";
constexpr std::string_view kChain = "GET /api/v1/protocol-chain";
constexpr std::string_view kRelease = "POST /api/v1/protocols/{orderNumber}/release";
constexpr std::string_view kQESPrepare = "POST /api/v1/protocols/{orderNumber}/qes/prepare";
constexpr std::string_view kQESFinish = "POST /api/v1/protocols/{orderNumber}/qes/finish";
constexpr std::string_view kReleases = "POST /api/v1/protocols/releases";
}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. A
// new route belongs both here and in weighingProtocolRoute, which otherwise finds no handler for
// it.
const std::vector<std::string_view>& weighingProtocolPatterns() {
  static const std::vector<std::string_view> patterns = {kProtocols,  kHistory,   kChain,   kRelease,
                                                         kQESPrepare, kQESFinish, kReleases};
  return patterns;
}

// Returns an empty handler for a pattern that is not of this area, so the caller has to test the
// result before using it.
http::HandlerFn weighingProtocolRoute(std::string_view pattern, const std::shared_ptr<const WeighingDeps>& deps) {
  using Fn = void (*)(const WeighingDeps&, http::ResponseWriter&, http::Request&);
  const std::pair<std::string_view, Fn> plain[] = {{kProtocols, handleProtocols},
                                                   {kHistory, handleProtocolHistory},
                                                   {kChain, handleProtocolChain},
                                                   {kRelease, handleProtocolRelease},
                                                   {kReleases, handleCollectiveProtocolRelease}};
  for (const auto& [p, fn] : plain) {
    // Copies the shared pointer and the function pointer into the closure, because the table is
    // local and the handler's reference to deps must stay valid during later requests.
    if (p == pattern) return [deps, fn](http::ResponseWriter& w, http::Request& r) { fn(*deps, w, r); };
  }
  // The signature handlers take the shared pointer itself, since the callbacks of their route hold
  // on to deps; they therefore do not fit the table above.
  if (pattern == kQESPrepare)
    return [deps](http::ResponseWriter& w, http::Request& r) { handleProtocolQESPrepare(deps, w, r); };
  if (pattern == kQESFinish)
    return [deps](http::ResponseWriter& w, http::Request& r) { handleProtocolQESFinish(deps, w, r); };
  return nullptr;
}

}  // namespace veltrano::httpapi
