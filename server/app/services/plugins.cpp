// The plug-ins in the server: the host with the routes and jobs of every plug-in, the server window's
// plug-in operations and the plug-ins' order status changes.
#include "server/app/services/plugins.h"

#include "server/app/administration/server_admin.h"
#include "server/app/orders/intake_approvals.h"
#include "server/app/writes/writes_orders.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/plugins/label-designer/designer.h"
#include "server/plugins/pickup-terminal/terminal.h"
#include "server/plugins/pinboard/pinboard.h"

namespace veltrano::app {
namespace {

// Appends without clearing, so the lists in deps grow plug-in by plug-in in the order openPlugins
// visits them.
void appendRoutes(std::vector<httpapi::PluginRoute>& to, const std::vector<plugin::Route>& routes) {
  for (const plugin::Route& r : routes) to.push_back(httpapi::PluginRoute{r.Plugin(), r.Pattern(), r.Handler});
}

}  // namespace

std::vector<std::shared_ptr<const plugin::Plugin>> builtinPlugins() {
  return {plugins::pinboard::Declaration(), plugins::pickupterminal::Declaration(),
          plugins::labeldesigner::Declaration()};
}

Result<Context> pluginGate::Admit(const Context& ctx, const tenant::ID& pharmacy, std::string_view pluginID) {
  return service_->Admit(ctx, pharmacy, pluginID);
}

Result<std::vector<pluginhost::Status>> pluginGate::List(const Context& ctx, const tenant::ID& tenant) {
  return service_->List(ctx, tenant);
}

Result<openedPlugins> openPlugins(std::shared_ptr<store::Store> st,
                                  std::vector<std::shared_ptr<const plugin::Plugin>> plugins,
                                  std::shared_ptr<time::Clock> now, const plugin::Services& services,
                                  httpapi::PluginDeps& deps) {
  // The service checks the plug-in list before any builder runs. Nothing has been written to deps
  // at this point, so this failure returns without clearing it.
  auto service = pluginhost::New(st, plugins, now);
  if (!service) return Fail(service.error());
  auto gate = std::make_shared<pluginGate>(*service);
  // Gate and Status share one object over one service, so admission and the status list cannot
  // disagree about which plug-ins are on.
  deps.Gate = gate;
  deps.Status = gate;
  openedPlugins out{*service, {}};
  for (const auto& p : (*service)->Plugins()) {
    const plugin::Host host = plugin::NewHost(st, p, now, services);
    auto routes = p->Routes(host);
    if (!routes) {
      // Resetting the whole struct also drops the gate and whatever earlier plug-ins added. If the
      // second of two plug-ins fails, the first one's routes are already in deps and must not be
      // served.
      deps = httpapi::PluginDeps{};
      return Fail(routes.error());
    }
    auto administration = p->Administration(host);
    if (!administration) {
      deps = httpapi::PluginDeps{};
      return Fail(administration.error());
    }
    auto jobs = p->Jobs(host);
    if (!jobs) {
      deps = httpapi::PluginDeps{};
      return Fail(jobs.error());
    }
    // Reached after all three builders of this plug-in succeeded, so a plug-in is added with its
    // routes, administration routes and jobs together.
    appendRoutes(deps.Routes, *routes);
    appendRoutes(deps.Administration, *administration);
    for (plugin::Job& job : *jobs) out.jobs.push_back(pluginhost::PluginJob{p->ID, std::move(job)});
  }
  return out;
}

pluginHostOpener pluginHostOpenerOf(std::shared_ptr<const pluginhost::Service> service) {
  // The store and clock handed to the opener are ignored, because the captured service was already
  // opened with its own. The capture is copied into each gate, not moved, so the opener can be
  // called more than once.
  return [service = std::move(service)](std::shared_ptr<store::Store>,
                                        std::shared_ptr<time::Clock>) -> Result<printPluginHost> {
    // A missing service is reported when the opener is called, not when it is made.
    if (!service) return Fail(errors::New("app: the plugin host was not opened"));
    return printPluginHost{service->Plugins(), std::make_shared<pluginGate>(service)};
  };
}

Result<Context> serverPlugins::Admit(const Context& ctx, std::string_view plugin_id) {
  // The owner is resolved anew on each call and not kept, so a change of the binding takes effect
  // with the next call. A null reader is passed on as it is; serverBoundOwner turns it into an
  // error.
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  return service_->Admit(ctx, *owner, plugin_id);
}

Result<std::vector<pluginhost::Status>> serverPlugins::List(const Context& ctx) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  return service_->List(ctx, *owner);
}

Result<pluginhost::Status> serverPlugins::Switch(const Context& ctx, std::string_view plugin_id, bool enable,
                                                 std::int64_t revision) {
  auto owner = serverBoundOwner(ctx, bound_.get());
  if (!owner) return Fail(owner.error());
  // The revision is the one the caller last saw. After a first switch with revision 0 the plug-in
  // stands at 1, and a second switch with 0 is refused as a conflict.
  auto status = service_->Switch(ctx, *owner, plugin_id, enable, revision, "admin");
  if (!status) return Fail(status.error());
  // "enabled" is what was asked for, "effective" is what the service reports as the outcome.
  log_.Info("plugin switched by the Server administration", log::String("plugin", std::string(plugin_id)),
            log::Bool("enabled", enable), log::Bool("effective", status->Effective));
  return status;
}

Result<plugin::StatusChanged> pluginOrders::ChangeStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                         const plugin::StatusChange& change) {
  if (!source_) return Fail(apperr::New("internal.unavailable"));
  auto number = orders::ParseOrderNumber(change.OrderNumber);
  if (!number) return Fail(domainfault::Order(number.error()));
  auto target = orders::ParseStatus(change.Status);
  // Text that does not parse and a status that parses but is not known get the same answer, which
  // carries the text as the plug-in sent it.
  if (!target || !orders::IsKnown(*target)) {
    orders::OrderError unknown(orders::kCodeStatusUnknown);
    unknown.Value = change.Status;
    return Fail(domainfault::Order(unknown.ToError()));
  }
  // The lock registry is optional. The plug-in asks with an empty station ID, so a lock held at a
  // real station counts as someone else's and refuses the change.
  if (locks_) {
    const time::Time at = now_ ? now_->Now() : time::Now();
    if (Error err = locks_->Check(ctx, pharmacy, number->String(), stations::StationID{}, at)) {
      if (errors::As<stations::LockError>(err)) return Fail(apperr::New("resource.locked").Wrap(err));
      // A number the lock registry cannot key holds no lock; the write checks the order itself.
      if (!errors::As<stations::ValidationError>(err)) return Fail(err);
    }
  }
  orders::WriteOptions options;
  options.ReleaseGuard = releaseGuard_;
  options.Unattended = change.Unattended;
  options.Resend = change.Resend;
  // Without a mail in the change, the mail options keep their defaults and SendMail is not set
  // here.
  if (change.Mail) {
    options.SendMail = true;
    options.SendBcc = change.Mail->Bcc;
    options.MailTemplateID = change.Mail->TemplateID;
    options.MailSubject = change.Mail->Subject;
    options.MailText = change.Mail->Text;
    options.MailValues = change.Mail->Values;
  }
  zeredivawrites::Actor actor;
  actor.Source = "plugin";
  // The actor travels in the context, where the source reads it back during the write. The same
  // marked context serves the check after the write.
  const Context marked = orders::ReuseReads(zeredivawrites::WithActor(ctx, actor));
  auto result = orders::ChangeStatus(marked, pharmacy, *source_, *number, *target, std::move(options));
  if (!result) return Fail(domainfault::Order(result.error()));
  // With nothing changed or queued, the result alone does not show that the order may be in this
  // status unattended. An order already at pickupready and asked for pickupready ends here, and a
  // refusal by the source replaces the success.
  if (change.Unattended && !result->Changed && !result->Queued) {
    if (Error err = admitUnchanged(marked, pharmacy, *number, *target)) return Fail(domainfault::Order(err));
  }
  return plugin::StatusChanged{result->Changed, result->Queued, result->JobID};
}

Error pluginOrders::admitUnchanged(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                   orders::Status target) {
  // The source may implement either interface; statusAdmission wins when it has both. A source
  // with neither cannot tell, and the change stands as it is.
  auto* admission = dynamic_cast<statusAdmission*>(source_.get());
  auto* queued = dynamic_cast<queuedOrderSource*>(source_.get());
  if (admission == nullptr && queued == nullptr) return {};
  // The order is read through the source so that the check judges its current state. A failed read
  // fails the whole change.
  auto order = source_->Order(ctx, pharmacy, number);
  if (!order) return order.error();
  if (admission != nullptr) return admission->admitUnattended(ctx, pharmacy, target, *order);
  return queued->admitUnattended(ctx, pharmacy, target, *order);
}

}  // namespace veltrano::app
