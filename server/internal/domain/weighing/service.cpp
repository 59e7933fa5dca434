#include "server/internal/domain/weighing/service.h"

#include "base/format.h"

namespace veltrano::weighing {

namespace detail {
namespace {

// The rebuilt error when its chain holds a weighing Error, else nullopt. Only the standard wrapper
// kinds can be rebuilt; a chain through any other kind is left as it is.
std::optional<veltrano::Error> replaceOrder(const veltrano::Error& err, const std::string& number) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return std::nullopt;
  if (const auto* w = dynamic_cast<const weighing::Error*>(node)) {
    if (!w->Order.empty()) return err;
    weighing::Error copy = *w;
    copy.Order = number;
    return veltrano::Error(copy);
  }
  const bool wrap = dynamic_cast<const WrapError*>(node) != nullptr;
  const bool join = dynamic_cast<const JoinError*>(node) != nullptr;
  if (!wrap && !join && dynamic_cast<const WrapErrors*>(node) == nullptr) return std::nullopt;
  std::vector<veltrano::Error> causes = node->Causes();
  for (auto& cause : causes) {
    auto replaced = replaceOrder(cause, number);
    if (!replaced) continue;
    // A wrapper's text was formatted with its cause's text; it shows the new one.
    std::string text = node->Message();
    const std::string before = cause.Text();
    if (const auto at = text.rfind(before); !before.empty() && at != std::string::npos) {
      text.replace(at, before.size(), replaced->Text());
    }
    cause = *replaced;
    if (join) return errors::Join(std::move(causes));
    if (wrap) return errors::Wrap(std::move(text), cause);
    return MakeError<WrapErrors>(std::move(text), std::move(causes));
  }
  return std::nullopt;
}

}  // namespace

veltrano::Error withOrder(const veltrano::Error& err, const OrderNumber& number) {
  if (!err) return err;
  auto replaced = replaceOrder(err, number.String());
  return replaced ? *replaced : err;
}

}  // namespace detail

Result<std::shared_ptr<const Service>> Service::New(Deps deps) {
  if (!deps.Orders) return Fail(errors::New("weighing: no authoritative order source"));
  if (!deps.ScanOrders) return Fail(errors::New("weighing: no local scan order source"));
  if (!deps.Protocols) return Fail(errors::New("weighing: no protocol repository"));
  if (!deps.Clock) return Fail(errors::New("weighing: no clock"));
  return std::shared_ptr<const Service>(new Service(std::move(deps)));
}

veltrano::Error Service::requireTenant(const tenant::ID& t) {
  if (t.IsZero()) return kErrMissingTenantScope;
  if (auto err = t.Validate()) return errors::Join({kErrMissingTenantScope, err});
  return {};
}

Result<weighing::Order> Service::readOrder(OrderSource& source, const Context& ctx, const tenant::ID& t,
                                           const OrderNumber& number) {
  auto order = source.Order(ctx, t, number);
  if (order) return order;
  if (errors::Is(order.error(), kErrOrderUnknown)) {
    weighing::Error e(kCodeOrderNotFound);
    e.Order = number.String();
    return Fail(e);
  }
  return Fail(errors::Errorf("weighing: reading order %q: %w", number.String(), order.error()));
}

Result<OrderNumber> Service::codedOrder(const Context& ctx, const tenant::ID& t, const OrderNumber& printed) const {
  auto* codes = dynamic_cast<OrderCodes*>(deps_.ScanOrders.get());
  if (codes == nullptr) return printed;
  auto named = codes->Named(ctx, t, printed);
  // Without the names the printed number is still right for every order numbered in upper case.
  if (!named || named->empty()) return printed;
  if (named->size() == 1) return named->front();
  // Orders that differ only in case print the same code: it names none of them for certain.
  weighing::Error e(kCodeOrderNotFound);
  e.Order = printed.String();
  return Fail(e);
}

Result<ScanResult> Service::Scan(const Context& ctx, const tenant::ID& t, std::string_view payload, Room room) const {
  if (auto err = requireTenant(t)) return Fail(err);
  auto number = ParseQR(payload);
  if (!number) return Fail(number.error());
  if (detail::isOrderCode(payload)) {
    number = codedOrder(ctx, t, *number);
    if (!number) return Fail(number.error());
  }

  ScanResult result;
  bool found = false;
  if (room == Room::kFilling && deps_.Partner) {
    // The partner platform has the freshest view of orders being filled; any failure there falls back
    // to the local copy.
    if (auto order = deps_.Partner->Order(ctx, t, *number)) {
      result.Order = std::move(*order);
      found = true;
    }
  }
  if (!found) {
    auto order = readOrder(*deps_.ScanOrders, ctx, t, *number);
    if (!order) return Fail(order.error());
    result.Order = std::move(*order);
  }
  result.Target = TargetOf(result.Order.Items);

  auto latest = deps_.Protocols->Latest(ctx, t, *number);
  if (latest) {
    result.Existing = std::move(*latest);
  } else if (!errors::Is(latest.error(), kErrNoProtocolRecord)) {
    return Fail(errors::Errorf("weighing: reading the protocol: %w", latest.error()));
  }
  return result;
}

}  // namespace veltrano::weighing
