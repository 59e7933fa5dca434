/*
 * Turns a weighing order into the lines of a blank working form. Form reads the order from its
 * source, and linesOf then checks and converts the positions, stopping at the first fault, so a
 * form is never returned with some lines missing.
 */
#include "server/internal/domain/printing/blank/blank.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::printing::blank {

namespace {

// Dividing as a double keeps the fraction: 1500 mg gives 1.5 g.
double grams(weighing::Mass m) { return static_cast<double>(m.Milligrams()) / 1000.0; }

Result<std::vector<Line>> linesOf(const weighing::Order& order) {
  if (order.Items.empty()) return Fail(Error(kCodeRequired));
  // The limit comes before any position is looked at.
  if (order.Items.size() > static_cast<std::size_t>(kMaxPositions))
    return Fail(Error(kCodeOutOfRange, 0, kMaxPositions));
  std::vector<Line> lines;
  for (std::size_t i = 0; i < order.Items.size(); ++i) {
    const weighing::Item& item = order.Items[i];
    const int n = static_cast<int>(i) + 1;
    Line line;
    line.Name = std::string(text::TrimSpace(item.Name));
    if (line.Name.empty()) return Fail(Error(kCodeRequired, n));
    if (!item.TargetStated || item.Target.Milligrams() <= 0) return Fail(Error(kCodeOutOfRange, n));
    line.Grams = grams(item.Target);
    line.Kind = item.Kind;
    for (weighing::Mass p : item.Packages) line.Packages.push_back(grams(p));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string Error::Message() const {
  // Must come before the general case below, which would drop the limit from the text.
  if (Code == kCodeOutOfRange && Line == 0) return Sprintf("blank: a working form takes at most %d positions", Max);
  if (Line <= 0) return "blank: " + Code;
  return Sprintf("blank: position %d: %s", Line, Code);
}

Service::Service(std::shared_ptr<weighing::OrderSource> orders) : orders_(std::move(orders)) {
  // Refusing null here lets Form dereference the source without a check.
  if (!orders_) throw Panic("blank: a service needs an order source");
}

Result<Form> Service::Form(const Context& ctx, const tenant::ID& pharmacy, const Request& request) const {
  auto order = orderread::Read<Error>(*orders_, ctx, pharmacy, request.Order);
  if (!order) return Fail(order.error());
  auto lines = linesOf(*order);
  if (!lines) return Fail(lines.error());
  // The namespace is needed because inside the class Form names this method.
  return blank::Form{request.Order, order->Customer, order->Kind(), std::move(*lines)};
}

}  // namespace veltrano::printing::blank
