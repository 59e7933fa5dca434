// The setup routes: whether setup is still open, a test of the partner credentials, and the completion
// as a demonstration installation or as a pharmacy's own.
#pragma once

#include <functional>
#include <memory>

#include "base/http/mux.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/setup/repository.h"
#include "server/internal/setup/setup.h"

namespace veltrano::httpapi {

struct setupDeps {
  std::shared_ptr<setup::Repository> Setup;
  std::shared_ptr<SetupState> setupState;
  SetupStorageFunc SetupStorage;
  bool SetupServer = false;
  bool SocketlessNative = false;
  PartnerCheckFunc PartnerCheck;
  PartnerProofFunc PartnerProof;
  std::function<Error(const Context& ctx)> DemoSetupCompleted;
};

setupDeps setupDepsOf(const Options& options);
void registerSetupRoutes(http::ServeMux& mux, std::shared_ptr<const setupDeps> deps);

// Whether a peer address is the machine itself: its host part (the whole address without a port) is
// an IP address in 127.0.0.0/8 or ::1.
bool isLoopbackPeer(std::string_view remote_addr);

}  // namespace veltrano::httpapi
