// One refresh's result, 12 statuses of 500 orders with two lines each and the detail snapshot of the
// reservation orders, stored through storeOrderCaches into the caches and an in-memory store that
// keeps its own copy; the reference is one plain deep copy of the same lists and snapshot. Prints the
// time of each and the ratio store ÷ copy; the goal is a ratio under 3.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/integrations/shop/partner.h"

namespace {

namespace shop = veltrano::shop;
namespace orders = veltrano::orders;
namespace tenant = veltrano::tenant;
using veltrano::Context;
using veltrano::Error;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// One fixed instant serves as the snapshot time, as LinesReadAt and as the partner's clock, so
// every run stores the same data and no entry looks older than another.
const veltrano::time::Time kAt = veltrano::time::Date(2026, 3, 4, 10, 0, 0);

// Keeps the last replacement, as the stored snapshots would.
class keepingStore final : public shop::OrderSnapshotStore {
 public:
  // Both loads return an empty optional, which is a success with nothing stored, not an error.
  // Whatever ReplaceOrderSnapshots kept is not handed back.
  veltrano::Result<std::optional<shop::OrderStatusSnapshot>> LoadOrderStatusSnapshot(const Context&, const tenant::ID&,
                                                                                     orders::Status) const override {
    return std::optional<shop::OrderStatusSnapshot>();
  }
  veltrano::Result<std::optional<shop::OrderDetailSnapshot>> LoadOrderDetailSnapshot(const Context&,
                                                                                     const tenant::ID&) const override {
    return std::optional<shop::OrderDetailSnapshot>();
  }
  // The arguments are copied in full while the lock is held, so a measured store includes one more
  // deep copy of the lists and the details, and the freeing of the previous ones.
  Error ReplaceOrderSnapshots(const Context&, const tenant::ID&, const std::vector<shop::OrderStatusSnapshot>& lists,
                              const shop::OrderDetailSnapshot& details) const override {
    std::lock_guard lock(mu_);
    lists_ = lists;
    details_ = details;
    return Error();
  }
  Error DeleteOrderSnapshots(const Context&, const tenant::ID&) const override { return Error(); }

 private:
  // The members are mutable because the overridden methods are const.
  mutable std::mutex mu_;
  mutable std::vector<shop::OrderStatusSnapshot> lists_;
  mutable shop::OrderDetailSnapshot details_;
};

struct refresh {
  shop::StatusLists lists;
  shop::OrderDetailSnapshot details;
};

// Gives each status perStatus orders. The counter n runs on across the statuses, so no order
// number repeats: with 500 per status the second status starts at ZD-100500. An order whose status
// reserves stock also goes into the detail snapshot, as a second copy together with its number.
refresh build(int perStatus) {
  refresh r;
  // Orders and ReservationNumbers start as present but empty vectors, because the loop below
  // pushes through them with -> and that needs a value to be there.
  r.details =
      shop::OrderDetailSnapshot{std::vector<shop::Order>{}, std::vector<std::string>{}, kAt, true, std::nullopt};
  int n = 0;
  for (orders::Status s : orders::AllStatuses()) {
    auto& list = r.lists[s];
    for (int i = 0; i < perStatus; ++i, ++n) {
      shop::Order o;
      o.Number = "ZD-" + std::to_string(100000 + n);
      o.Status = orders::String(s);
      o.CustomerName = "Demo Patient " + std::to_string(n) + " [TEST]";
      o.DeliveryType = "PICKUP";
      o.Carrier.ShippingMethod = "PICKUP";
      for (int l = 0; l < 2; ++l) {
        shop::Line line;
        line.Name = "Blüte " + std::to_string(l) + " [TEST]";
        line.Slug = "bluete-" + std::to_string(l);
        o.Lines.push_back(line);
      }
      o.LinesReadAt = kAt;
      list.push_back(o);
      if (orders::ReservesStock(s)) {
        r.details.Orders->push_back(o);
        r.details.ReservationNumbers->push_back(o.Number);
      }
    }
  }
  return r;
}

// Returns the mean over the rounds, not the best one, so a single slow round shifts the figure.
template <class F>
double usPer(int rounds, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int perStatus = tiny ? 5 : 500;
  const int rounds = tiny ? 1 : 20;
  const refresh r = build(perStatus);

  shop::PartnerSettings s;
  s.Pharmacy = kPharmacy;
  s.Base = "https://partner.invalid/api/v1";
  s.Key = "k";
  s.Now = [] { return kAt; };
  s.Snapshots = std::make_shared<keepingStore>();
  auto partner = shop::NewPartner(std::move(s));
  if (!partner) {
    std::fprintf(stderr, "shop_store: %s\n", partner.error().Text().c_str());
    return 1;
  }
  // A failed store is reported on stderr and the run goes on, so the ratio means something only
  // when stderr stays empty.
  auto store = [&] {
    Error err = (*partner)->storeOrderCaches(Context(), kPharmacy, 0, 0, r.lists, nullptr, r.details);
    if (err) std::fprintf(stderr, "shop_store: %s\n", err.Text().c_str());
  };
  std::size_t sink = 0;
  // The copy dies at the end of the call, so the reference pays for freeing as well as copying.
  // The sizes go into sink so that the copy has a visible use.
  auto copy = [&] {
    refresh c{r.lists, shop::cloneOrderDetailSnapshot(r.details)};
    sink += c.lists.size() + c.details.Orders->size();
  };
  // One unmeasured run of each comes first, so that the first filling of the caches and of the
  // heap stays out of the figures.
  store();
  copy();
  const double stored = usPer(rounds, store);
  const double copied = usPer(rounds, copy);
  std::printf("order caches stored, 12 x %d orders (%zu in the detail snapshot)\n", perStatus,
              r.details.Orders->size());
  std::printf("%-34s %12s\n", "path", "us per store");
  std::printf("%-34s %12.0f\n", "storeOrderCaches (in-memory store)", stored);
  std::printf("%-34s %12.0f\n", "plain deep copy (reference)", copied);
  std::printf("ratio store / copy: %.2f (goal: under 3)\n", stored / copied);
  return sink == 0 ? 1 : 0;
}
