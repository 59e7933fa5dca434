// The order locks of the bound pharmacy with their forced release, and its partner write queue with the
// decisions on held jobs, as the administration surface serves them.
#include <string>
#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagement_routes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/zeredivawrites_routes.h"

namespace veltrano::httpapi {
namespace {

// Every route here passes one of two gates before it does any work: orderLocksAccess for the
// locks, zeredivaWritesAccess for the write queue. A gate that refuses has written the answer
// itself, so its caller simply returns. The lock routes refuse any query, while the list of writes
// reads its limit from there. Retry and discard share decideWrite and differ in the decision
// object they pass; both act under the actor from administrationActor.
inline constexpr std::size_t kMaxReleasedOrderNumber = 128;
inline constexpr int kMaxRecentWrites = 200;

struct serverOrderLockRelease {
  std::string orderNumber;
  static void JsonFields(json::Fields<serverOrderLockRelease>& f) {
    f.Field("orderNumber", &serverOrderLockRelease::orderNumber);
  }
};

struct releaseAnswer {
  bool released = false;
  static void JsonFields(json::Fields<releaseAnswer>& f) { f.Field("released", &releaseAnswer::released); }
};

// True means that the handler may go on and use orderLocks without a null check of its own. The
// caller is checked before the query, and the presence of the locks comes last.
bool orderLocksAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!administratorForeground(w, r, s) || refusedAnyQuery(w, r)) return false;
  return administrationReady(w, s.orderLocks != nullptr);
}

void orderLockList(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!orderLocksAccess(w, r, s)) return;
  auto locks = s.orderLocks->List(r.Context());
  if (!locks) return response::Error(w, locks.error());
  orderLockAnswer answer;
  for (const stations::Lock& lock : *locks) answer.locks.push_back(orderLockRowOf(lock));
  // Counted from the rows just built, so the count and the list in one answer agree.
  answer.count = static_cast<int>(answer.locks.size());
  response::JSON(w, 200, answer);
}

void orderLockRelease(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!orderLocksAccess(w, r, s)) return;
  serverOrderLockRelease body;
  if (!response::DecodeJSON(w, r, body)) return;
  // This is a view into body, which must stay alive and unchanged until Release has returned.
  const std::string_view order = text::TrimSpace(body.orderNumber);
  // The length is measured in bytes after trimming: 128 bytes with a space on each side pass, 129
  // bytes without spaces do not.
  if (order.empty() || order.size() > kMaxReleasedOrderNumber) {
    return response::Error(w, apperr::InvalidParameter("orderNumber"));
  }
  auto released = s.orderLocks->Release(r.Context(), order);
  if (!released) return response::Error(w, stationFault(released.error()));
  // A false from Release is still a 200 answer with "released" false; errors alone take the path
  // above.
  response::JSON(w, 200, releaseAnswer{*released});
}

// The shared pointer keeps the queue alive until the handler is done with it.
struct writesOpening {
  std::shared_ptr<ZeredivaWriteQueue> queue;
  tenant::ID pharmacy;
};

// The queue and the bound pharmacy; empty once a refusal is answered. The query is left to the route.
std::optional<writesOpening> zeredivaWritesAccess(http::ResponseWriter& w, http::Request& r,
                                                  const serverManagementHTTP& s) {
  if (!administratorForeground(w, r, s)) return std::nullopt;
  // A missing route object and a missing queue both end up as null and get the same answer. Past
  // the check below, zeredivaWrites is known to be set and can be used for the pharmacy.
  std::shared_ptr<ZeredivaWriteQueue> queue = s.zeredivaWrites ? s.zeredivaWrites->Deps().Queue : nullptr;
  if (!queue) {
    response::Error(w, apperr::New("internal.unavailable"));
    return std::nullopt;
  }
  auto pharmacy = s.zeredivaWrites->Pharmacy(r.Context());
  if (!pharmacy) {
    response::Error(w, pharmacy.error());
    return std::nullopt;
  }
  // Comes after the queue and the pharmacy have been obtained, so the refusals above return
  // without reaching it.
  administrationReady(w, true);
  return writesOpening{std::move(queue), std::move(*pharmacy)};
}

// The first "limit", trimmed; absent or blank is the ceiling.
std::optional<int> recentLimit(const http::Request& r) {
  // With "limit=5&limit=900" the 5 counts and the second value is ignored.
  const auto values = r.URL.Query().GetAll("limit");
  if (values.empty()) return kMaxRecentWrites;
  const std::string_view text = text::TrimSpace(values.front());
  if (text.empty()) return kMaxRecentWrites;
  auto limit = strconv::ParseInt(text, 10, 32);
  // Values out of range are refused, not clamped: 1 and 200 pass, while 0, 201 and text that is no
  // number give an empty result, which the route answers as an invalid parameter.
  if (!limit || *limit < 1 || *limit > kMaxRecentWrites) return std::nullopt;
  return static_cast<int>(*limit);
}

void zeredivaWriteList(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  auto opened = zeredivaWritesAccess(w, r, s);
  if (!opened) return;
  auto limit = recentLimit(r);
  if (!limit) return response::Error(w, apperr::InvalidParameter("limit"));
  auto recent = opened->queue->Recent(r.Context(), opened->pharmacy, *limit);
  if (!recent) return response::Error(w, recent.error());
  // Takes no limit, so the pending count can be larger than the number of recent writes listed.
  auto pending = opened->queue->Pending(r.Context(), opened->pharmacy);
  if (!pending) return response::Error(w, pending.error());
  response::JSON(w, 200,
                 zeredivaWritesAnswerOf(r.Context(), *opened->queue, opened->pharmacy, *recent,
                                        static_cast<std::int64_t>(pending->size())));
}

const zeredivawrites::Actor& administrationActor() {
  // Built once on first use, which C++ makes thread-safe, and kept until the program ends, so the
  // returned reference stays valid.
  static const zeredivawrites::Actor actor = [] {
    zeredivawrites::Actor a;
    a.Source = "server-administration";
    return a;
  }();
  return actor;
}

void decideWrite(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s,
                 const zeredivaWriteDecision& decide) {
  auto opened = zeredivaWritesAccess(w, r, s);
  if (!opened) return;
  // The job id in the path is not read here; the request is passed on with it. The queue is passed
  // by reference and is held by opened during the call.
  answerZeredivaWriteDecision(w, r, *opened->queue, opened->pharmacy, decide, administrationActor());
}

void zeredivaWriteRetry(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  decideWrite(w, r, s, zeredivaWriteRetryDecision());
}

void zeredivaWriteDiscard(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  decideWrite(w, r, s, zeredivaWriteDiscardDecision());
}

}  // namespace

// Each pattern names its method, so the list and the release of locks cannot be reached with the
// other's verb.
void registerOrderLocks(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s) {
  mux.HandleFunc("GET /api/v1/server-management/order-locks", administrationHandler(s, orderLockList));
  mux.HandleFunc("POST /api/v1/server-management/order-locks/release", administrationHandler(s, orderLockRelease));
  mux.HandleFunc("GET /api/v1/server-management/zerediva-writes", administrationHandler(s, zeredivaWriteList));
  // {jobId} stands for one path segment, and the segment after it selects the decision.
  mux.HandleFunc("POST /api/v1/server-management/zerediva-writes/{jobId}/retry",
                 administrationHandler(s, zeredivaWriteRetry));
  mux.HandleFunc("POST /api/v1/server-management/zerediva-writes/{jobId}/discard",
                 administrationHandler(s, zeredivaWriteDiscard));
}

}  // namespace veltrano::httpapi
