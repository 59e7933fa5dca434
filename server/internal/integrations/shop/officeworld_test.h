// A partner listing engine on the loopback stand-in for the office crawl and census tests: filtered
// order pages of 50, the batch read and the pharmacy list, with claimed lengths, listings whose total
// changes between pages, refusals for the rate, and a fake clock that the pacing moves on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/log/logtest.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop::officetest {

using namespace std::chrono_literals;
using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 10, 12, 0, 0);
inline constexpr std::int64_t kOwnID = 12;

struct FakeOrder {
  std::string number;
  std::string status = "new";
  time::Time created = time::Date(2026, 3, 1, 10, 0, 0);
  std::int64_t pharmacy = kOwnID;
  std::string payment = "paid";
  std::string prescription = "open";
  std::string delivery = "PICKUP";

  std::string JSON() const {
    return Sprintf(R"({"orderNumber":%q,"pharmacyId":%d,"reservationStatus":%q,"createdAt":%q,"paymentStatus":%q,)"
                   R"("prescriptionStatus":%q,"deliveryType":%q})",
                   number, pharmacy, status, created.FormatRFC3339Nano(), payment, prescription, delivery);
  }
};

// What one listing asks for.
struct ListingQuery {
  std::string status;
  time::Time from, to;
  bool updated = false;
};

// The partner's side; every member is guarded by mu.
struct Engine {
  std::mutex mu;
  std::vector<FakeOrder> orders;
  // A first page claiming this many pages and orders, when set for the query.
  std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(const ListingQuery&)> claim;
  // Listings with more than one page whose later pages report one order more.
  std::int64_t drifting = 0;
  // Order listings answered with 429 before the rest are served.
  std::int64_t rateLimited = 0;
  // Orders of a listing's creation span that the partner also sends past its end.
  time::Duration lateRows{0};
  // The pharmacy list answers 503 this many times.
  std::int64_t pharmaciesFailing = 0;
  // Status, payment or presence changes between the listing and the batch read ("gone": absent).
  std::map<std::string, std::string> batchStatus;
  std::map<std::string, std::string> batchPayment;
  // The numbers a listing of updates since some moment shows.
  std::set<std::string> changed;

  static time::Time parse(const std::string& s) {
    if (s.empty()) return time::Time();
    auto t = time::ParseRFC3339(s);
    return t ? *t : time::Time();
  }

  Answer listing(const net::Values& q) {
    const std::int64_t page = std::stoll(q.Get("page"));
    ListingQuery lq{q.Get("reservationStatus"), parse(q.Get("createdFrom")), parse(q.Get("createdTo")),
                    !q.Get("updatedSince").empty()};
    if (rateLimited > 0) {
      --rateLimited;
      return Answer{429, "{}", {}};
    }
    std::vector<const FakeOrder*> rows;
    for (const auto& o : orders) {
      if (!lq.status.empty() && o.status != lq.status) continue;
      if (lq.updated && changed.count(o.number) == 0) continue;
      if (!lq.from.IsZero() && o.created.Before(lq.from)) continue;
      if (!lq.to.IsZero() && o.created.After(lq.to + lateRows)) continue;
      rows.push_back(&o);
    }
    std::int64_t total = static_cast<std::int64_t>(rows.size());
    std::int64_t pages = (total + 49) / 50;
    if (claim) {
      if (auto c = claim(lq); c && page == 1) {
        std::string first;
        for (std::size_t i = 0; i < rows.size() && i < 50; ++i) first += (first.empty() ? "" : ",") + rows[i]->JSON();
        return pageAnswer(first, 1, c->first, c->second);
      }
    }
    if (page >= 2 && drifting > 0) {
      --drifting;
      return pageAnswer("", page, pages, total + 1);
    }
    std::string joined;
    for (std::int64_t i = (page - 1) * 50; i < total && i < page * 50; ++i) {
      joined += (joined.empty() ? "" : ",") + rows[static_cast<std::size_t>(i)]->JSON();
    }
    return pageAnswer(joined, page, pages, total);
  }

  static Answer pageAnswer(const std::string& rows, std::int64_t page, std::int64_t pages, std::int64_t total) {
    return Answer{
        200,
        Sprintf(R"({"data":{"orders":[%s],"meta":{"pagination":{"page":%d,"pageSize":50,"pageCount":%d,"total":%d}}}})",
                rows, page, pages, total),
        {}};
  }

  Answer batch(const std::string& body) {
    struct request {
      std::vector<std::string> orderNumbers;
      static void JsonFields(json::Fields<request>& f) { f.Field("orderNumbers", &request::orderNumbers); }
    } req;
    if (json::Unmarshal(body, req)) return Answer{400, "{}", {}};
    std::string entries;
    for (const auto& n : req.orderNumbers) {
      std::string order = "null";
      for (const auto& o : orders) {
        if (o.number != n) continue;
        FakeOrder shown = o;
        if (auto it = batchStatus.find(n); it != batchStatus.end()) shown.status = it->second;
        if (auto it = batchPayment.find(n); it != batchPayment.end()) shown.payment = it->second;
        if (shown.status != "gone") order = shown.JSON();
      }
      entries += Sprintf(R"(%s{"orderNumber":%q,"order":%s})", entries.empty() ? "" : ",", n, order);
    }
    return Answer{200, R"({"data":{"orders":[)" + entries + "]}}", {}};
  }

  Answer answer(const Seen& s) {
    std::lock_guard lock(mu);
    auto u = net::ParseRequestURI(s.RequestURI);
    if (!u) return Answer{400, "{}", {}};
    if (u->Path == "/api/v1/orders") return listing(u->Query());
    if (u->Path == "/api/v1/orders/batch") return batch(s.Body);
    if (u->Path == "/api/v1/partner/pharmacies") {
      if (pharmaciesFailing > 0) {
        --pharmaciesFailing;
        return Answer{503, "{}", {}};
      }
      return shoptest::DataAnswer(Sprintf(
          R"({"pharmacies":[{"id":%d,"name":"Nord [TEST]","domain":"127.0.0.1"},{"id":13,"name":"Süd [TEST]"}]})",
          kOwnID));
    }
    return Answer{404, "{}", {}};
  }
};

// The order as the client reads it.
inline Order Detailed(const FakeOrder& f) {
  Order o;
  o.Number = f.number;
  o.Status = f.status;
  o.CreatedAt = f.created;
  o.PharmacyID = f.pharmacy;
  o.Payment = f.payment;
  o.Prescription = f.prescription;
  o.DeliveryType = f.delivery;
  return o;
}

// A context whose office pass has spent its budget.
inline Context Spent() {
  auto pass = std::make_shared<officePass>();
  pass->budget = newOfficeRefreshBudget(
      nullptr, [] { return T0; }, nullptr);
  pass->budget->total = pass->budget->maxRequests;
  return WithValue(Context(), officePassKey, pass);
}

// A client of the engine whose clocks stand at a fake time that every pacing wait moves on.
class World {
 public:
  explicit World(std::shared_ptr<OfficeCrawlStore> store = nullptr, const tenant::ID& pharmacy = kPharmacy,
                 std::shared_ptr<OrderSnapshotStore> snapshots = nullptr)
      : previous_(log::Default()) {
    log::SetDefault(log::Logger(logs));
    auto s = shoptest::StandInSettings(standin, pharmacy, T0);
    s.Now = [this] { return Now(); };
    s.RefreshClock = [this] { return Now(); };
    s.Pace = [this](const Context&, time::Duration d) {
      Advance(d);
      return Error();
    };
    s.OfficeCrawl = std::move(store);
    s.Snapshots = std::move(snapshots);
    partner = *NewPartner(std::move(s));
    standin.Serve([this](const Seen& seen) { return engine.answer(seen); });
  }
  ~World() { log::SetDefault(previous_); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  time::Time Now() {
    std::lock_guard lock(clockMu_);
    return now_;
  }
  void Advance(time::Duration d) {
    std::lock_guard lock(clockMu_);
    now_ = now_ + d;
  }
  void Add(FakeOrder o) {
    std::lock_guard lock(engine.mu);
    engine.orders.push_back(std::move(o));
  }
  // The status filters of the order listings' first pages, in order.
  std::vector<std::string> ListedStatuses() const {
    std::vector<std::string> out;
    for (const auto& s : standin.Requests()) {
      auto u = net::ParseRequestURI(s.RequestURI);
      if (!u || u->Path != "/api/v1/orders" || u->Query().Get("page") != "1") continue;
      out.push_back(u->Query().Get("reservationStatus"));
    }
    return out;
  }
  std::size_t RequestsTo(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& s : standin.Requests()) n += s.RequestURI.starts_with(path) ? 1 : 0;
    return n;
  }
  // The messages logged, in order.
  std::vector<std::string> Messages() {
    std::lock_guard lock(logs->mu);
    std::vector<std::string> out;
    for (const auto& r : logs->records) out.push_back(r.message);
    return out;
  }
  // The one record with msg; fails the test when there is not exactly one.
  log::Record Only(std::string_view msg) {
    std::lock_guard lock(logs->mu);
    std::vector<log::Record> found;
    for (const auto& r : logs->records)
      if (r.message == msg) found.push_back(r);
    EXPECT_EQ(found.size(), 1u) << msg;
    return found.empty() ? log::Record{} : found.front();
  }

  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  shoptest::StandIn standin;
  Engine engine;
  std::shared_ptr<Partner> partner;

 private:
  log::Logger previous_;
  std::mutex clockMu_;
  time::Time now_ = T0;
};

// A store whose loads or saves fail as told.
class failingStore final : public OfficeCrawlStore {
 public:
  Result<std::optional<OfficeCrawl>> LoadOfficeCrawl(const Context& ctx, const tenant::ID& t) const override {
    if (loadErr) return Fail(loadErr);
    return inner.LoadOfficeCrawl(ctx, t);
  }
  Result<std::vector<Order>> LoadOfficeCrawlPart(const Context& ctx, const tenant::ID& t,
                                                 std::int64_t part) const override {
    return inner.LoadOfficeCrawlPart(ctx, t, part);
  }
  Error SaveOfficeCrawl(const Context& ctx, const tenant::ID& t, const OfficeCrawl& crawl,
                        const std::map<std::int64_t, std::vector<Order>>& parts,
                        const std::vector<std::int64_t>& remove) const override {
    ++saves;
    if (saveErr) return saveErr;
    return inner.SaveOfficeCrawl(ctx, t, crawl, parts, remove);
  }
  memoryOfficeCrawlStore inner;
  Error loadErr, saveErr;
  mutable int saves = 0;
};

// The keys of a record, in order.
inline std::vector<std::string> Keys(const log::Record& r) {
  std::vector<std::string> out;
  for (const auto& a : r.attrs) out.push_back(a.key);
  return out;
}

// The attribute of a record under key; empty when absent.
inline log::Value Attr(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return a.value;
  return log::Value();
}

}  // namespace veltrano::shop::officetest
