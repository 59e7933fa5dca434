// What the interface draws each room from: the room list with each room's profile, a room's
// configuration, and the orders waiting in a room (for the filling room with its Defektur queue).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// The fixed profile of a room: roomViewOf fills it from the room alone, so it holds nothing that a
// pharmacy has configured.
struct roomView {
  std::string key;
  bool handlesOrders = false;
  std::vector<std::string> inboxStatuses;
  std::string targetStatus;
  std::vector<std::string> documents, statuses, completionActions;
  // Keyed by the names in completionActions, each with the status names that action may lead to.
  std::map<std::string, std::vector<std::string>> completionTargets;
  std::vector<std::string> mailSteps, mailTemplateSteps, mailDeliverySteps;
  static void JsonFields(json::Fields<roomView>& f);
};

struct roomListView {
  std::vector<roomView> rooms;
  std::vector<std::string> documents, orderStatuses;
  static void JsonFields(json::Fields<roomListView>& f);
};

struct deliveryTemplateView {
  std::string delivery, templateId;
  static void JsonFields(json::Fields<deliveryTemplateView>& f);
};

// Filled by position in roomConfigViewOf. The two flags are both bool, so changing their order
// here would swap them without a compile error.
struct mailDefaultView {
  bool sendMail = false, sendBcc = false;
  std::string templateId;
  std::vector<deliveryTemplateView> deliveryTemplates;
  static void JsonFields(json::Fields<mailDefaultView>& f);
};

struct skipConfirmationView {
  bool single = false;
  // Unset means the room has no bulk form, which is different from a bulk setting that is off.
  std::optional<bool> bulk;
  static void JsonFields(json::Fields<skipConfirmationView>& f);
};

struct roomConfigView {
  // Optional, so that a room without this setting can be told from one where it is off.
  std::optional<bool> requireIntakeApproval;
  std::string room;
  // Holds built-in and plugin documents together, by name.
  std::map<std::string, bool> documents;
  std::vector<std::string> statuses;
  std::map<std::string, std::string> completionStatuses;
  std::map<std::string, mailDefaultView> mailDefaults;
  std::string labelPrint;
  std::optional<skipConfirmationView> skipConfirmation;
  static void JsonFields(json::Fields<roomConfigView>& f);
};

struct roomOrderRowView {
  std::string orderNumber;
  // Stays unset in the view that roomOrderViewOf returns; answerRoomOrders fills it before the
  // answer is written.
  std::optional<pendingWriteView> pendingWrite;
  std::string shopId;
  std::optional<response::Instant> createdAt;
  std::string name;
  std::optional<double> value;
  // Here deliveryValue and deliveryLabel carry the same text.
  std::string delivery, deliveryValue, deliveryLabel, paymentAttribute;
  std::optional<std::int64_t> ageDays;
  std::string reservationStatus, paymentStatus, prescriptionStatus, channel;
  bool express = false, hasCustomerMessage = false, hasInternalNote = false;
  static void JsonFields(json::Fields<roomOrderRowView>& f);
};

// One batch that matches a queued order. It is also filled by position, so the three strings and
// the two counts must keep their order.
struct roomQueueMatchView {
  std::string batchProductionNumber, storageLocation, name;
  std::int64_t packages = 0, remaining = 0;
  static void JsonFields(json::Fields<roomQueueMatchView>& f);
};

// A reduced order row for the filling queue: it has no status names and no pending write, but
// lists its matches.
struct roomQueueRowView {
  std::string orderNumber, shopId;
  std::optional<response::Instant> createdAt;
  std::optional<std::int64_t> ageDays;
  std::string channel;
  std::vector<roomQueueMatchView> matches;
  static void JsonFields(json::Fields<roomQueueRowView>& f);
};

// For filling, the orders are those left after the queued ones are split off; for other rooms they
// are the full list.
struct roomOrderView {
  std::string room;
  std::vector<roomOrderRowView> orders;
  std::vector<roomQueueRowView> queue;
  static void JsonFields(json::Fields<roomOrderView>& f);
};

roomListView roomListViewOf();
roomView roomViewOf(stations::Room room);
roomConfigView roomConfigViewOf(stations::Room room, const stations::RoomConfig& config);
// The time is a parameter so that the caller can age all rows against one instant, and a fixed
// time gives a repeatable view.
roomOrderRowView roomOrderRowViewOf(const stations::Order& order, time::Time now);
roomQueueRowView roomQueueRowViewOf(const stations::QueueEntry& entry, time::Time now);
roomOrderView roomOrderViewOf(stations::Room room, const std::vector<stations::Order>& orders,
                              const std::vector<stations::QueueEntry>& queue, time::Time now);

void handleRoomList(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps);
void handleRoomConfig(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps);
// Answers either with the complete view or with an error, never with some of the orders.
void handleRoomOrders(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps);

}  // namespace veltrano::httpapi
