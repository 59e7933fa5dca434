/*
 * Turns an order into the data of its patient labels. Labels reads the order through the shared
 * orderread check, narrows it to one position if asked, and makes one label per package or one for
 * the whole target. The first invalid position ends the call, and labels already made are dropped.
 */
#include "server/internal/domain/printing/patient/patient.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::printing::patient {

namespace {

double grams(weighing::Mass m) { return static_cast<double>(m.Milligrams()) / 1000.0; }

}  // namespace

std::string Error::Message() const {
  if (Code == kCodePositionUnknown) return Sprintf("patient: %s: order has %d positions", Code, Max);
  if (Line <= 0) return "patient: " + Code;
  return Sprintf("patient: position %d: %s", Line, Code);
}

Service::Service(std::shared_ptr<weighing::OrderSource> orders) : orders_(std::move(orders)) {
  if (!orders_) throw Panic("patient: a service needs an order source");
}

Result<std::vector<Label>> Service::Labels(const Context& ctx, const tenant::ID& pharmacy,
                                           const Request& request) const {
  auto order = orderread::Read<Error>(*orders_, ctx, pharmacy, request.Order);
  if (!order) return Fail(order.error());
  const int n = static_cast<int>(order->Items.size());
  if (n == 0) return Fail(Error(kCodePositionUnknown, 0, 0));
  int first = 0;
  int last = n;
  if (request.Position) {
    // With 2 positions the valid values are 0 and 1; 2 is refused with Max 2.
    if (*request.Position < 0 || *request.Position >= n) return Fail(Error(kCodePositionUnknown, 0, n));
    first = *request.Position;
    last = first + 1;
  }

  std::vector<Label> labels;
  // Only the chosen range is checked, so an invalid position does not block a label for another
  // one.
  for (int i = first; i < last; ++i) {
    const weighing::Item& item = order->Items[static_cast<std::size_t>(i)];
    Label base;
    base.Order = request.Order;
    base.Customer = order->Customer;
    base.Kind = item.Kind;
    base.ProductName = std::string(text::TrimSpace(item.Name));
    base.THC = item.THC;
    base.CBD = item.CBD;
    // Numbered by the place in the whole order, also when one position is labelled.
    if (base.ProductName.empty()) return Fail(Error(kCodeProductMissing, i + 1));
    // The target is required even when packages supply the masses on the labels.
    if (!item.TargetStated || item.Target.Milligrams() <= 0) return Fail(Error(kCodeAmountMissing, i + 1));
    if (item.Packages.empty()) {
      base.Grams = grams(item.Target);
      labels.push_back(std::move(base));
      continue;
    }
    const int count = static_cast<int>(item.Packages.size());
    for (int p = 0; p < count; ++p) {
      Label label = base;
      label.Grams = grams(item.Packages[static_cast<std::size_t>(p)]);
      label.Package = p + 1;
      label.Packages = count;
      labels.push_back(std::move(label));
    }
  }
  return labels;
}

}  // namespace veltrano::printing::patient
