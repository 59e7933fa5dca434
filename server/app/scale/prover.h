// The server's port sweep for a stored serial balance that may have moved to another port.
#pragma once

#include "devices/scale/port.h"
#include "server/app/scale/running.h"

namespace veltrano::app {

using serialPortLister = std::function<Result<std::vector<devices::scale::SerialPort>>()>;

// Detects at the configuration's baud rate over the listed ports; list and dial default to the system's,
// zero windows to the detector's.
scaleProver systemScaleProver(serialPortLister list = nullptr, devices::scale::SerialDialer dial = nullptr,
                              std::chrono::nanoseconds quiet = {}, std::chrono::nanoseconds answer = {});

}  // namespace veltrano::app
