// The one partner traffic of the process: every HTTP client that talks to the partner platform is made
// through it, so that its requests are paced per host, writes pass only from the write queue and the
// dashboard's site login is added.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"

namespace veltrano::app {

class zeredivaTraffic {
 public:
  virtual ~zeredivaTraffic() = default;
  // A client over base (a default client when none) whose requests take this traffic's way.
  virtual std::shared_ptr<http::Client> client(std::shared_ptr<http::Client> base) = 0;
  // Records the site credential of host; an empty user or password drops it.
  virtual void authorizeSite(std::string_view host, std::string_view user, std::string_view password) = 0;
};

// The cause of the refusal of a write that the queue did not admit.
inline const Error kErrWriteNotAdmitted = errors::New("zerediva: write not admitted by the queue");

// The site credential that the stored set-up holds for its dashboard host.
struct siteFound {
  std::string host;
  std::string user;
  std::string password;
  bool found = false;
};
// Reads the stored set-up's site credential; any failure answers not found.
using siteLookupFunc = std::function<siteFound(const Context&)>;

// How long a host that a lookup left without a credential is not looked up again.
inline constexpr time::Duration kSiteMissMemory = std::chrono::seconds(60);

// The partner traffic over an egress (a fresh one on the system clock when none).
class partnerTraffic final : public zeredivaTraffic, public std::enable_shared_from_this<partnerTraffic> {
 public:
  partnerTraffic(std::shared_ptr<telemedicine::pacing::Egress> egress, std::shared_ptr<time::Clock> clock,
                 log::Logger logger);

  std::shared_ptr<http::Client> client(std::shared_ptr<http::Client> base) override;
  void authorizeSite(std::string_view host, std::string_view user, std::string_view password) override;
  // Set once by the composition root before the first request.
  void setSiteLookup(siteLookupFunc lookup);

  // Internal, used by the transport.
  const std::shared_ptr<telemedicine::pacing::Egress>& egress() const { return egress_; }
  const log::Logger& logger() const { return log_; }
  // The request with the site credential of its host, or unchanged.
  http::ClientRequest withSiteCredential(const Context& ctx, const http::ClientRequest& req);

 private:
  struct credential {
    std::string user, password;
  };
  std::optional<credential> lookUpSite(const Context& ctx, const std::string& key);

  std::shared_ptr<telemedicine::pacing::Egress> egress_;
  std::shared_ptr<time::Clock> clock_;
  log::Logger log_;
  std::shared_mutex sitesMu_;
  std::map<std::string, credential, std::less<>> sites_;   // guarded by sitesMu_
  std::map<std::string, time::Time, std::less<>> misses_;  // guarded by sitesMu_
  siteLookupFunc siteLookup_;                              // guarded by sitesMu_
};

// The traffic with the system clock and the default logger; the composition's session maker.
std::shared_ptr<zeredivaTraffic> newZeredivaTraffic(std::shared_ptr<telemedicine::pacing::Egress> egress);
std::shared_ptr<partnerTraffic> newPartnerTraffic(std::shared_ptr<telemedicine::pacing::Egress> egress,
                                                  std::shared_ptr<time::Clock> clock, log::Logger logger);

// ctx with a probe that puts exactly this credential on its requests to host and none on requests to
// hosts without a stored one; a host that gives no key sends no site credential at all.
Context withSiteProbe(const Context& ctx, std::string_view host, std::string_view user, std::string_view password);
// ctx whose partner requests carry no site credential.
Context withoutSiteCredential(const Context& ctx);

// The key of a host for site credentials: lower case, without ":443"; empty for what gives no host.
std::string siteHost(std::string_view text);
// Whether a request must come from a queued job.
bool zeredivaWrite(std::string_view method, std::string_view path);
// Whether the rest of a view path behind "/api/v1/views/" names a view that only reads.
bool readView(std::string_view rest);

}  // namespace veltrano::app
