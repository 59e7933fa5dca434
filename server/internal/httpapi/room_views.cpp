/*
 * Builds the JSON views of rooms, their configuration and their waiting orders, and answers the
 * three read requests for them. The handlers settle the tenant first, then the room and the
 * services they need, and stop at the first refusal; after that a builder turns domain values into
 * plain strings, flags and optionals. The JsonFields functions fix the wire names and decide which
 * empty members are left out. Order rows get one more step after building, when answerRoomOrders
 * adds the pending writes.
 */
#include "server/internal/httpapi/room_views.h"

#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/room_orders.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/stations_routes.h"

namespace veltrano::httpapi {

// Members marked kOmitEmpty vanish from the answer when empty, so a room without mail steps sends
// no mailSteps at all. The others are written regardless, including a false handlesOrders.
void roomView::JsonFields(json::Fields<roomView>& f) {
  f.Field("key", &roomView::key);
  f.Field("handlesOrders", &roomView::handlesOrders);
  f.Field("inboxStatuses", &roomView::inboxStatuses);
  f.Field("targetStatus", &roomView::targetStatus, json::kOmitEmpty);
  f.Field("documents", &roomView::documents);
  f.Field("statuses", &roomView::statuses);
  f.Field("completionActions", &roomView::completionActions, json::kOmitEmpty);
  f.Field("completionTargets", &roomView::completionTargets, json::kOmitEmpty);
  f.Field("mailSteps", &roomView::mailSteps, json::kOmitEmpty);
  f.Field("mailTemplateSteps", &roomView::mailTemplateSteps, json::kOmitEmpty);
  f.Field("mailDeliverySteps", &roomView::mailDeliverySteps, json::kOmitEmpty);
}

void roomListView::JsonFields(json::Fields<roomListView>& f) {
  f.Field("rooms", &roomListView::rooms);
  f.Field("documents", &roomListView::documents);
  f.Field("orderStatuses", &roomListView::orderStatuses);
}

void deliveryTemplateView::JsonFields(json::Fields<deliveryTemplateView>& f) {
  f.Field("delivery", &deliveryTemplateView::delivery);
  f.Field("templateId", &deliveryTemplateView::templateId);
}

// Nothing is omitted here: a step without templates still sends an empty templateId and an empty
// list.
void mailDefaultView::JsonFields(json::Fields<mailDefaultView>& f) {
  f.Field("sendMail", &mailDefaultView::sendMail);
  f.Field("sendBcc", &mailDefaultView::sendBcc);
  f.Field("templateId", &mailDefaultView::templateId);
  f.Field("deliveryTemplates", &mailDefaultView::deliveryTemplates);
}

void skipConfirmationView::JsonFields(json::Fields<skipConfirmationView>& f) {
  f.Field("single", &skipConfirmationView::single);
  f.Field("bulk", &skipConfirmationView::bulk, json::kOmitEmpty);
}

// The omittable members are the ones that apply only to some rooms, plus labelPrint;
// roomConfigViewOf decides which rooms get them.
void roomConfigView::JsonFields(json::Fields<roomConfigView>& f) {
  f.Field("requireIntakeApproval", &roomConfigView::requireIntakeApproval, json::kOmitEmpty);
  f.Field("room", &roomConfigView::room);
  f.Field("documents", &roomConfigView::documents);
  f.Field("statuses", &roomConfigView::statuses);
  f.Field("completionStatuses", &roomConfigView::completionStatuses);
  f.Field("mailDefaults", &roomConfigView::mailDefaults);
  f.Field("labelPrint", &roomConfigView::labelPrint, json::kOmitEmpty);
  f.Field("skipConfirmation", &roomConfigView::skipConfirmation, json::kOmitEmpty);
}

// Creation time, age and value are left out when unknown, so a reader must treat them as optional.
// The status names are written even when they are empty.
void roomOrderRowView::JsonFields(json::Fields<roomOrderRowView>& f) {
  f.Field("orderNumber", &roomOrderRowView::orderNumber);
  f.Field("pendingWrite", &roomOrderRowView::pendingWrite, json::kOmitEmpty);
  f.Field("shopId", &roomOrderRowView::shopId, json::kOmitEmpty);
  f.Field("createdAt", &roomOrderRowView::createdAt, json::kOmitEmpty);
  f.Field("name", &roomOrderRowView::name);
  f.Field("value", &roomOrderRowView::value, json::kOmitEmpty);
  f.Field("delivery", &roomOrderRowView::delivery);
  f.Field("deliveryValue", &roomOrderRowView::deliveryValue, json::kOmitEmpty);
  f.Field("deliveryLabel", &roomOrderRowView::deliveryLabel, json::kOmitEmpty);
  f.Field("paymentAttribute", &roomOrderRowView::paymentAttribute);
  f.Field("ageDays", &roomOrderRowView::ageDays, json::kOmitEmpty);
  f.Field("reservationStatus", &roomOrderRowView::reservationStatus);
  f.Field("paymentStatus", &roomOrderRowView::paymentStatus);
  f.Field("prescriptionStatus", &roomOrderRowView::prescriptionStatus);
  f.Field("channel", &roomOrderRowView::channel);
  f.Field("express", &roomOrderRowView::express);
  f.Field("hasCustomerMessage", &roomOrderRowView::hasCustomerMessage);
  f.Field("hasInternalNote", &roomOrderRowView::hasInternalNote);
}

void roomQueueMatchView::JsonFields(json::Fields<roomQueueMatchView>& f) {
  f.Field("batchProductionNumber", &roomQueueMatchView::batchProductionNumber);
  f.Field("storageLocation", &roomQueueMatchView::storageLocation);
  f.Field("name", &roomQueueMatchView::name);
  f.Field("packages", &roomQueueMatchView::packages);
  f.Field("remaining", &roomQueueMatchView::remaining);
}

void roomQueueRowView::JsonFields(json::Fields<roomQueueRowView>& f) {
  f.Field("orderNumber", &roomQueueRowView::orderNumber);
  f.Field("shopId", &roomQueueRowView::shopId, json::kOmitEmpty);
  f.Field("createdAt", &roomQueueRowView::createdAt, json::kOmitEmpty);
  f.Field("ageDays", &roomQueueRowView::ageDays, json::kOmitEmpty);
  f.Field("channel", &roomQueueRowView::channel);
  f.Field("matches", &roomQueueRowView::matches);
}

// The queue has no omit flag, so rooms other than filling send it too, without entries.
void roomOrderView::JsonFields(json::Fields<roomOrderView>& f) {
  f.Field("room", &roomOrderView::room);
  f.Field("orders", &roomOrderView::orders);
  f.Field("queue", &roomOrderView::queue);
}

namespace {

std::vector<std::string> statusNames(const std::vector<orders::Status>& statuses) {
  std::vector<std::string> out;
  out.reserve(statuses.size());
  for (orders::Status s : statuses) out.push_back(orders::String(s));
  return out;
}

std::vector<std::string> documentNames() {
  std::vector<std::string> out;
  for (stations::Document d : stations::Documents()) out.push_back(stations::String(d));
  return out;
}

// Statuses 1 to 12.
std::vector<orders::Status> namedStatuses() {
  // The bounds are plain numbers, not tied to the enum. A status numbered 13 would appear neither
  // in a room's statuses nor in the overall list until the loop is extended.
  std::vector<orders::Status> out;
  for (int s = 1; s <= 12; ++s) out.push_back(static_cast<orders::Status>(s));
  return out;
}

std::string channelName(stations::Channel c) {
  switch (c) {
    case stations::Channel::kPickup: return "pickup";
    case stations::Channel::kShipping: return "shipping";
    default: return "unknown";
  }
}

// A zero time means no known creation date; it is dropped here so that it does not reach the
// client as a real date.
std::optional<response::Instant> createdAtOf(time::Time t) {
  if (t.IsZero()) return std::nullopt;
  return response::Instant(t);
}

// Borrows the day count of orders::Order by filling in just the creation time, so the room list
// counts age as the orders domain does. An unknown age becomes an unset value, not 0.
std::optional<std::int64_t> ageDaysOf(time::Time created, time::Time now) {
  orders::Order o;
  o.CreatedAt = created;
  auto [days, known] = o.AgeDays(now);
  if (!known) return std::nullopt;
  return days;
}

// Shared ending of the room orders request for all rooms. The pending writes are matched to the
// built rows by order number; queue rows are not marked.
void answerRoomOrders(http::ResponseWriter& w, const http::Request& r, const StationsDeps& deps,
                      const tenant::ID& pharmacy, stations::Room room, const std::vector<stations::Order>& orders,
                      const std::vector<stations::QueueEntry>& queue) {
  // A clock in deps takes precedence over the system time. It is read once, so all rows of an
  // answer are aged against the same instant.
  roomOrderView view = roomOrderViewOf(room, orders, queue, deps.Now ? deps.Now->Now() : time::Now());
  const auto pending = pendingOrderWrites(r.Context(), deps.Writes.get(), pharmacy);
  for (roomOrderRowView& row : view.orders) {
    if (auto it = pending.find(row.orderNumber); it != pending.end()) row.pendingWrite = it->second;
  }
  response::JSON(w, 200, view);
}

}  // namespace

roomView roomViewOf(stations::Room room) {
  roomView v;
  v.key = stations::String(room);
  const auto inbox = stations::InboxStatuses(room);
  // Derived from the inbox itself: a room handles orders here exactly when it has at least one
  // inbox status.
  v.handlesOrders = !inbox.empty();
  v.inboxStatuses = statusNames(inbox);
  v.completionActions = stations::CompletionActions(room);
  for (const std::string& action : v.completionActions) {
    // An action without targets still gets its key, with an empty list, so each completion action
    // can be looked up.
    v.completionTargets[action] =
        statusNames(stations::CompletionTargets(room, action).value_or(std::vector<orders::Status>{}));
  }
  v.mailSteps = stations::MailSteps(room);
  for (const std::string& step : v.mailSteps) {
    // Both lists are subsets of mailSteps, and a step may be in both, in one or in neither.
    if (stations::MailStepChoosesTemplate(room, step)) v.mailTemplateSteps.push_back(step);
    if (stations::MailStepByDelivery(room, step)) v.mailDeliverySteps.push_back(step);
  }
  // A room without a target status leaves the string empty, and the member is then omitted.
  if (auto target = stations::TargetStatus(room)) v.targetStatus = orders::String(*target);
  v.documents = documentNames();
  // Walks the statuses in numeric order, so the offered ones keep that order whatever the room.
  for (orders::Status s : namedStatuses()) {
    if (stations::OffersStatus(room, s)) v.statuses.push_back(orders::String(s));
  }
  return v;
}

// Needs no tenant or stored data. Its orderStatuses holds all twelve names, while the statuses
// inside each room are only those the room offers.
roomListView roomListViewOf() {
  roomListView v;
  for (stations::Room room : stations::Rooms()) v.rooms.push_back(roomViewOf(room));
  v.documents = documentNames();
  v.orderStatuses = statusNames(namedStatuses());
  return v;
}

roomConfigView roomConfigViewOf(stations::Room room, const stations::RoomConfig& config) {
  roomConfigView v;
  for (const auto& [doc, on] : config.Documents) v.documents[stations::String(doc)] = on;
  // Plugin documents go into the same map as the built-in ones and are written second, so a plugin
  // key equal to a built-in name would replace its value.
  for (const auto& [key, on] : config.PluginDocuments) v.documents[key] = on;
  for (const auto& [action, status] : config.CompletionStatuses) v.completionStatuses[action] = orders::String(status);
  // Only the two print rooms report this setting; for the others it stays unset and is left out.
  if (room == stations::Room::kQuickPrint || room == stations::Room::kBatchPrint) {
    v.requireIntakeApproval = config.RequireIntakeApproval;
  }
  v.room = stations::String(room);
  v.statuses = statusNames(config.Statuses);
  for (const auto& [step, d] : config.MailDefaults) {
    mailDefaultView m{d.SendMail, d.SendBcc, "", {}};
    // A step without templates keeps the empty id and list from the line above, which looks the
    // same to the client as templates with an empty default and no deliveries.
    if (d.Templates) {
      m.templateId = d.Templates->Default;
      for (const auto& t : d.Templates->ByDelivery) m.deliveryTemplates.push_back({t.Delivery, t.TemplateID});
    }
    v.mailDefaults[step] = std::move(m);
  }
  v.labelPrint = config.LabelPrint.String();
  // Only these three rooms have a confirmation to skip, and only the office has the bulk form. For
  // shipping with both flags on, the view carries single alone and leaves bulk unset.
  if (room == stations::Room::kOffice || room == stations::Room::kShipping || room == stations::Room::kPickup) {
    skipConfirmationView skip{config.SkipConfirmation.Single, std::nullopt};
    if (room == stations::Room::kOffice) skip.bulk = config.SkipConfirmation.Bulk;
    v.skipConfirmation = skip;
  }
  return v;
}

roomOrderRowView roomOrderRowViewOf(const stations::Order& o, time::Time now) {
  roomOrderRowView v;
  v.orderNumber = o.Number;
  v.shopId = o.ID;
  v.createdAt = createdAtOf(o.CreatedAt);
  v.name = o.DisplayName;
  // The value is copied only when it is known, so an order worth 0 is not confused with one of
  // unknown value.
  if (o.ValueKnown) v.value = o.Value;
  v.delivery = o.Delivery;
  // Value and label are both the delivery method; the delivery member above comes from a separate
  // field.
  v.deliveryValue = v.deliveryLabel = o.DeliveryMethod;
  v.paymentAttribute = o.PaymentAttribute;
  v.ageDays = ageDaysOf(o.CreatedAt, now);
  v.reservationStatus = orders::String(o.Reservation);
  // The raw statuses are named here, without the mapping of stationOrderOf. A payment value
  // without a name therefore shows as an empty string, while the policy sees it as unrecognized.
  v.paymentStatus = orders::String(o.Payment);
  v.prescriptionStatus = orders::String(o.Prescription);
  v.channel = channelName(o.Channel);
  v.express = o.Express;
  v.hasCustomerMessage = o.HasCustomerMessage;
  v.hasInternalNote = o.HasInternalNote;
  return v;
}

roomQueueRowView roomQueueRowViewOf(const stations::QueueEntry& e, time::Time now) {
  // Filled by position, so this list must follow the member order of the struct. Order number and
  // shop id are both strings, and swapping them would still compile.
  roomQueueRowView v{e.OrderNumber,          e.ID, createdAtOf(e.CreatedAt), ageDaysOf(e.CreatedAt, now),
                     channelName(e.Channel), {}};
  for (const auto& m : e.Matches) {
    v.matches.push_back({m.BatchProductionNumber, m.StorageLocation, m.Name, m.Packages, m.Remaining});
  }
  return v;
}

// Rows keep the order of the lists passed in; nothing is sorted or filtered here.
roomOrderView roomOrderViewOf(stations::Room room, const std::vector<stations::Order>& orders,
                              const std::vector<stations::QueueEntry>& queue, time::Time now) {
  roomOrderView v;
  v.room = stations::String(room);
  for (const auto& o : orders) v.orders.push_back(roomOrderRowViewOf(o, now));
  for (const auto& e : queue) v.queue.push_back(roomQueueRowViewOf(e, now));
  return v;
}

// The dependencies go unused, since the list is the same for each pharmacy; the tenant is still
// required before it is shown.
void handleRoomList(http::ResponseWriter& w, http::Request& r, const StationsDeps&) {
  if (!pharmacyTenant(w, r).second) return;
  response::JSON(w, 200, roomListViewOf());
}

void handleRoomConfig(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps) {
  // An empty result ends the request here; otherwise it holds the room and its configuration as a
  // pair.
  auto config = requestRoomConfig(w, r, deps);
  if (!config) return;
  response::JSON(w, 200, roomConfigViewOf(config->first, config->second));
}

void handleRoomOrders(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  auto [room, known] = stationRoomParam(w, r);
  if (!known) return;
  // Checked after the tenant and the room, so an unknown room is reported as such even when the
  // service is absent. workflowRoomOrders uses the pointer without a check of its own.
  if (!deps.Rooms) {
    refuseUnavailable(w);
    return;
  }
  auto orders = workflowRoomOrders(r.Context(), deps, pharmacy, room);
  if (!orders.has_value()) {
    response::Error(w, stationFault(orders.error()));
    return;
  }
  // The other rooms are done at this point and never touch the plans, so they keep working when no
  // plan service is set.
  if (room != stations::Room::kFilling) {
    answerRoomOrders(w, r, deps, pharmacy, room, *orders, {});
    return;
  }
  if (!deps.Plans) {
    refuseUnavailable(w);
    return;
  }
  // The plans are asked for only the orders that passed the room's filters. If this fails the
  // whole request fails, and the orders are not shown unsplit.
  auto plans = deps.Plans->Plans(r.Context(), pharmacy, *orders);
  if (!plans.has_value()) {
    response::Error(w, stationFault(plans.error()));
    return;
  }
  // The orders are divided into those to fill and the batch production queue, and both lists go
  // out in one answer.
  auto [fill, queue] = stations::SplitRoomByBatchProduction(*orders, *plans);
  answerRoomOrders(w, r, deps, pharmacy, room, fill, queue);
}

}  // namespace veltrano::httpapi
