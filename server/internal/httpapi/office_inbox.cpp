/*
 * Answers the pharmacy's office list, either as stored or after a refresh. Both handlers settle
 * the tenant, check that the needed services exist and read the whole query before an order is
 * loaded; the refresh then invalidates the stored list and continues on the same path.
 * writeOfficeInbox loads the unfiltered rows, has them judged, takes progress away from rows held
 * by a pending write, filters, builds the wire rows and cuts the page last. That order fixes the
 * numbers: the summary covers the whole judged inbox, the count covers the filtered rows, and the
 * lists cover only the page.
 */
#include "server/internal/httpapi/office_inbox.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

// The order of the Field calls is the member order on the wire. The two flags are written even
// when false, so an order without an approval gives {"required":false,"approved":false}; the other
// members drop out when empty.
void intakeApprovalView::JsonFields(json::Fields<intakeApprovalView>& f) {
  f.Field("method", &intakeApprovalView::method, json::kOmitEmpty);
  f.Field("required", &intakeApprovalView::required);
  f.Field("approved", &intakeApprovalView::approved);
  f.Field("signedBy", &intakeApprovalView::signedBy, json::kOmitEmpty);
  f.Field("signedAt", &intakeApprovalView::signedAt, json::kOmitEmpty);
}

// Members without kOmitEmpty are written even when false or empty, so a row with no payment status
// still carries "paymentStatus":"". An unknown value or age is left out of the row instead.
void officeOrderRow::JsonFields(json::Fields<officeOrderRow>& f) {
  f.Field("fulfillmentRoom", &officeOrderRow::fulfillmentRoom, json::kOmitEmpty);
  f.Field("canProgressWithoutIntakeApproval", &officeOrderRow::canProgressWithoutIntakeApproval);
  f.Field("canProgress", &officeOrderRow::canProgress);
  f.Field("orderNumber", &officeOrderRow::orderNumber);
  f.Field("intakeApproval", &officeOrderRow::intakeApproval);
  f.Field("shopId", &officeOrderRow::shopId, json::kOmitEmpty);
  f.Field("createdAt", &officeOrderRow::createdAt, json::kOmitEmpty);
  f.Field("name", &officeOrderRow::name, json::kOmitEmpty);
  f.Field("value", &officeOrderRow::value, json::kOmitEmpty);
  f.Field("delivery", &officeOrderRow::delivery);
  f.Field("deliveryValue", &officeOrderRow::deliveryValue, json::kOmitEmpty);
  f.Field("deliveryLabel", &officeOrderRow::deliveryLabel, json::kOmitEmpty);
  f.Field("paymentAttribute", &officeOrderRow::paymentAttribute, json::kOmitEmpty);
  f.Field("ageDays", &officeOrderRow::ageDays, json::kOmitEmpty);
  f.Field("reservationStatus", &officeOrderRow::reservationStatus);
  f.Field("statusPending", &officeOrderRow::statusPending, json::kOmitEmpty);
  f.Field("pendingWrite", &officeOrderRow::pendingWrite, json::kOmitEmpty);
  f.Field("paymentStatus", &officeOrderRow::paymentStatus);
  f.Field("prescriptionStatus", &officeOrderRow::prescriptionStatus);
  f.Field("channel", &officeOrderRow::channel);
  f.Field("hasCustomerMessage", &officeOrderRow::hasCustomerMessage);
  f.Field("hasInternalNote", &officeOrderRow::hasInternalNote);
  f.Field("shipments", &officeOrderRow::shipments, json::kOmitEmpty);
}

void officeFulfillmentView::JsonFields(json::Fields<officeFulfillmentView>& f) {
  f.Field("pickup", &officeFulfillmentView::pickup);
  f.Field("shipping", &officeFulfillmentView::shipping);
}

// The number lists, the options and the orders have no omit rule, so an empty inbox still answers
// [] for them. page and size start at 0 and are left out unless the window sets them.
void officeInboxAnswer::JsonFields(json::Fields<officeInboxAnswer>& f) {
  f.Field("fulfillment", &officeInboxAnswer::fulfillment, json::kOmitEmpty);
  f.Field("pickupReady", &officeInboxAnswer::pickupReady);
  f.Field("deliveryOptions", &officeInboxAnswer::deliveryOptions);
  f.Field("statusTargets", &officeInboxAnswer::statusTargets, json::kOmitEmpty);
  f.Field("intakeApproval", &officeInboxAnswer::intakeApproval);
  f.Field("orders", &officeInboxAnswer::orders);
  f.Field("ready", &officeInboxAnswer::ready);
  f.Field("stale", &officeInboxAnswer::stale);
  f.Field("count", &officeInboxAnswer::count);
  f.Field("summary", &officeInboxAnswer::summary);
  f.Field("page", &officeInboxAnswer::page, json::kOmitEmpty);
  f.Field("size", &officeInboxAnswer::size, json::kOmitEmpty);
}

namespace {

// Inclusive upper bound of both maxAgeDays and minAgeDays: 36500 passes, 36501 is refused.
inline constexpr std::int64_t kMaxAgeDays = 36500;

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& words) {
  // The comparison is exact, case included: "Pickup" does not match "pickup".
  return std::ranges::find(words, value) != words.end();
}

// A flag parameter: absent, empty or "1"; any other value is refused as "status".
bool flagOf(http::ResponseWriter& w, const http::Request& r, std::string_view name, bool& out) {
  const std::string v = orderQueryValue(r, name);
  if (!v.empty() && v != "1") {
    refuseOrderParameter(w, "status");
    return false;
  }
  out = v == "1";
  return true;
}

// A word from the list, "" for none; "any" clears it where allowed. Refused naming refusal.
template <std::size_t N>
bool wordOf(http::ResponseWriter& w, const http::Request& r, std::string_view name,
            const std::array<std::string_view, N>& words, bool any_clears, std::string_view refusal, std::string& out) {
  std::string v = orderQueryValue(r, name);
  if (v.empty() || (any_clears && v == "any")) {
    out.clear();
    return true;
  }
  if (!oneOf(v, words)) {
    refuseOrderParameter(w, refusal);
    return false;
  }
  out = std::move(v);
  return true;
}

constexpr std::array<std::string_view, 2> kFulfillments{"pickup", "shipping"};
// approval is read without any_clears, so "any" must stand in this list to be accepted. It then
// stays in the query as a word, and keeps has no branch for it, so it filters nothing.
constexpr std::array<std::string_view, 4> kApprovals{"any", "waiting", "approved", "required"};
constexpr std::array<std::string_view, 5> kPayments{"paid", "unpaid", "initiated", "cancelled", "unknown"};
constexpr std::array<std::string_view, 3> kPrescriptions{"received", "open", "unknown"};
constexpr std::array<std::string_view, 5> kDeliveries{"pickup", "express", "machine", "unknown", "standard"};

// Prefers the row's own trimmed text and falls back to the channel only when that is blank: "
// machine " gives "machine", while an empty text on a shipping row gives "standard". The fallback
// words are all in kDeliveries.
std::string deliveryTextOf(const orders::OfficeRow& row) {
  std::string_view d = text::TrimSpace(row.Delivery);
  if (!d.empty()) return std::string(d);
  switch (row.Channel) {
    case orders::Channel::kPickup: return "pickup";
    case orders::Channel::kShipping: return "standard";
    default: return "unknown";
  }
}

}  // namespace

void refuseOrderParameter(http::ResponseWriter& w, std::string_view name) {
  response::Error(w, apperr::InvalidParameter(name));
}

bool validDeliveryFilter(std::string_view text) {
  if (text.empty()) return true;
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
  if (text.size() > 128 || text::TrimSpace(text).empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make each byte from 0x80 up negative, and the test for
    // values below 0x20 would refuse any text with an umlaut.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // The bytes 61 C2 85 62 are refused at the second byte, because C2 is followed by 85. The
      // bound check above keeps a trailing C2 from reading past the end.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The number of days after which an order counts as stale, from 0 to kMaxAgeDays. A value that is
// no number and a number out of range are refused with different codes; the second also tells the
// caller the bounds.
std::pair<std::int64_t, bool> officeStaleWindow(http::ResponseWriter& w, const http::Request& r) {
  auto [days, ok] = orderQueryInt(w, r, "maxAgeDays", 14);
  if (!ok) return {0, false};
  if (days < 0 || days > kMaxAgeDays) {
    response::Error(w,
                    apperr::New("validation.out_of_range")
                        .WithParams(apperr::MustParams({{"min", 0}, {"max", kMaxAgeDays}, {"field", "maxAgeDays"}})));
    return {0, false};
  }
  return {days, true};
}

// Reads the parameters in a fixed order and stops at the first bad one, so moving a check changes
// which refusal a query with two mistakes gets. With status=complete and delivery=x the answer
// names "channel", since delivery is read before status.
std::pair<orders::OfficeFilter, bool> officeFilterOf(http::ResponseWriter& w, const http::Request& r) {
  orders::OfficeFilter f;
  // flag and word only receive values that are checked here and then dropped; readOfficeQuery
  // reads those parameters again for itself, as they have no place in the OfficeFilter.
  bool flag = false;
  std::string word;
  if (!flagOf(w, r, "ready", flag) || !flagOf(w, r, "stale", flag) || !flagOf(w, r, "pickupReady", flag)) {
    return {{}, false};
  }
  if (!wordOf(w, r, "fulfillment", kFulfillments, false, "status", word)) return {{}, false};
  if (!wordOf(w, r, "approval", kApprovals, false, "status", word)) return {{}, false};
  if (!wordOf(w, r, "payment", kPayments, true, "payment", f.Payment)) return {{}, false};
  if (!wordOf(w, r, "prescription", kPrescriptions, true, "prescription", f.Prescription)) return {{}, false};
  f.DeliveryValue = orderQueryValue(r, "deliveryValue");
  if (!validDeliveryFilter(f.DeliveryValue)) {
    // The refusal names "channel" for deliveryValue as well as for delivery, not the parameter
    // that was sent.
    refuseOrderParameter(w, "channel");
    return {{}, false};
  }
  if (!wordOf(w, r, "delivery", kDeliveries, true, "channel", f.Delivery)) return {{}, false};
  auto [min_age, ok] = orderQueryInt(w, r, "minAgeDays", 0);
  if (!ok) return {{}, false};
  if (min_age < 0 || min_age > kMaxAgeDays) {
    refuseOrderParameter(w, "minAgeDays");
    return {{}, false};
  }
  f.MinAgeDays = min_age;
  const std::string status = orderQueryValue(r, "status");
  if (!status.empty() && status != "any") {
    auto s = orders::ParseStatus(status);
    // Complete and canceled are real statuses but are refused as a filter, just like a word that
    // does not parse.
    if (!s.has_value() || *s == orders::Status::kComplete || *s == orders::Status::kCanceled) {
      refuseOrderParameter(w, "status");
      return {{}, false};
    }
    f.Status = *s;
  }
  f.Query = orderQueryValue(r, "q");
  return {std::move(f), true};
}

// Puts the query together in three steps: stale window, filter, then sort and page. The raw
// rereads near the end rely on officeFilterOf having succeeded first; without its checks,
// ready=true would be taken silently as false.
std::pair<officeQuery, bool> readOfficeQuery(http::ResponseWriter& w, const http::Request& r) {
  officeQuery q;
  auto [days, days_ok] = officeStaleWindow(w, r);
  if (!days_ok) return {{}, false};
  q.staleDays = days;
  auto [filter, filter_ok] = officeFilterOf(w, r);
  if (!filter_ok) return {{}, false};
  q.filter = std::move(filter);
  auto window = readOfficeWindow(r.URL.Query());
  if (!window.has_value()) {
    response::Error(w, window.error());
    return {{}, false};
  }
  q.window = std::move(*window);
  // Checked above: only the words remain.
  q.approval = orderQueryValue(r, "approval");
  q.fulfillment = orderQueryValue(r, "fulfillment");
  q.ready = orderQueryValue(r, "ready") == "1";
  q.stale = orderQueryValue(r, "stale") == "1";
  q.pickupReady = orderQueryValue(r, "pickupReady") == "1";
  return {std::move(q), true};
}

// Tests one judged row against the query; every condition given must hold. The caller has to apply
// pending writes to the judgement beforehand, because ready and pickupReady are read from it here.
bool officeQuery::keeps(time::Time now, const orders::OfficeRow& row, const officeRowJudgement& j) const {
  // "waiting" keeps rows whose approval is neither required nor given. Rows with a required
  // approval that is still outstanding are found with "required".
  if (approval == "waiting" && (j.approval.Required || j.approval.Approved)) return false;
  if (approval == "approved" && !j.approval.Approved) return false;
  // This reads the judgement's own flag, not approval.Required, which stays true after the
  // approval was given.
  if (approval == "required" && !j.required) return false;
  if (!filter.Keep(now, row)) return false;
  if ((ready && !j.ready) || (stale && !j.stale) || (pickupReady && !j.pickupReady)) return false;
  // A row without a room has an empty fulfilment and so drops out as soon as a room is asked for.
  return fulfillment.empty() || j.fulfilment == fulfillment;
}

std::vector<orders::DeliveryOption> observedDeliveryOptions(const std::vector<orders::OfficeRow>& rows) {
  std::vector<orders::DeliveryOption> out;
  std::unordered_set<std::string> seen;
  for (const orders::OfficeRow& row : rows) {
    std::string value = row.SourceDeliveryValue();
    // Values that validDeliveryFilter refuses are skipped, so an offered option can be sent back
    // as deliveryValue. The insert comes last in the condition, so that only valid values are
    // remembered as seen.
    if (value.empty() || !validDeliveryFilter(value) || !seen.insert(value).second) continue;
    out.push_back({value, value});
  }
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.Value < b.Value; });
  return out;
}

Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> officeInboxOf(
    const Context& ctx, const tenant::ID& tenant, OfficeOrderReader& reader, time::Time now) {
  // A reader that also implements OfficeInboxReader supplies its own options with real labels. For
  // others the options are derived from the rows below.
  if (auto* inbox = dynamic_cast<OfficeInboxReader*>(&reader)) return inbox->OfficeInbox(ctx, tenant, now);
  // The filter is deliberately empty here: the summary and the options describe the whole inbox,
  // and the query is applied later by keeps.
  auto rows = reader.OfficeOrders(ctx, tenant, orders::OfficeFilter{}, now);
  if (!rows.has_value()) return Fail(rows.error());
  auto options = observedDeliveryOptions(*rows);
  return std::pair{std::move(*rows), std::move(options)};
}

// Translates a stored row into its wire form. The approval, the room, the progress flags and a
// pending write are not known here; writeOfficeInbox adds them afterwards.
officeOrderRow officeOrderRowOf(time::Time now, const orders::OfficeRow& row) {
  officeOrderRow v;
  v.orderNumber = row.Number.String();
  v.shopId = row.ShopID;
  v.createdAt = instantIfSet(row.CreatedAt);
  v.name = row.CustomerName();
  if (row.ValueKnown) v.value = row.Value;
  v.delivery = deliveryTextOf(row);
  v.deliveryValue = row.SourceDeliveryValue();
  // The value serves as its own label until writeOfficeInbox finds an option with a label for it.
  v.deliveryLabel = v.deliveryValue;
  v.paymentAttribute = row.PaymentAttribute;
  if (auto [days, known] = row.AgeDays(now); known) v.ageDays = days;
  v.reservationStatus = orders::String(row.Status);
  v.statusPending = row.StatusPending;
  v.paymentStatus = orders::String(row.Payment);
  v.prescriptionStatus = orders::String(row.Prescription);
  v.channel = orders::WireString(row.Channel);
  v.hasCustomerMessage = row.HasCustomerMessage;
  v.hasInternalNote = row.HasInternalNote;
  v.shipments.reserve(row.Shipments.size());
  for (const orders::Shipment& s : row.Shipments) v.shipments.push_back({s.Tracking, s.Carrier});
  return v;
}

Result<std::optional<officeFulfillmentView>> officeFulfillmentConfig(const Context& ctx, const tenant::ID& tenant,
                                                                     RoomConfigService* rooms) {
  // No service is not an error: the empty optional makes the member disappear from the answer.
  // Once there is a service, a failure of either room fails the whole view.
  if (!rooms) return std::optional<officeFulfillmentView>();
  auto pickup = rooms->Config(ctx, tenant, stations::Room::kPickup);
  if (!pickup.has_value()) return Fail(pickup.error());
  auto shipping = rooms->Config(ctx, tenant, stations::Room::kShipping);
  if (!shipping.has_value()) return Fail(shipping.error());
  return std::optional<officeFulfillmentView>(officeFulfillmentView{
      roomConfigViewOf(stations::Room::kPickup, *pickup), roomConfigViewOf(stations::Room::kShipping, *shipping)});
}

Result<std::optional<std::vector<std::string>>> officeStatusTargets(const Context& ctx, const tenant::ID& tenant,
                                                                    RoomConfigService* rooms) {
  if (!rooms) return std::optional<std::vector<std::string>>();
  auto office = rooms->Config(ctx, tenant, stations::Room::kOffice);
  if (!office.has_value()) return Fail(office.error());
  return std::optional<std::vector<std::string>>(
      wireNames(office->Statuses, [](orders::Status s) { return orders::String(s); }));
}

void writeOfficeInbox(http::ResponseWriter& w, const http::Request& r, const tenant::ID& tenant, time::Time now,
                      const OrdersDeps& deps, const officeQuery& query) {
  const Context& ctx = r.Context();
  auto inbox = officeInboxOf(ctx, tenant, *deps.Office, now);
  if (!inbox.has_value()) {
    response::Error(w, domainfault::Order(inbox.error()));
    return;
  }
  // judged->rows is dereferenced in the loop below, so these rows must stay in place until it
  // ends. Only the second half of inbox may be moved away before that.
  const std::vector<orders::OfficeRow>& rows = inbox->first;
  auto judged = judgeOffice(ctx, tenant, rows, query.staleDays, deps, now);
  if (!judged.has_value()) {
    response::Error(w, domainfault::Order(judged.error()));
    return;
  }

  officeInboxAnswer answer;
  auto fulfillment = officeFulfillmentConfig(ctx, tenant, deps.RoomConfig.get());
  if (!fulfillment.has_value()) {
    response::Error(w, stationFault(fulfillment.error()));
    return;
  }
  answer.fulfillment = std::move(*fulfillment);
  answer.deliveryOptions = std::move(inbox->second);
  // A later option with the same value wins.
  std::unordered_map<std::string_view, std::string_view> labels;
  labels.reserve(answer.deliveryOptions.size());
  // The map holds views into the strings of answer.deliveryOptions, so that vector must not change
  // while labels is in use.
  for (const orders::DeliveryOption& o : answer.deliveryOptions) labels.insert_or_assign(o.Value, o.Label);
  auto targets = officeStatusTargets(ctx, tenant, deps.RoomConfig.get());
  if (!targets.has_value()) {
    response::Error(w, stationFault(targets.error()));
    return;
  }
  answer.statusTargets = std::move(*targets);
  answer.intakeApproval = judged->intakeApproval;
  answer.summary = judged->summary;

  const auto pending = pendingOrderWrites(ctx, deps.Writes.get(), tenant);
  answer.orders.reserve(judged->rows.size());
  for (std::size_t i = 0; i < judged->rows.size(); ++i) {
    const orders::OfficeRow& row = *judged->rows[i];
    officeRowJudgement& j = judged->judgements[i];
    const pendingWriteView* write = nullptr;
    if (!pending.empty()) {
      if (auto it = pending.find(row.Number.String()); it != pending.end()) write = &it->second;
    }
    // A pending status write freezes the row. The counters must go down before the flags are
    // cleared, or the summary would keep counting it: with three ready orders and one of them
    // held, summary.ready becomes 2. The stale mark and the room stay.
    if (write && write->holdsStatus) {
      if (j.ready) --answer.summary.ready;
      if (j.pickupReady) --answer.summary.pickupReady;
      j.ready = j.pickupReady = j.canProgressWithoutIntakeApproval = j.canProgress = false;
    }
    // The filter comes after the summary was corrected, so filtered rows still count in the
    // summary.
    if (!query.keeps(now, row, j)) continue;
    officeOrderRow v = officeOrderRowOf(now, row);
    if (auto it = labels.find(v.deliveryValue); it != labels.end()) v.deliveryLabel = it->second;
    if (write) v.pendingWrite = *write;
    // These values follow the member order of intakeApprovalView, which differs from its order on
    // the wire, where method comes first.
    v.intakeApproval = {j.approval.Required, j.approval.Approved, j.approval.Method, j.approval.SignedBy,
                        instantIfSet(j.approval.SignedAt)};
    v.fulfillmentRoom = j.fulfilment;
    v.canProgressWithoutIntakeApproval = j.canProgressWithoutIntakeApproval;
    v.canProgress = j.canProgress;
    // The numbers are copied into the lists before v is moved into orders, which would leave
    // orderNumber unspecified.
    if (j.pickupReady) answer.pickupReady.push_back(v.orderNumber);
    if (j.stale) answer.stale.push_back(v.orderNumber);
    if (j.ready) answer.ready.push_back(v.orderNumber);
    answer.orders.push_back(std::move(v));
  }
  // The count is taken before the page is cut, so a page of two rows out of five still reports 5.
  answer.count = static_cast<int>(answer.orders.size());
  query.window.apply(answer);
  response::JSON(w, 200, answer);
}

void handleOfficeOrders(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Office) {
    refuseUnavailable(w);
    return;
  }
  auto [query, query_ok] = readOfficeQuery(w, r);
  if (!query_ok) return;
  writeOfficeInbox(w, r, pharmacy, deps.now(), deps, query);
}

// Unlike the plain read, this needs the refresher too and is refused without it, even when the
// office reader is there.
void handleOfficeRefresh(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  if (!deps.Office || !deps.OfficeRefresh) {
    refuseUnavailable(w);
    return;
  }
  auto [query, query_ok] = readOfficeQuery(w, r);
  if (!query_ok) return;
  // Invalidating comes after the query was accepted, so a bad query leaves the stored list alone.
  // If it fails, no rows are read.
  if (Error err = deps.OfficeRefresh->InvalidateOffice(r.Context(), pharmacy)) {
    response::Error(w, domainfault::Order(err));
    return;
  }
  writeOfficeInbox(w, r, pharmacy, deps.now(), deps, query);
}

}  // namespace veltrano::httpapi
