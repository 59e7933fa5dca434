// The devices of a workstation through the shared HTTP layer: GET and PUT "/api/v1/devices", and the
// device decisions other routes ask of it (which requests drive a device, whose pharmacy a device
// configuration belongs to and who may make it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/fwd.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/setup/setup.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The workstation's own device store (its local hardware record).
class DeviceAssignment {
 public:
  virtual ~DeviceAssignment() = default;
  virtual Result<setup::DeviceState> Devices(const Context& ctx) = 0;
  virtual Result<setup::DeviceState> SaveDevices(const Context& ctx, const setup::Devices& devices) = 0;
};

// The running scale.
class DeviceRuntime {
 public:
  virtual ~DeviceRuntime() = default;
  // Whether it already runs with these devices; true when they name no scale.
  virtual bool UsesDevices(const setup::Devices& devices) const = 0;
  // Takes the devices into use and tells whether the scale runs.
  virtual bool ApplyDevices(const Context& ctx, const setup::Devices& devices) = 0;
};

// What the device routes work with, each optional: the workstation's store first, else the devices
// inside the installation's setup record.
struct deviceDeps {
  std::shared_ptr<httpapi::DeviceAssignment> DeviceAssignment;
  std::shared_ptr<setup::RecordRepository> Setup;
  std::shared_ptr<httpapi::DeviceRuntime> DeviceRuntime;

  // "internal.unavailable" without either store.
  Result<setup::DeviceState> readDeviceAssignment(const Context& ctx) const;
  Result<setup::DeviceState> writeDeviceAssignment(const Context& ctx, const setup::Devices& devices) const;
};

struct devicesRequest {
  std::string printer, scale, scaleDialect;
  std::int64_t scaleBaud = 0;
  std::string cardReader;
  bool scaleConfirmed = false;
  static void JsonFields(json::Fields<devicesRequest>& f);
};

struct devicesView {
  bool ok = true;
  std::string printer, scale, scaleDialect;
  std::int64_t scaleBaud = 0;
  std::string cardReader;
  bool scaleConfirmed = false;
  std::vector<std::string> dialects;
  bool scaleRunning = false;
  static void JsonFields(json::Fields<devicesView>& f);
};

devicesView devicesViewOf(bool scaleRunning, const setup::Devices& devices);

void registerDeviceRoutes(http::ServeMux& mux, std::shared_ptr<DeviceAssignment> assignment,
                          std::shared_ptr<setup::RecordRepository> setup, std::shared_ptr<DeviceRuntime> runtime);

// True for the requests that drive a device attached to a workstation: the scale and card-station
// paths, and every write below "/api/v1/print/".
bool drivesADevice(const http::Request& r);

// Marks a request as one the workstation's local device service let through after checking its session.
Context withLocalDevice(const Context& ctx);
bool isLocalDevice(const Context& ctx);

// The pharmacy a device-configuration request acts for: a local device request needs a pharmacy session,
// any other also the settings-administration capability. A refusal is already answered when false.
std::pair<tenant::ID, bool> deviceConfigurationTenant(http::ResponseWriter& w, const http::Request& r);

}  // namespace veltrano::httpapi
