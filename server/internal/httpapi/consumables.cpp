/*
 * Serves list, create, update and delete of a pharmacy's consumables over HTTP. A request first
 * passes begin, which yields the tenant or has already answered the refusal; then the handler
 * calls the service and renders a view, or the API error that consumablesFault makes of a failure.
 * The two numbers of a body travel as raw JSON text, so judging them is left to the service. The
 * handlers share nothing but the service pointer, which each lambda copies and thereby keeps
 * alive.
 */
#include "server/internal/httpapi/consumables.h"

#include <optional>
#include <string>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

Result<std::vector<consumables::Consumable>> consumablesDomain::All(const Context& ctx, const tenant::ID& pharmacy) {
  return service_->All(ctx, pharmacy);
}
Result<consumables::Summary> consumablesDomain::Summary(const Context& ctx, const tenant::ID& pharmacy) {
  return service_->Summary(ctx, pharmacy);
}
Result<consumables::Consumable> consumablesDomain::Create(const Context& ctx, const tenant::ID& pharmacy,
                                                          const consumables::Input& input) {
  return service_->Create(ctx, pharmacy, input);
}
Result<consumables::Consumable> consumablesDomain::Update(const Context& ctx, const tenant::ID& pharmacy,
                                                          std::string_view id, const consumables::Patch& patch) {
  return service_->Update(ctx, pharmacy, id, patch);
}
veltrano::Error consumablesDomain::Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) {
  return service_->Remove(ctx, pharmacy, id);
}

namespace {

// The field's param when the name is a registered wire field.
apperr::ParamMap fieldParam(std::string_view name) {
  apperr::ParamMap m;
  // An unregistered name leaves the map empty, so the fault goes out without a field member.
  if (auto field = apperr::LookupField(name)) m["field"] = field->String();
  return m;
}

}  // namespace

Error consumablesFault(const Error& err) {
  if (!err) return Error();
  // Tested before the service's own error type, so a fault that already has an API code keeps that
  // code and its params.
  if (apperr::From(err)) return err;
  const auto* e = errors::As<consumables::Error>(err);
  if (e == nullptr) return apperr::Internal(err);
  if (e->Code == consumables::kCodeRequired) {
    return apperr::New(e->Code).WithParams(apperr::MustParams(fieldParam(e->Field))).Wrap(err);
  }
  if (e->Code == consumables::kCodeOutOfRange) {
    // The bounds go out beside the field: a refused pricePerUnit gives field "pricePerUnit", min
    // -1000000 and max 1000000.
    apperr::ParamMap m = fieldParam(e->Field);
    m["min"] = -consumables::kBound;
    m["max"] = consumables::kBound;
    return apperr::New(e->Code).WithParams(apperr::MustParams(m)).Wrap(err);
  }
  if (e->Code == consumables::kCodeNotFound) return apperr::New(e->Code).Wrap(err);
  // A service code without a branch above ends here as an internal error, so a new code needs its
  // own branch before clients can see it.
  return apperr::Internal(err);
}

namespace {

// The create body. The numbers stay raw so that a quoted text, a null and a left-out member, which
// arrives as empty text, remain distinguishable for the service.
struct consumableRequest {
  std::string name;
  json::RawMessage pricePerUnit;
  json::RawMessage perOrder;
  std::optional<consumables::Supplier> supplier;
  std::string notes;

  static void JsonFields(json::Fields<consumableRequest>& f) {
    using B = consumableRequest;
    f.Field("name", &B::name);
    f.Field("pricePerUnit", &B::pricePerUnit);
    f.Field("perOrder", &B::perOrder);
    f.Field("supplier", &B::supplier);
    f.Field("notes", &B::notes);
  }
};

// The update body. An optional member without a value means "not sent", and a JSON null on notes
// counts the same; the raw numbers keep null as text instead.
struct consumablePatch {
  std::optional<std::string> name;
  json::RawMessage pricePerUnit;
  json::RawMessage perOrder;
  std::optional<consumables::Supplier> supplier;
  std::optional<std::string> notes;

  static void JsonFields(json::Fields<consumablePatch>& f) {
    using B = consumablePatch;
    f.Field("name", &B::name);
    f.Field("pricePerUnit", &B::pricePerUnit);
    f.Field("perOrder", &B::perOrder);
    f.Field("supplier", &B::supplier);
    f.Field("notes", &B::notes);
  }
};

// One consumable as answered. Without a price, pricePerUnit and costPerCustomer appear as null
// rather than being dropped, so clients find the same members on each item.
struct consumableView {
  std::string id;
  std::string name;
  consumables::Supplier supplier;
  std::optional<double> pricePerUnit;
  double perOrder = 1;
  std::optional<double> costPerCustomer;
  std::string notes;

  static void JsonFields(json::Fields<consumableView>& f) {
    using V = consumableView;
    f.Field("id", &V::id);
    f.Field("name", &V::name);
    f.Field("supplier", &V::supplier);
    f.Field("pricePerUnit", &V::pricePerUnit);
    f.Field("perOrder", &V::perOrder);
    f.Field("costPerCustomer", &V::costPerCustomer);
    f.Field("notes", &V::notes);
  }
};

consumableView consumableViewOf(const consumables::Consumable& c) {
  // Filled by position, so the order must follow the member declarations; id and name are both
  // strings, and swapping them would still compile. The cost is computed at this point: 2.35 at
  // 2.5 per order shows as 5.88.
  return consumableView{c.ID, c.Name, c.Supplier, c.PricePerUnit, c.PerOrder, c.CostPerCustomer(), c.Notes};
}

struct consumableSummaryView {
  std::int64_t count = 0;
  std::int64_t priced = 0;
  double costPerCustomer = 0;
  static void JsonFields(json::Fields<consumableSummaryView>& f) {
    f.Field("count", &consumableSummaryView::count);
    f.Field("priced", &consumableSummaryView::priced);
    f.Field("costPerCustomer", &consumableSummaryView::costPerCustomer);
  }
};

struct consumableListView {
  std::vector<consumableView> items;
  consumableSummaryView summary;
  static void JsonFields(json::Fields<consumableListView>& f) {
    f.Field("items", &consumableListView::items);
    f.Field("summary", &consumableListView::summary);
  }
};

// The service, then the pharmacy; a refusal is already answered when the flag is false.
std::pair<tenant::ID, bool> begin(http::ResponseWriter& w, const http::Request& r,
                                  const std::shared_ptr<ConsumablesService>& service) {
  // The service is looked at before the session, so without a service even a caller with no
  // session gets "unavailable" instead of a request to sign in.
  if (!service) {
    refuseUnavailable(w);
    return {tenant::ID(), false};
  }
  return pharmacyTenant(w, r);
}

}  // namespace

// The tests compare the patterns registered here with mountList("consumables"), so a new route has
// to be entered there too.
void RegisterConsumables(recordingMux& mux, std::shared_ptr<ConsumablesService> service) {
  mux.HandleFunc("GET /api/v1/consumables", [service](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = begin(w, r, service);
    if (!ok) return;
    auto all = service->All(r.Context(), pharmacy);
    if (!all.has_value()) return response::Error(w, consumablesFault(all.error()));
    // The totals come from the service instead of being added up from the items, which leaves the
    // summing and its rounding in one place. Nothing is written until both calls have succeeded,
    // so a failure here can still become a plain error answer.
    auto summary = service->Summary(r.Context(), pharmacy);
    if (!summary.has_value()) return response::Error(w, consumablesFault(summary.error()));
    consumableListView v;
    v.items.reserve(all->size());
    for (const auto& c : *all) v.items.push_back(consumableViewOf(c));
    v.summary = {summary->Count, summary->Priced, summary->CostPerCustomer};
    response::JSON(w, 200, v);
  });
  mux.HandleFunc("POST /api/v1/consumables", [service](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = begin(w, r, service);
    if (!ok) return;
    consumableRequest body;
    // On false the refusal has already been written. A body such as [1] ends here and never
    // reaches the service.
    if (!response::DecodeJSON(w, r, body)) return;
    // The raw members are handed on as their source text: "2,5" keeps its quotes and null is the
    // four letters. A missing supplier becomes an empty one, since a create has no earlier value
    // to keep.
    consumables::Input in{body.name, body.pricePerUnit.text, body.perOrder.text,
                          body.supplier.value_or(consumables::Supplier{}), body.notes};
    auto created = service->Create(r.Context(), pharmacy, in);
    if (!created.has_value()) return response::Error(w, consumablesFault(created.error()));
    response::JSON(w, 201, consumableViewOf(*created));
  });
  mux.HandleFunc("PATCH /api/v1/consumables/{id}", [service](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = begin(w, r, service);
    if (!ok) return;
    consumablePatch body;
    if (!response::DecodeJSON(w, r, body)) return;
    // The supplier stays optional here, unlike in the create, so the service can tell "not sent"
    // from an empty supplier.
    consumables::Patch patch{body.name, body.pricePerUnit.text, body.perOrder.text, body.supplier, body.notes};
    auto updated = service->Update(r.Context(), pharmacy, r.PathValue("id"), patch);
    if (!updated.has_value()) return response::Error(w, consumablesFault(updated.error()));
    response::JSON(w, 200, consumableViewOf(*updated));
  });
  mux.HandleFunc("DELETE /api/v1/consumables/{id}", [service](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = begin(w, r, service);
    if (!ok) return;
    // An empty Error is false in the condition and means the removal succeeded; the answer then
    // has no body.
    if (Error err = service->Remove(r.Context(), pharmacy, r.PathValue("id"))) {
      return response::Error(w, consumablesFault(err));
    }
    response::NoContent(w);
  });
}

}  // namespace veltrano::httpapi
