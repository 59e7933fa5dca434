// The order list cache of one pharmacy, 12 statuses of 500 orders with two lines each, scanned for the
// last order's number: through view (the cached lists themselves) and through read (a copy of each
// list, the reference). Prints the time per scan of each and the ratio read ÷ view; the goal is a
// ratio of at least 10.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/integrations/shop/listcache.h"

namespace {

namespace shop = veltrano::shop;
namespace orders = veltrano::orders;
namespace tenant = veltrano::tenant;
using veltrano::Context;

// Fills a list cache directly with made-up orders, then times two ways of searching it for the
// same order. fill stores one entry per status under this pharmacy, and viaView and viaRead look
// up the same keys in the same status order. nsPerScan runs either one repeatedly and checks that
// every scan found its number. The number sought is the last one filed, so a scan has to pass
// through all the lists.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

void fill(shop::listCache& c, int perStatus) {
  // Runs on across the statuses, so no two orders share a number and only one can match.
  int n = 0;
  for (orders::Status s : orders::AllStatuses()) {
    auto entry = std::make_shared<shop::listEntry>();
    for (int i = 0; i < perStatus; ++i, ++n) {
      shop::Order o;
      o.Number = "ZD-" + std::to_string(100000 + n);
      o.Status = orders::String(s);
      o.CustomerName = "Demo Patient " + std::to_string(n) + " [TEST]";
      for (int l = 0; l < 2; ++l) {
        shop::Line line;
        line.Name = "Blüte " + std::to_string(l) + " [TEST]";
        line.Slug = "bluete-" + std::to_string(l);
        o.Lines.push_back(line);
      }
      o.Shipments = {shop::OrderShipment{"T-" + std::to_string(n), "dhl"}};
      entry->orders.push_back(std::move(o));
    }
    entry->fetchedAt = veltrano::time::Date(2026, 3, 4, 10, 0, 0);
    c.entries[shop::listKey{kPharmacy, s}] = std::move(entry);
  }
}

// The callback can only report through found, so a match does not end the walk through the current
// list; the check after view stops the walk over the statuses. An error from view ends the scan as
// well.
bool viaView(const shop::listCache& c, const std::string& number) {
  bool found = false;
  for (orders::Status s : orders::AllStatuses()) {
    veltrano::Error err = c.view(Context(), kPharmacy, s, [&](const std::vector<shop::Order>& list) {
      for (const auto& o : list)
        if (o.Number == number) found = true;
    });
    if (err || found) break;
  }
  return found;
}

// Returns at the match itself. With the last order as the target this compares as many numbers as
// viaView does.
bool viaRead(const shop::listCache& c, const std::string& number) {
  for (orders::Status s : orders::AllStatuses()) {
    auto got = c.read(Context(), kPharmacy, s);
    if (!got) return false;
    for (const auto& o : got->orders)
      if (o.Number == number) return true;
  }
  return false;
}

template <class F>
double nsPerScan(int rounds, F&& scan) {
  // Only the loop lies between the two clock readings; the hits are checked afterwards, and a miss
  // is reported on stderr without stopping the run.
  const auto start = std::chrono::steady_clock::now();
  int hits = 0;
  for (int i = 0; i < rounds; ++i) hits += scan() ? 1 : 0;
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (hits != rounds) std::fprintf(stderr, "shop_cache: the number was not found\n");
  return ns / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int perStatus = tiny ? 5 : 500;
  const int rounds = tiny ? 1 : 200;
  shop::listCache c(std::chrono::seconds(0), nullptr);
  fill(c, perStatus);
  // fill counts from 100000, so with 12 statuses of 500 orders the last number is ZD-105999, and
  // with 5 each it is ZD-100059.
  const std::string last = "ZD-" + std::to_string(100000 + 12 * perStatus - 1);
  // Warm both paths once.
  (void)viaView(c, last);
  (void)viaRead(c, last);
  const double view = nsPerScan(rounds, [&] { return viaView(c, last); });
  const double read = nsPerScan(rounds, [&] { return viaRead(c, last); });
  std::printf("order list cache, 12 x %d orders, scan for the last number\n", perStatus);
  std::printf("%-28s %14s\n", "path", "us per scan");
  std::printf("%-28s %14.1f\n", "view (no copies)", view / 1000);
  std::printf("%-28s %14.1f\n", "read (copies, reference)", read / 1000);
  std::printf("ratio read / view: %.1f (goal: at least 10)\n", read / view);
  return 0;
}
