#include "server/internal/httpapi/faultroutes.h"

#include "base/json/record.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

namespace {

struct faultView {
  std::string at, method, path, error;
  static void JsonFields(json::Fields<faultView>& f) {
    f.Field("at", &faultView::at);
    f.Field("method", &faultView::method);
    f.Field("path", &faultView::path);
    f.Field("error", &faultView::error);
  }
};

struct faultsPayload {
  std::vector<faultView> entries;
  static void JsonFields(json::Fields<faultsPayload>& f) { f.Field("entries", &faultsPayload::entries); }
};

}  // namespace

Result<int> faultsLimit(const http::Request& r) {
  const auto values = r.URL.Query().GetAll("limit");
  const std::string_view text = values.empty() ? std::string_view() : text::TrimSpace(values.front());
  if (text.empty()) return kDefaultFaultsLimit;
  auto n = strconv::Atoi(text);
  if (!n.has_value() || *n < 1 || *n > kMaxFaultsLimit) return Fail(apperr::InvalidParameter("limit"));
  return *n;
}

void registerFaultRoutes(http::ServeMux& mux, std::shared_ptr<FaultRecorder> faults) {
  mux.HandleFunc(
      "GET /api/v1/diagnostics/faults", [faults = std::move(faults)](http::ResponseWriter& w, http::Request& r) {
        auto session = SessionFrom(r.Context());
        if (!session || session->Tenant.IsZero()) {
          response::Error(w, apperr::Unauthenticated("auth.required"));
          return;
        }
        if (!requireCapability(w, r, authz::Capability::ManagePharmacy, session->Tenant)) return;
        auto limit = faultsLimit(r);
        if (!limit.has_value()) {
          response::Error(w, limit.error());
          return;
        }
        if (!faults) {
          refuseUnavailable(w);
          return;
        }
        faultsPayload payload;
        for (auto& e : faults->Recent(session->Tenant, *limit)) {
          payload.entries.push_back({std::move(e.At), std::move(e.Method), std::move(e.Path), std::move(e.Error)});
        }
        response::JSON(w, 200, payload);
      });
}

}  // namespace veltrano::httpapi
