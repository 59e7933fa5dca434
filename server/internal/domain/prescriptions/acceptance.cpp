/*
 * Decides whether a prescription can be filled from the catalog and whether its products are
 * assigned. acceptanceLines picks one list of lines, each with a function that finds its catalog
 * row; evaluatePrescriptionItems judges those lines one by one for display, while
 * evaluateAvailability gives a single answer, adding up lines of the same product and subtracting
 * reservations. Both share the sale and stock checks, so their reasons agree. The remaining
 * functions look at the assigned products and at the dashboard's JSON for them.
 */
#include <map>

#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/domain/prescriptions/internal.h"

namespace veltrano::prescriptions {
namespace {

constexpr std::size_t kMaxOrderProducts = 100;

// Empty when the row may be sold.
Reason sellable(const Index& index, std::string_view id) {
  // The partner's refusal goes before the offline check, so a row with both reports the partner's
  // reason. Callers may dereference index.row(id) once this returns empty, as a missing row has
  // its own reason.
  const CatalogProduct* row = index.row(id);
  if (row == nullptr) return kReasonProductUnmatched;
  if (!row->PartnerRefusal.empty()) return row->PartnerRefusal;
  if (!row->Online) return kReasonProductOffline;
  return Reason();
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// A JSON number whose value is not zero, or a string that is neither blank nor "0".
bool assignedID(const json::Value& id) {
  if (id.IsNumber()) {
    // The value counts, not the spelling: 0, -0, 0.0 and 0e5 are all zero.
    for (const char c : id.Text()) {
      // Digits after the exponent sign do not make a number non-zero: 0e5 stops here with only a 0
      // seen, while 0.5e3 has already returned at the 5.
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return true;
    }
    return false;
  }
  if (id.IsString()) {
    const std::string_view s = text::TrimSpace(id.Text());
    return !s.empty() && s != "0";
  }
  return false;
}

// The member matched as the JSON decoder matches record fields: without regard to case, the last wins.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object.Members()) {
    // No early exit, so that a later duplicate replaces an earlier one.
    if (text::EqualFold(m.name, name)) found = &m.value;
  }
  return found;
}

}  // namespace

bool Prescription::assignment() const {
  if (!ZeredivaProducts || ZeredivaProducts->empty()) return false;
  for (const ZeredivaProduct& z : *ZeredivaProducts) {
    // All or nothing: one entry without quantity or reference makes acceptanceLines fall back to
    // the listed products for the whole prescription.
    if (!z.Quantity.Present || z.reference().empty()) return false;
  }
  return true;
}

bool Prescription::novemberAssignment() const {
  if (!ZeredivaProducts) return false;
  for (const ZeredivaProduct& z : *ZeredivaProducts) {
    // One filled field in one entry is enough. Entries that carry nothing but a reference do not
    // count.
    if (z.Quantity.Present || !blank(z.Name) || !blank(z.Category)) return true;
  }
  return false;
}

std::vector<acceptanceLine> acceptanceLines(const Prescription& p) {
  std::vector<acceptanceLine> lines;
  if (p.assignment()) {
    for (const ZeredivaProduct& z : *p.ZeredivaProducts) {
      // The entry is captured by copy, so the line does not depend on the prescription staying
      // alive.
      lines.push_back({z.Name, z.Quantity, [z](const Index& index) { return index.matchAssigned(z); }});
    }
    return lines;
  }
  if (!p.Products) return lines;
  for (const Item& item : *p.Products) {
    lines.push_back({item.Name, item.Quantity, [item](const Index& index) { return index.match(item); }});
  }
  return lines;
}

StockFigure knownStock(const CatalogProduct& row) {
  // Only meaningful once the caller has ruled out StockUnknown; a figure that cannot be read is a
  // catalog fault, not a stock of zero.
  Result<Weight> w = row.StockAvailable.Weight();
  if (!w) return StockFigure{Weight(), kReasonCatalogInvalid};
  return StockFigure{*w, Reason()};
}

std::vector<ItemVerdict> evaluatePrescriptionItems(const Index& index, const Prescription& p) {
  const std::vector<acceptanceLine> lines = acceptanceLines(p);
  std::vector<ItemVerdict> verdicts;
  // Lines beyond the limit get no verdict here, whereas evaluateAvailability refuses such a
  // prescription outright.
  for (std::size_t i = 0; i < lines.size() && i < kMaxAcceptanceLines; ++i) {
    const acceptanceLine& line = lines[i];
    ItemVerdict& v = verdicts.emplace_back();
    v.Position = static_cast<int>(i);
    v.Name = line.name;
    Weight w;
    // An absent quantity is no error here: the line keeps the default weight and goes on to
    // matching, so its product can still be shown.
    if (line.quantity.Present) {
      Result<Weight> parsed = line.quantity.Weight();
      if (!parsed || parsed->Milligrams() > kMaxLineMilligrams) {
        v.Reason = kReasonPrescriptionInvalid;
        continue;
      }
      w = *parsed;
    }
    v.Requested = w;
    const CatalogMatch m = line.match(index);
    if (!m.Reason.empty()) {
      v.Reason = m.Reason;
      continue;
    }
    v.CatalogID = m.CatalogID;
    if (Reason refusal = sellable(index, m.CatalogID); !refusal.empty()) {
      v.Reason = refusal;
      continue;
    }
    const CatalogProduct& row = *index.row(m.CatalogID);
    if (row.StockUnknown) {
      v.Reason = kReasonStockUnknown;
      continue;
    }
    const StockFigure stock = knownStock(row);
    if (!stock.Reason.empty()) {
      v.Reason = stock.Reason;
      continue;
    }
    v.Available = stock.Available;
    // Each line is compared with the full stock, without reservations or other lines of the same
    // product. The second test refuses an empty stock even when nothing was requested.
    if (stock.Available < v.Requested || stock.Available.Milligrams() < 1) {
      v.Reason = kReasonStockInsufficient;
      continue;
    }
    v.OK = true;
    v.Reason = kReasonAccepted;
  }
  return verdicts;
}

Availability evaluateAvailability(const Index& index, const Reservations& reserved, const Prescription& p,
                                  bool acceptUnknownStock) {
  auto refuse = [](const Reason& reason) { return Availability{false, reason, {}, {}}; };
  if (boundedIdentity(p.ID).empty() || p.Status != kStatusNew) return refuse(kReasonPrescriptionInvalid);
  // The listed products decide, even when complete assigned products exist.
  if (!p.Products || p.Products->empty()) return refuse(kReasonPrescriptionEmpty);
  const std::vector<acceptanceLine> lines = acceptanceLines(p);
  // Both lists are measured, because lines may hold the assigned products while Products is the
  // longer list.
  if (p.Products->size() > kMaxAcceptanceLines || lines.size() > kMaxAcceptanceLines || index.empty()) {
    return refuse(kReasonPrescriptionInvalid);
  }
  // Byte order of the ids: std::string compares its chars as unsigned.
  std::map<std::string, std::int64_t> requested;
  for (const acceptanceLine& line : lines) {
    Result<Weight> w = line.quantity.Weight();
    if (!w || w->Milligrams() < 1 || w->Milligrams() > kMaxLineMilligrams) return refuse(kReasonPrescriptionInvalid);
    const CatalogMatch m = line.match(index);
    if (!m.Reason.empty()) return refuse(m.Reason);
    std::int64_t& total = requested[m.CatalogID];
    total += w->Milligrams();
    // Checked after every addition, so the sum never exceeds twice the line limit. Two lines of
    // one product, each within the limit, are refused if together they pass it.
    if (total > kMaxLineMilligrams) return refuse(kReasonPrescriptionInvalid);
  }
  Availability out;
  for (const auto& [id, total] : requested) {
    if (Reason refusal = sellable(index, id); !refusal.empty()) return refuse(refusal);
    const CatalogProduct& row = *index.row(id);
    if (row.StockUnknown) {
      // Not a refusal yet: a later product that is offline or short still decides the answer. As
      // the map is sorted, the lowest failing id gives the reason.
      out.UnknownStock.push_back(id);
      continue;
    }
    const StockFigure stock = knownStock(row);
    if (!stock.Reason.empty()) return refuse(stock.Reason);
    // With 10000 mg in stock and 4000 mg reserved, a total of 6000 mg passes and 6001 mg is
    // refused.
    if (stock.Available.Milligrams() - reserved.Of(id).Milligrams() < total) return refuse(kReasonStockInsufficient);
    out.Allocations.push_back(Allocation{id, Weight(total)});
  }
  // The unknown ids stay in the answer so the caller can name them, but a refusal must not carry
  // allocations. With acceptUnknownStock set, those products are accepted without an allocation.
  if (!out.UnknownStock.empty() && !acceptUnknownStock) {
    out.Reason = kReasonStockUnknown;
    out.Allocations.clear();
    return out;
  }
  out.Accepted = true;
  out.Reason = kReasonAccepted;
  return out;
}

std::vector<OrderProduct> ConfirmationOrderProducts(const Prescription& p) {
  std::vector<OrderProduct> out;
  if (!p.ZeredivaProducts) return out;
  for (const ZeredivaProduct& z : *p.ZeredivaProducts) {
    if (out.size() == kMaxOrderProducts) break;
    std::string reference = z.reference();
    if (!reference.empty()) out.push_back(OrderProduct{std::move(reference)});
  }
  return out;
}

bool productsUnassigned(const Prescription& p) {
  const std::size_t assigned = p.ZeredivaProducts ? p.ZeredivaProducts->size() : 0;
  const std::size_t references = ConfirmationOrderProducts(p).size();
  // Entries without a reference were left out above: three assigned products with two references
  // count as unassigned. Zero references also covers a prescription with no assigned products.
  if (references == 0 || references < assigned) return true;
  if (!p.novemberAssignment()) return false;
  for (const ZeredivaProduct& z : *p.ZeredivaProducts) {
    // Once any entry shows details, every entry must have a quantity.
    if (!z.Quantity.Present) return true;
  }
  if (p.DashboardOrderProducts.empty()) return false;
  return !DashboardPairsAssigned(p.DashboardOrderProducts.text);
}

bool DashboardPairsAssigned(std::string_view raw) {
  Result<json::Value> doc = json::Parse(raw);
  // Unreadable JSON, a non-array and an empty array all count as not assigned; from here on a
  // single bad element decides for the whole list.
  if (!doc || !doc->IsArray() || doc->Items().empty()) return false;
  for (const json::Value& element : doc->Items()) {
    if (!element.IsObject()) return false;
    const json::Value* product = member(element, "zeredivaProduct");
    if (product == nullptr || !product->IsObject()) return false;
    const json::Value* id = member(*product, "id");
    if (id == nullptr || !assignedID(*id)) return false;
  }
  return true;
}

}  // namespace veltrano::prescriptions
