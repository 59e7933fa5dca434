/*
 * Reads and saves the device assignment of a workstation over HTTP, and answers what other routes
 * need to know about device requests. A handler first checks the session, then goes through
 * deviceDeps, which picks the store, and builds its answer with devicesViewOf from the state that
 * came back. A save also hands the stored devices to the running scale when they live in the setup
 * record. The local-device mark travels in the request context and decides which session a
 * configuration change needs.
 */
#include "server/internal/httpapi/devices.h"

#include <array>
#include <string_view>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/systemroutes.h"

namespace veltrano::httpapi {
namespace {

// Lives in the unnamed namespace, so code elsewhere sets and reads the mark through
// withLocalDevice and isLocalDevice.
const ContextKey<bool> kLocalDeviceKey;

// Sent with every devices answer in this order. A PUT is not checked against this list here; that
// is left to Validate.
constexpr std::array<std::string_view, 4> kScaleDialects = {"mtsics", "kcp", "sbi", "pnj"};

// Matches whole path segments: "/api/v1/scale/ports" is below "/api/v1/scale", "/api/v1/scalex" is
// not. The length check must precede the index into path.
bool Below(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

void getDevices(http::ResponseWriter& w, http::Request& r, const deviceDeps& deps) {
  // The session is only a gate here: the assignment is not looked up by pharmacy, so the tenant is
  // dropped.
  if (!pharmacyTenant(w, r).second) return;
  auto state = deps.readDeviceAssignment(r.Context());
  if (!state.has_value()) return response::Error(w, state.error());
  response::JSON(w, 200, devicesViewOf(state->ScaleRunning, state->Devices));
}

void putDevices(http::ResponseWriter& w, http::Request& r, const deviceDeps& deps) {
  if (!deviceConfigurationTenant(w, r).second) return;
  devicesRequest body;
  if (!response::DecodeJSON(w, r, body)) return;
  // Filled by position in the member order of setup::Devices, where the confirmation comes before
  // the card reader, unlike in the request. A change of that order must be followed here.
  const setup::Devices devices{body.printer,   body.scale,          body.scaleDialect,
                               body.scaleBaud, body.scaleConfirmed, body.cardReader};
  if (Error err = devices.Validate()) return response::Error(w, err);
  auto state = deps.writeDeviceAssignment(r.Context(), devices);
  if (!state.has_value()) return response::Error(w, state.error());
  // Answers what the store gave back and not the request, so the client sees trimmed names or a
  // withdrawn confirmation.
  response::JSON(w, 200, devicesViewOf(state->ScaleRunning, state->Devices));
}

}  // namespace

Result<setup::DeviceState> deviceDeps::readDeviceAssignment(const Context& ctx) const {
  if (DeviceAssignment) return DeviceAssignment->Devices(ctx);
  if (!Setup) return Fail(apperr::New("internal.unavailable"));
  auto devices = Setup->Devices(ctx);
  if (!devices.has_value()) return Fail(devices.error());
  // Without a runtime the scale is reported as not running.
  return setup::DeviceState{*devices, DeviceRuntime && DeviceRuntime->UsesDevices(*devices)};
}

Result<setup::DeviceState> deviceDeps::writeDeviceAssignment(const Context& ctx, const setup::Devices& devices) const {
  // The workstation's store gets trimmed values and reports the scale's state itself, so the
  // runtime is not asked on this path.
  if (DeviceAssignment) return DeviceAssignment->SaveDevices(ctx, devices.Normalised());
  if (!Setup) return Fail(apperr::New("internal.unavailable"));
  auto saved = Setup->SaveDevices(ctx, devices);
  if (!saved.has_value()) return Fail(saved.error());
  // Reached only after a successful save, so a conflict leaves the running scale alone. The
  // runtime gets the saved devices, not the requested ones.
  return setup::DeviceState{*saved, DeviceRuntime && DeviceRuntime->ApplyDevices(ctx, *saved)};
}

void devicesRequest::JsonFields(json::Fields<devicesRequest>& f) {
  f.Field("printer", &devicesRequest::printer);
  f.Field("scale", &devicesRequest::scale);
  f.Field("scaleDialect", &devicesRequest::scaleDialect);
  f.Field("scaleBaud", &devicesRequest::scaleBaud);
  f.Field("cardReader", &devicesRequest::cardReader);
  f.Field("scaleConfirmed", &devicesRequest::scaleConfirmed);
}

void devicesView::JsonFields(json::Fields<devicesView>& f) {
  f.Field("ok", &devicesView::ok);
  f.Field("printer", &devicesView::printer);
  f.Field("scale", &devicesView::scale);
  f.Field("scaleDialect", &devicesView::scaleDialect);
  // A rate of 0 means none was chosen and is left out of the answer.
  f.Field("scaleBaud", &devicesView::scaleBaud, json::kOmitEmpty);
  f.Field("cardReader", &devicesView::cardReader);
  f.Field("scaleConfirmed", &devicesView::scaleConfirmed);
  f.Field("dialects", &devicesView::dialects);
  f.Field("scaleRunning", &devicesView::scaleRunning);
}

devicesView devicesViewOf(bool scaleRunning, const setup::Devices& devices) {
  devicesView v;
  v.printer = devices.Printer;
  v.scale = devices.Scale;
  v.scaleDialect = devices.ScaleDialect;
  v.scaleBaud = devices.ScaleBaud;
  v.cardReader = devices.CardReader;
  v.scaleConfirmed = devices.ScaleConfirmed;
  v.dialects.assign(kScaleDialects.begin(), kScaleDialects.end());
  v.scaleRunning = scaleRunning;
  return v;
}

void registerDeviceRoutes(http::ServeMux& mux, std::shared_ptr<DeviceAssignment> assignment,
                          std::shared_ptr<setup::RecordRepository> setup, std::shared_ptr<DeviceRuntime> runtime) {
  // Both handlers share this one record and keep it alive for as long as the mux holds them.
  auto deps =
      std::make_shared<const deviceDeps>(deviceDeps{std::move(assignment), std::move(setup), std::move(runtime)});
  mux.HandleFunc("GET /api/v1/devices", [deps](http::ResponseWriter& w, http::Request& r) { getDevices(w, r, *deps); });
  mux.HandleFunc("PUT /api/v1/devices", [deps](http::ResponseWriter& w, http::Request& r) { putDevices(w, r, *deps); });
}

bool drivesADevice(const http::Request& r) {
  const std::string& path = r.URL.Path;
  if (Below(path, "/api/v1/scale") || Below(path, "/api/v1/qes-station")) return true;
  // Listing printers with GET drives nothing. The closing slash keeps "/api/v1/printx" out.
  return r.Method != "GET" && r.Method != "HEAD" && path.starts_with("/api/v1/print/");
}

Context withLocalDevice(const Context& ctx) { return WithValue(ctx, kLocalDeviceKey, true); }

bool isLocalDevice(const Context& ctx) {
  // An unmarked context gives a null pointer, which counts as not local.
  const bool* marked = ctx.Value(kLocalDeviceKey);
  return marked && *marked;
}

std::pair<tenant::ID, bool> deviceConfigurationTenant(http::ResponseWriter& w, const http::Request& r) {
  if (isLocalDevice(r.Context())) return pharmacyTenant(w, r);
  return settingsAdminTenant(w, r);
}

}  // namespace veltrano::httpapi
