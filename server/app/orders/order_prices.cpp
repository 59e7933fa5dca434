/*
 * Fills gaps in order details items by matching them with shop lines and catalogue products on a
 * shared key. Both fillers work alike: a key function for either side goes to enrichment::Join
 * with a merge function, and the joined values are moved back into the view by index. The code
 * therefore counts on one row per item, in item order. Prices take a second pass over the live
 * order's other lines, while product numbers draw on a list merged from the local products and the
 * catalogue snapshot.
 */
#include "server/app/orders/order_prices.h"

#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/platform/enrichment/enrichment.h"

namespace veltrano::app {

using httpapi::OrderItemView;

// The digit and the \x1f separator keep the kinds apart: " abc " gives "1\x1fabc" for a flower and
// "2\x1fabc" for an extract, so equal texts of different kinds cannot match.
std::optional<std::string> catalogueKey(inventory::Kind kind, std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  if (kind == inventory::Kind::kFlower) return "1\x1f" + std::string(trimmed);
  if (kind == inventory::Kind::kExtract) return "2\x1f" + std::string(trimmed);
  return std::nullopt;
}

namespace {

std::optional<std::string> orderItemProductKey(const OrderItemView& item) {
  if (item.type == "flower") return catalogueKey(inventory::Kind::kFlower, item.slug);
  if (item.type == "extract") return catalogueKey(inventory::Kind::kExtract, item.slug);
  return std::nullopt;
}

std::optional<std::string> lineKey(const shop::Line& line) { return catalogueKey(line.Kind, line.Slug); }

// The partner's id takes precedence and the slug steps in only when that id is blank. An item's
// slug is thus compared with whichever of the two the product yields.
std::optional<std::string> localOrderProductKey(const inventory::Product& p) {
  return catalogueKey(p.Kind, text::TrimSpace(p.PartnerID).empty() ? p.Slug : p.PartnerID);
}

// An item keeps its own price; a line's is taken only for the very same positive amount.
OrderItemView withHistoricalPrice(const OrderItemView& item, const shop::Line& line) {
  if (item.pricePerGram || !item.amount) return item;
  auto [amount, amountSet] = line.Amount.Get();
  auto [price, priceSet] = line.PricePerGram.Get();
  // A price of zero is taken, a negative one is not. An item of 5 finds no price on a line of 10,
  // even when their keys match.
  if (!amountSet || amount <= 0 || amount != *item.amount || !priceSet || price < 0) return item;
  OrderItemView out = item;
  out.pricePerGram = price;
  return out;
}

}  // namespace

httpapi::OrderDetailsView supplementOrderPrices(httpapi::OrderDetailsView view, const shop::Order& live) {
  auto first = enrichment::Join(view.items, live.Lines, orderItemProductKey, lineKey, withHistoricalPrice);
  if (!live.OtherLines.empty()) {
    // Only items the first pass found no line for, still unpriced, by their slug alone.
    using Row = enrichment::Result<OrderItemView>;
    auto rowSlug = [](const Row& r) -> std::optional<std::string> {
      std::string_view slug = text::TrimSpace(r.Value.slug);
      // A blank key keeps a row out of the second pass. Rows that found a line earlier stay out
      // even if still unpriced, for instance because the amounts differed.
      if (r.State != enrichment::State::kMissing || r.Value.pricePerGram || slug.empty()) return std::nullopt;
      return std::string(slug);
    };
    auto otherSlug = [](const shop::Line& l) -> std::optional<std::string> {
      if (l.Slug.empty()) return std::nullopt;
      return l.Slug;
    };
    // The row's state is carried over unchanged; only its item can gain a price.
    auto price = [](const Row& r, const shop::Line& l) { return Row{withHistoricalPrice(r.Value, l), r.State}; };
    auto second = enrichment::Join(first, live.OtherLines, rowSlug, otherSlug, price);
    // The second join wraps the first one's rows, so its Value is itself a row and can replace
    // first[i] whole.
    for (std::size_t i = 0; i < second.size(); ++i) first[i] = std::move(second[i].Value);
  }
  for (std::size_t i = 0; i < first.size(); ++i) view.items[i] = std::move(first[i].Value);
  return view;
}

// A failure of the local source fails the call, whereas a failing or null snapshot only leaves its
// products out.
Result<std::vector<inventory::Product>> orderProductSources::All(const Context& ctx, const tenant::ID& pharmacy) {
  if (Error err = pharmacy.Validate()) return Fail(err);
  std::vector<inventory::Product> out;
  if (local != nullptr) {
    auto products = local->All(ctx, pharmacy);
    if (!products) return Fail(products.error());
    out = std::move(*products);
  }
  if (snapshot == nullptr) return out;
  auto catalog = snapshot->Snapshot(ctx, pharmacy);
  if (!catalog || *catalog == nullptr) return out;
  std::unordered_set<std::string> held;
  for (const inventory::Product& p : out) {
    if (auto key = localOrderProductKey(p)) held.insert(*key);
  }
  for (const inventory::CatalogProduct& c : (*catalog)->Products()) {
    auto key = catalogueKey(c.Kind, c.PartnerProductID);
    // One insert does two jobs: it skips products already held locally and repeats within the
    // snapshot, where the first wins. With a local flower "a1", a snapshot flower "a1" is dropped
    // but an extract "a1" is added. A repeated key would cost the item its unique match.
    if (!key || !held.insert(*key).second) continue;
    inventory::Product p;
    p.PartnerID = c.PartnerProductID;
    p.Kind = c.Kind;
    p.PZN = c.PZN;
    out.push_back(std::move(p));
  }
  return out;
}

Result<httpapi::OrderDetailsView> productOrderDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                    const orders::OrderNumber& order) {
  auto view = source_->OrderDetails(ctx, pharmacy, order);
  if (!view) return view;
  if (Error err = pharmacy.Validate()) return Fail(err);
  if (products_ == nullptr) return view;
  auto products = products_->All(ctx, pharmacy);
  // Checked before the product result, so that a cancelled request ends in its own error and not
  // in a view that merely looks unfilled.
  if (ctx.Done()) return Fail(ctx.Err());
  if (!products) return view;
  auto enrich = [](const OrderItemView& item, const inventory::Product& p) {
    // A product number already on the item wins over the catalogue's, even where they differ.
    if (!text::TrimSpace(item.pzn).empty()) return item;
    OrderItemView out = item;
    out.pzn = std::string(text::TrimSpace(p.PZN));
    return out;
  };
  auto joined = enrichment::Join(view->items, *products, orderItemProductKey, localOrderProductKey, enrich);
  for (std::size_t i = 0; i < joined.size(); ++i) view->items[i] = std::move(joined[i].Value);
  return view;
}

}  // namespace veltrano::app
