// A dashboard session against the fake dashboard over HTTPS, with a pacing clock whose sleeps pass at
// once and a breaker clock the test sets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/integrations/telemedicine/dashboardtest/dashboard.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {

inline const time::Time kStart = time::Date(2026, 3, 2, 9, 0, 0);
inline constexpr std::string_view kEmail = "apotheke@example.org";
inline constexpr std::string_view kPassword = "p\xC3\xA4 ss&w=rd-S3cret";

// Sleeps move the time on at once and are kept.
class instantClock final : public pacing::Clock {
 public:
  time::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Error Sleep(const Context& ctx, time::Duration d) const override {
    if (d <= time::Duration(0) || ctx.Err()) return ctx.Err();
    std::lock_guard lock(mu_);
    now_ = now_ + d;
    slept_.push_back(d);
    return {};
  }
  std::vector<time::Duration> Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;
  mutable time::Time now_ = kStart;
  mutable std::vector<time::Duration> slept_;
};

struct SessionFixture {
  dashboardtest::Dashboard dash;
  std::shared_ptr<instantClock> pace = std::make_shared<instantClock>();
  time::Time now = kStart;
  std::shared_ptr<zeredivaSession> s = std::make_shared<zeredivaSession>();

  SessionFixture() {
    s->creds = {dash.Addr(), std::string(kEmail), std::string(kPassword)};
    s->address.set(dash.Addr());
    http::TransportOptions o;
    o.RootCAPEM = dash.CA();
    s->client = NewDashboardClient(std::move(o));
    s->now = [this] { return now; };
    s->coordinator = *pacing::NewCoordinator(pace, nullptr);
  }

  void setPassword(std::string password) {
    std::lock_guard lock(s->state);
    s->creds.Password = std::move(password);
  }
};

}  // namespace veltrano::telemedicine
