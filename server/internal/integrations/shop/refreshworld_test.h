// A scripted shop on the loopback stand-in and one client of it, for the tests of whole refresh runs
// and reservation continuations.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop::runtest {

using namespace std::chrono_literals;
using orders::Status;
using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 10, 12, 0, 0);

inline std::string RowJSON(const std::string& number, const std::string& status) {
  return Sprintf(R"({"orderNumber":%q,"reservationStatus":%q,"createdAt":"2026-03-01T10:00:00Z"})", number, status);
}

inline std::string PageJSON(const std::vector<std::string>& rows, std::int64_t page, std::int64_t pageCount,
                            std::int64_t total) {
  std::string joined;
  for (const auto& r : rows) joined += (joined.empty() ? "" : ",") + r;
  return Sprintf(
      R"({"data":{"orders":[%s],"meta":{"pagination":{"page":%d,"pageSize":50,"pageCount":%d,"total":%d}}}})", joined,
      page, pageCount, total);
}

// The partner's side: the orders of each status word, faults per list, the change listing and a hook
// that runs before each answer.
struct fakeShop {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> orders;
  std::map<std::string, Answer> listFault;
  std::map<std::string, std::int64_t> pageCount;  // overrides the computed count
  std::vector<std::string> changed;
  std::set<std::string> failing;                    // detail reads that fail
  std::map<std::string, std::string> detailStatus;  // the status a detail read shows, when not its list's
  std::map<std::string, std::string> detailID;      // the shop id a detail read shows, when it shows one
  std::function<void(const Seen&)> before;

  Answer answer(const Seen& s) {
    if (before) before(s);
    std::lock_guard lock(mu);
    auto u = net::ParseRequestURI(s.RequestURI);
    if (!u) return Answer{400, "{}", {}};
    const std::string path = u->Path;
    const auto q = u->Query();
    if (path.starts_with("/api/v1/orders/")) {
      const std::string number = path.substr(std::string("/api/v1/orders/").size());
      if (failing.contains(number)) return Answer{500, "{}", {}};
      for (const auto& [status, numbers] : orders) {
        for (const auto& n : numbers) {
          if (n != number) continue;
          const std::string shown = detailStatus.contains(n) ? detailStatus[n] : status;
          std::string row = RowJSON(n, shown);
          if (detailID.contains(n)) row.insert(1, Sprintf(R"("id":%q,)", detailID[n]));
          return Answer{200, R"({"data":{"order":)" + row + "}}", {}};
        }
      }
      return Answer{200, R"({"data":{"order":null}})", {}};
    }
    const std::int64_t page = std::stoll(q.Get("page"));
    const std::string status = q.Get("reservationStatus");
    if (status.empty()) {
      std::vector<std::string> rows;
      for (const auto& n : changed) rows.push_back(RowJSON(n, "new"));
      return Answer{200, PageJSON(rows, 1, 1, static_cast<std::int64_t>(rows.size())), {}};
    }
    if (auto f = listFault.find(status); f != listFault.end()) return f->second;
    const auto& all = orders[status];
    const auto total = static_cast<std::int64_t>(all.size());
    std::vector<std::string> rows;
    for (std::int64_t i = (page - 1) * 50; i < std::min(total, page * 50); ++i)
      rows.push_back(RowJSON(all[static_cast<std::size_t>(i)], status));
    const std::int64_t count = pageCount.contains(status) ? pageCount[status] : (total + 49) / 50;
    return Answer{200, PageJSON(rows, page, count, total), {}};
  }
};

// Whether err or, for a joined error, one of its causes carries code.
inline bool CarriesCode(const Error& err, std::string_view code) {
  if (apperr::HasCode(err, code)) return true;
  if (!errors::IsJoined(err)) return false;
  for (const Error& cause : errors::Causes(err))
    if (CarriesCode(cause, code)) return true;
  return false;
}

inline std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

inline Order Row(std::string number, std::string status) {
  Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  return o;
}

inline std::vector<std::string> NumbersOf(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.Number);
  return out;
}

// A snapshot store in memory that records every order it is told of, and may refuse them.
class observedSnapshots final : public OrderSnapshotStore, public OrderChangeObserver {
 public:
  Result<std::optional<OrderStatusSnapshot>> LoadOrderStatusSnapshot(const Context& ctx, const tenant::ID& t,
                                                                     orders::Status s) const override {
    return inner.LoadOrderStatusSnapshot(ctx, t, s);
  }
  Result<std::optional<OrderDetailSnapshot>> LoadOrderDetailSnapshot(const Context& ctx,
                                                                     const tenant::ID& t) const override {
    return inner.LoadOrderDetailSnapshot(ctx, t);
  }
  Error ReplaceOrderSnapshots(const Context& ctx, const tenant::ID& t, const std::vector<OrderStatusSnapshot>& ls,
                              const OrderDetailSnapshot& d) const override {
    return inner.ReplaceOrderSnapshots(ctx, t, ls, d);
  }
  Error DeleteOrderSnapshots(const Context& ctx, const tenant::ID& t) const override {
    return inner.DeleteOrderSnapshots(ctx, t);
  }
  Error ObserveOrderChange(const Context&, const tenant::ID&, const Order& o) const override {
    std::lock_guard lock(mu);
    told.push_back(o);
    return refuse;
  }

  memorySnapshots inner;
  mutable std::mutex mu;
  mutable std::vector<Order> told;
  Error refuse;
};

// One client over a fresh stand-in, with a shop holding two "new", one "confirmed" and one order of
// each closed status. Background work is only collected, unless the client's own runner is asked for.
struct world {
  explicit world(std::shared_ptr<OrderSnapshotStore> store = nullptr, std::int64_t historyDays = 0,
                 bool ownRunner = false) {
    PartnerSettings s = shoptest::StandInSettings(standin, kPharmacy, T0);
    s.Pace = [this](const Context& ctx, time::Duration d) {
      {
        std::lock_guard lock(shop.mu);
        paced.push_back(d);
      }
      return onPace ? onPace(ctx) : Error();
    };
    if (!ownRunner) {
      s.Background = [this](std::function<void()> f) {
        std::lock_guard lock(shop.mu);
        started.push_back(std::move(f));
      };
    }
    s.Snapshots = std::move(store);
    s.History = OrderHistoryWindow{historyDays};
    partner = *NewPartner(std::move(s));
    shop.orders = {{"new", {"N1", "N2"}},
                   {"confirmed", {"C1"}},
                   {"delivered", {"D1"}},
                   {"complete", {"K1"}},
                   {"canceled", {"X1"}}};
    standin.Serve([this](const Seen& seen) { return shop.answer(seen); });
  }

  // A state of both caches as an earlier refresh left it: every list, with the given rows.
  void prior(const std::map<Status, std::vector<Order>>& rows, time::Time fetchedAt) {
    StatusLists lists;
    for (Status s : orders::AllStatuses()) lists[s] = {};
    std::vector<Order> held;
    std::vector<std::string> reservations;
    for (const auto& [s, list] : rows) {
      lists[s] = list;
      if (!orders::ReservesStock(s)) continue;
      for (const auto& o : list) {
        held.push_back(o);
        reservations.push_back(o.Number);
      }
    }
    Error err = partner->storeOrderCaches(Context(), kPharmacy, partner->lists->generationOf(kPharmacy),
                                          partner->details->generationOf(kPharmacy), lists, nullptr,
                                          OrderDetailSnapshot{held, reservations, fetchedAt, true, std::nullopt});
    ASSERT_FALSE(err) << err.Text();
  }

  std::vector<std::string> cached(Status s) const {
    auto got = partner->lists->read(Context(), kPharmacy, s);
    if (!got || !got->present) return {"<cold>"};
    return NumbersOf(got->orders);
  }
  std::optional<OrderDetailSnapshot> stored() const {
    auto got = partner->details->load(Context(), kPharmacy);
    return got ? *got : std::nullopt;
  }
  std::size_t detailReads() const {
    std::size_t n = 0;
    for (const auto& s : standin.Requests()) n += s.RequestURI.starts_with("/api/v1/orders/") ? 1 : 0;
    return n;
  }

  // The stand-in stops before the shop its handlers read goes away.
  fakeShop shop;
  std::vector<time::Duration> paced;            // guarded by shop.mu
  std::function<Error(const Context&)> onPace;  // after each pause is noted; set before any runs
  std::vector<std::function<void()>> started;   // background work, never run by itself
  shoptest::StandIn standin;
  std::shared_ptr<Partner> partner;
};

}  // namespace veltrano::shop::runtest
