// The office inbox: GET /api/v1/orders and POST /api/v1/orders/refresh answer the pharmacy's office
// list from the stored snapshot, judged against the workflow, marked with pending partner writes,
// filtered by the query, sorted and paged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/listcolumns.h"
#include "server/internal/httpapi/office_judgement.h"
#include "server/internal/httpapi/office_window.h"
#include "server/internal/httpapi/room_views.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct OrdersDeps;
class OfficeOrderReader;
class RoomConfigService;

struct officeQuery {
  std::int64_t staleDays = 14;
  orders::OfficeFilter filter;
  officeWindow window;
  // "", "any", "waiting", "approved" or "required".
  std::string approval;
  // "", "pickup" or "shipping".
  std::string fulfillment;
  bool ready = false, stale = false, pickupReady = false;

  bool keeps(time::Time now, const orders::OfficeRow& row, const officeRowJudgement& judgement) const;
};

struct officeFulfillmentView {
  roomConfigView pickup;
  roomConfigView shipping;
  static void JsonFields(json::Fields<officeFulfillmentView>& f);
};

struct officeInboxAnswer {
  std::optional<officeFulfillmentView> fulfillment;
  std::vector<std::string> pickupReady;
  std::vector<orders::DeliveryOption> deliveryOptions;
  std::optional<std::vector<std::string>> statusTargets;
  bool intakeApproval = false;
  std::vector<officeOrderRow> orders;
  std::vector<std::string> ready;
  std::vector<std::string> stale;
  int count = 0;
  officeInboxSummary summary;
  std::int64_t page = 0, size = 0;
  static void JsonFields(json::Fields<officeInboxAnswer>& f);
};

// Answers "request.invalid_parameter" with {"parameter": name}.
void refuseOrderParameter(http::ResponseWriter& w, std::string_view name);
// Empty, or at most 128 bytes that are not only blanks and hold no control character.
bool validDeliveryFilter(std::string_view text);
// The whole query, first refusal wins; the refusal is answered when false.
std::pair<officeQuery, bool> readOfficeQuery(http::ResponseWriter& w, const http::Request& r);
std::pair<std::int64_t, bool> officeStaleWindow(http::ResponseWriter& w, const http::Request& r);
std::pair<orders::OfficeFilter, bool> officeFilterOf(http::ResponseWriter& w, const http::Request& r);

// The delivery values of the rows, each once, labelled by themselves and sorted by value.
std::vector<orders::DeliveryOption> observedDeliveryOptions(const std::vector<orders::OfficeRow>& rows);
Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> officeInboxOf(
    const Context& ctx, const tenant::ID& tenant, OfficeOrderReader& reader, time::Time now);

officeOrderRow officeOrderRowOf(time::Time now, const orders::OfficeRow& row);
// Absent without a service; a failing room is not yet answered.
Result<std::optional<officeFulfillmentView>> officeFulfillmentConfig(const Context& ctx, const tenant::ID& tenant,
                                                                     RoomConfigService* rooms);
Result<std::optional<std::vector<std::string>>> officeStatusTargets(const Context& ctx, const tenant::ID& tenant,
                                                                    RoomConfigService* rooms);

// Builds the answer and writes it, or the refusal of the first failing step.
void writeOfficeInbox(http::ResponseWriter& w, const http::Request& r, const tenant::ID& tenant, time::Time now,
                      const OrdersDeps& deps, const officeQuery& query);

void handleOfficeOrders(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOfficeRefresh(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

}  // namespace veltrano::httpapi
