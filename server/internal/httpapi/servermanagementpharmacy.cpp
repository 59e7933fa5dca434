/*
 * Serves the pharmacy's master data and logo to a server administrator. Each handler first passes
 * a gate that checks session, query and service in that order and writes the error answer itself,
 * so a handler whose gate refuses must return without writing. Past the gate, the handler calls
 * the pharmacy service through a thin adapter and turns the result into JSON, image bytes or an
 * error. Writes carry the revision they are based on, in the JSON body for the data and in the
 * query for the logo.
 */
#include "server/internal/httpapi/servermanagementpharmacy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/net/url.h"
#include "base/strconv.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {
namespace {

using servermanagement::PharmacyEdit;
using servermanagement::PharmacyView;

// The edit is optional so that a body without "pharmacy" can be told from one with an edit whose
// fields are blank.
struct pharmacyRequest {
  std::string revision;
  std::optional<PharmacyEdit> pharmacy;
  static void JsonFields(json::Fields<pharmacyRequest>& f) {
    f.Field("revision", &pharmacyRequest::revision);
    f.Field("pharmacy", &pharmacyRequest::pharmacy);
  }
};

// Forwards each call unchanged to the service. It does not check p_, so it must be built around a
// non-null pointer, which serverPharmacyOf ensures.
class pharmacyAdapter final : public ServerPharmacy {
 public:
  explicit pharmacyAdapter(std::shared_ptr<servermanagement::Pharmacy> p) : p_(std::move(p)) {}
  Result<std::pair<bool, repository::settings::Logo>> Logo(const Context& ctx) override { return p_->Logo(ctx); }
  Result<PharmacyView> Read(const Context& ctx) override { return p_->Read(ctx); }
  Result<PharmacyView> RemoveLogo(const Context& ctx, std::string_view revision) override {
    return p_->RemoveLogo(ctx, revision);
  }
  Result<PharmacyView> Update(const Context& ctx, std::string_view revision, const PharmacyEdit& edit) override {
    return p_->Update(ctx, revision, edit);
  }
  Result<PharmacyView> UploadLogo(const Context& ctx, std::string_view revision, io::Reader& body,
                                  std::int64_t declared) override {
    return p_->UploadLogo(ctx, revision, body, declared);
  }

 private:
  std::shared_ptr<servermanagement::Pharmacy> p_;
};

// The request body, ending after limit bytes.
class cappedBody final : public io::Reader {
 public:
  // Keeps a reference to the request, so the reader must not outlive the handler call that made
  // it.
  cappedBody(http::Request& r, std::int64_t limit) : r_(r), left_(limit) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // The cap looks like a normal end of the body, not an error. Whoever reads must judge from the
    // byte count whether the body was too long.
    if (left_ <= 0) return Fail(errors::kEOF);
    // left_ is positive here, so the cast to an unsigned size cannot wrap. With 10 bytes left and
    // a buffer of 4096, the request is asked for at most 10.
    auto got = r_.Read(buf.first(std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left_))));
    if (got) left_ -= static_cast<std::int64_t>(*got);
    return got;
  }

 private:
  http::Request& r_;
  std::int64_t left_;
};

Error invalidParameter() { return apperr::New("request.invalid_parameter"); }

// No query, or exactly one "v" with one unsigned decimal value.
bool pharmacyLogoVersion(const http::Request& r) {
  if (r.URL.RawQuery.empty()) return true;
  auto query = net::ParseQuery(r.URL.RawQuery);
  if (!query || query->size() != 1) return false;
  const auto values = query->GetAll("v");
  // "v=12" passes; "v=", "v=-1", "v=1&v=2" and a number beyond 64 bits do not. The value is
  // checked for form and then dropped, so it does not choose which logo is sent.
  return values.size() == 1 && strconv::ParseUint(values.front(), 10, 64).has_value();
}

// The session, the route's query rule, the service and the administrator's note; false once answered.
bool pharmacyAccess(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s, bool logo) {
  // The session comes first, so a caller without one learns nothing about the query rule or
  // whether the service is present.
  if (Error err = s.require(r, logo)) {
    response::Error(w, err);
    return false;
  }
  if (logo ? !pharmacyLogoVersion(r) : !r.URL.RawQuery.empty()) {
    response::Error(w, invalidParameter());
    return false;
  }
  if (!s.pharmacy) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  // Reached after all refusals, so a refused request is not noted here.
  noteServerAdministrator(w);
  return true;
}

// The checks of a logo write; answers the revision, or nothing once answered.
std::optional<std::string> pharmacyLogoWrite(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (Error err = s.require(r, false)) {
    response::Error(w, err);
    return std::nullopt;
  }
  auto query = net::ParseQuery(r.URL.RawQuery);
  const auto values = query ? query->GetAll("revision") : std::vector<std::string>{};
  // Demands one non-empty revision and no other name: "?revision=a&revision=b", "?revision=" and
  // "?revision=a&x=1" are all refused.
  if (!query || query->size() != 1 || values.size() != 1 || values.front().empty()) {
    response::Error(w, invalidParameter());
    return std::nullopt;
  }
  if (!s.pharmacy) {
    response::Error(w, apperr::New("internal.unavailable"));
    return std::nullopt;
  }
  noteServerAdministrator(w);
  return values.front();
}

void answerView(http::ResponseWriter& w, const Result<PharmacyView>& view) {
  if (!view) {
    response::Error(w, view.error());
    return;
  }
  response::JSON(w, 200, *view);
}

void pharmacyConfiguration(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!pharmacyAccess(w, r, s, false)) return;
  // GET and PUT share this handler; whatever is not a PUT is answered as a read.
  if (r.Method != "PUT") {
    answerView(w, s.pharmacy->Read(r.Context()));
    return;
  }
  pharmacyRequest req;
  if (!response::DecodeJSON(w, r, req)) return;
  // Checked before the service is called, so an update without a revision or without an edit never
  // reaches it.
  if (!req.pharmacy || req.revision.empty()) {
    response::Error(w, invalidParameter());
    return;
  }
  answerView(w, s.pharmacy->Update(r.Context(), req.revision, *req.pharmacy));
}

void pharmacyLogo(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (!pharmacyAccess(w, r, s, true)) return;
  auto found = s.pharmacy->Logo(r.Context());
  if (!found) {
    response::Error(w, found.error());
    return;
  }
  // The call can succeed without a logo: the first half of the pair says whether there is one, and
  // false becomes a 404.
  if (!found->first) {
    response::Error(w, apperr::NotFound("resource.not_found"));
    return;
  }
  const repository::settings::Logo& logo = found->second;
  response::Image(w, logo.ContentType);
  // Headers have to be set before WriteHeader sends them.
  w.Header().Set("Content-Length", std::to_string(logo.Body.size()));
  w.WriteHeader(200);
  (void)w.Write(logo.Body);
}

void pharmacyLogoUpload(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  auto revision = pharmacyLogoWrite(w, r, s);
  if (!revision) return;
  // Tested before the media type, so an empty upload answers media.unreadable whatever its content
  // type.
  if (r.ContentLength == 0) {
    response::Error(w, apperr::New("media.unreadable"));
    return;
  }
  if (Error err = body::RawMediaType(r, pharmacyLogoPolicy())) {
    response::Error(w, err);
    return;
  }
  // One byte more than the limit, 2097153, lets the service see that a picture is too large.
  // Capped at 2097152, a longer picture would look like one of exactly the permitted size.
  cappedBody picture(r, kPharmacyLogoLimit + 1);
  answerView(w, s.pharmacy->UploadLogo(r.Context(), *revision, picture, r.ContentLength));
}

void pharmacyLogoRemove(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  auto revision = pharmacyLogoWrite(w, r, s);
  if (!revision) return;
  answerView(w, s.pharmacy->RemoveLogo(r.Context(), *revision));
}

}  // namespace

// Method and path must stay the same as the upload row in registerPharmacyRoutes. The media type
// is left until after authentication, and pharmacyLogoUpload checks it once the session has been
// accepted.
body::RawPolicy pharmacyLogoPolicy() {
  body::RawPolicy policy;
  policy.Method = "PUT";
  policy.Path = "/api/v1/server-management/pharmacy/logo";
  policy.MaxBytes = kPharmacyLogoLimit;
  policy.MediaTypes = {"application/octet-stream", "image/*"};
  policy.TooLargeCode = "media.too_large";
  policy.MediaTypeAfterAuthentication = true;
  return policy;
}

std::shared_ptr<ServerPharmacy> serverPharmacyOf(std::shared_ptr<servermanagement::Pharmacy> pharmacy) {
  // Null stays null, so the gates can answer internal.unavailable. An adapter around a null
  // service would pass their check and then crash on use.
  if (!pharmacy) return nullptr;
  return std::make_shared<pharmacyAdapter>(std::move(pharmacy));
}

void registerPharmacyRoutes(http::ServeMux& mux, std::shared_ptr<const serverManagementHTTP> surface) {
  // The outer lambda borrows surface, but the returned one copies the shared pointer. Each
  // registered handler thus keeps the surface alive after this function has returned.
  auto bind = [&surface](void (*fn)(http::ResponseWriter&, http::Request&, const serverManagementHTTP&)) {
    return [surface, fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, *surface); };
  };
  mux.HandleFunc("GET /api/v1/server-management/pharmacy", bind(pharmacyConfiguration));
  mux.HandleFunc("PUT /api/v1/server-management/pharmacy", bind(pharmacyConfiguration));
  mux.HandleFunc("GET /api/v1/server-management/pharmacy/logo", bind(pharmacyLogo));
  mux.HandleFunc("PUT /api/v1/server-management/pharmacy/logo", bind(pharmacyLogoUpload));
  mux.HandleFunc("DELETE /api/v1/server-management/pharmacy/logo", bind(pharmacyLogoRemove));
}

}  // namespace veltrano::httpapi
