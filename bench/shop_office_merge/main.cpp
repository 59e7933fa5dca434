// The office set of a large crawl: 20 parts of 500 orders with two lines each and an overlay of 1,000
// orders (half of them replacing part orders) merged with mergeOfficeParts, beside the reference of
// the same orders inserted into a plain std::unordered_map by number. Prints the best time of each and
// the ratio merge ÷ reference; the goal is a ratio under 4.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/best_time.h"
#include "server/internal/integrations/shop/officewindows.h"

namespace {

namespace shop = veltrano::shop;

shop::Order order(int n, const char* status) {
  shop::Order o;
  o.Number = "ZD-" + std::to_string(100000 + n);
  o.Status = status;
  o.CustomerName = "Demo Patient " + std::to_string(n) + " [TEST]";
  for (int l = 0; l < 2; ++l) {
    shop::Line line;
    line.Name = "Blüte " + std::to_string(l) + " [TEST]";
    line.Slug = "bluete-" + std::to_string(l);
    o.Lines.push_back(line);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int perPart = tiny ? 5 : 500;
  const int partCount = 20;
  const int overlaySize = tiny ? 10 : 1000;
  const int rounds = tiny ? 1 : 20;

  std::vector<std::vector<shop::Order>> parts(partCount);
  for (int p = 0; p < partCount; ++p)
    for (int i = 0; i < perPart; ++i) parts[p].push_back(order(p * perPart + i, "new"));
  // Half the overlay replaces orders of the parts, half is new.
  std::vector<shop::Order> overlay;
  for (int i = 0; i < overlaySize; ++i) overlay.push_back(order(i % 2 == 0 ? i : partCount * perPart + i, "confirmed"));

  std::size_t sink = 0;
  const double merge = veltrano::bench::best(rounds, [&] {
    auto set = shop::mergeOfficeParts(parts, overlay, {}, {});
    if (!set) std::fprintf(stderr, "shop_office_merge: %s\n", set.error().Text().c_str());
    sink += set ? set->orders().size() : 0;
  });
  const double reference = veltrano::bench::best(rounds, [&] {
    std::unordered_map<std::string, shop::Order> byNumber;
    std::vector<std::string> numbers;
    for (const auto& part : parts)
      for (const auto& o : part) {
        if (byNumber.emplace(o.Number, o).second) numbers.push_back(o.Number);
      }
    for (const auto& o : overlay) {
      auto [it, added] = byNumber.insert_or_assign(o.Number, o);
      if (added) numbers.push_back(o.Number);
    }
    std::vector<shop::Order> out;
    out.reserve(numbers.size());
    for (const auto& n : numbers) out.push_back(byNumber.at(n));
    sink += out.size();
  });
  std::printf("office set of %d parts x %d orders and an overlay of %d\n", partCount, perPart, overlaySize);
  std::printf("%-36s %12s\n", "path", "ms (best)");
  std::printf("%-36s %12.2f\n", "mergeOfficeParts", merge);
  std::printf("%-36s %12.2f\n", "unordered_map insert loop (reference)", reference);
  std::printf("ratio merge / reference: %.2f (goal: under 4) (%zu)\n", merge / reference, sink % 10);
  return 0;
}
