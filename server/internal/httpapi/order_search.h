// Order searches on the partner platform as background jobs: POST /api/v1/orders/search starts one,
// GET polls its progress and results, DELETE cancels it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/search_jobs.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

struct OrdersDeps;

struct orderSearchRequest {
  std::int64_t minAgeDays = 0;
  std::optional<std::string> query;
  static void JsonFields(json::Fields<orderSearchRequest>& f);
};

struct orderSearchStartAnswer {
  std::string jobId;
  static void JsonFields(json::Fields<orderSearchStartAnswer>& f);
};

struct orderSearchProgress {
  std::int64_t page = 0, maxPages = 0, collected = 0;
  static void JsonFields(json::Fields<orderSearchProgress>& f);
};

struct orderSearchResultRow {
  std::string orderNumber, shopId, status;
  std::optional<response::Instant> createdAt;
  std::optional<std::int64_t> ageDays;
  std::string channel;
  bool paymentSettled = false, prescriptionPresent = false, ready = false;
  static void JsonFields(json::Fields<orderSearchResultRow>& f);
};

struct orderSearchAnswer {
  std::string state;
  orderSearchProgress progress;
  std::vector<orderSearchResultRow> orders;
  int count = 0;
  static void JsonFields(json::Fields<orderSearchAnswer>& f);
};

// "ready" is the order's own readiness; the poll replaces it with the policy's.
orderSearchResultRow orderSearchResultRowOf(time::Time now, const orders::Order& order);
orderSearchAnswer orderSearchView(const orders::SearchSnapshot& snapshot, time::Time now);

void handleOrderSearchStart(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderSearchPoll(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderSearchCancel(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

}  // namespace veltrano::httpapi
