// The contracts the stores of room configurations, print profiles and filling settings keep, as
// suites of tests over a factory: the in-memory store runs them here, the repository layer against
// PostgreSQL. A factory that gives nullptr skips the tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/room_config.h"

namespace veltrano::stations::stationstest {

// Registered as "<prefix>RoomConfigContract.<case>"; every test uses pharmacies of its own.
void RegisterRoomConfigContract(const std::string& prefix,
                                const std::function<std::shared_ptr<RoomConfigRepository>()>& factory);
// Registered as "<prefix>PrintProfileContract.<case>".
void RegisterPrintProfileContract(const std::string& prefix,
                                  const std::function<std::shared_ptr<PrintProfileRepository>()>& factory);
// Registered as "<prefix>FillingProfileContract.<case>".
void RegisterFillingProfileContract(const std::string& prefix,
                                    const std::function<std::shared_ptr<FillingProfileRepository>()>& factory);

}  // namespace veltrano::stations::stationstest
