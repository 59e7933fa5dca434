/*
 * Exercises the runtime that looks for an inbound firewall rule, asks for it and polls until it
 * appears or the wait runs out. A fake supplies the check and the request as callables and counts
 * their calls, while a recorder keeps the log. The usual path is start() or Allow(), then
 * waitIdle(), and after that the counters, messages and status are compared. The last tests need
 * no runtime: they look at the status as JSON and at the recorded netsh call.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/log/logtest.h"
#include "server/app/native/native_server.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;

// The rule appears at the given presence check (0: never); errors on request when told.
struct fakeFirewall {
  // Atomic, as a request can still be running on another thread while the test goes on.
  std::atomic<int> checks{0};
  std::atomic<int> requests{0};
  int appearsAt = 0;
  bool existsFails = false;
  Error requestError;
  // A request waits until released when hold is set.
  bool hold = false;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;

  // The callable keeps a plain pointer to this fake, so the fake must outlive the runtime that
  // calls it.
  firewallExists exists() {
    return [this](std::string_view rule) -> Result<bool> {
      EXPECT_EQ(rule, "Veltrano Server (TCP 17483)");
      // Counts from one: with appearsAt 11, checks one to ten answer false and the eleventh
      // answers true.
      const int n = ++checks;
      if (existsFails) return Fail(errors::New("netsh: cannot be started"));
      return appearsAt != 0 && n >= appearsAt;
    };
  }
  firewallRequest request() {
    return [this](std::string_view, int port) -> Error {
      EXPECT_EQ(port, 17483);
      ++requests;
      std::unique_lock lock(mu);
      // Without hold the predicate is true at once. With hold it stays false until release() sets
      // released under the same mutex, so a release that comes before the wait is not lost.
      cv.wait(lock, [&] { return !hold || released; });
      return requestError;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class FirewallTest : public ::testing::Test {
 protected:
  // The 60 s default leaves ample room for ten polls 10 ms apart; a test that wants to see the
  // wait run out passes a shorter one.
  std::shared_ptr<firewallRuntime> runtime(time::Duration wait = 60s, std::string_view addr = ":17483") {
    return newFirewallRuntime(fw_.exists(), fw_.request(), 10ms, wait, addr, log::Logger(log_));
  }
  std::vector<std::string> messages() {
    // Takes the recorder's mutex, so a caller must not hold it already.
    std::lock_guard lock(log_->mu);
    std::vector<std::string> out;
    for (const auto& r : log_->records) out.push_back(r.message);
    return out;
  }
  fakeFirewall fw_;
  std::shared_ptr<log::Recorder> log_ = std::make_shared<log::Recorder>();
};

TEST_F(FirewallTest, OnlyReachableListenersGetARuntime) {
  struct row {
    std::string addr;
    bool runtime;
  };
  // Refused are loopback hosts, port 0, an address without a colon and a port given by name. An
  // empty host, the wildcard addresses and a LAN address pass when the port is a number above
  // zero.
  for (const auto& r : std::vector<row>{{"127.0.0.1:8088", false},
                                        {"[::1]:17483", false},
                                        {"localhost:17483", false},
                                        {"0.0.0.0:0", false},
                                        {"17483", false},
                                        {"0.0.0.0:http", false},
                                        {":17483", true},
                                        {"0.0.0.0:17483", true},
                                        {"[::]:17483", true},
                                        {"192.168.10.5:17483", true}}) {
    EXPECT_EQ(runtime(60s, r.addr) != nullptr, r.runtime) << r.addr;
  }
  // Without a way to check for the rule there is no runtime, even for a reachable address.
  EXPECT_EQ(newFirewallRuntime(nullptr, fw_.request(), 10ms, 60s, ":17483", log::Logger(log_)), nullptr);
  auto rt = runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rule(), "Veltrano Server (TCP 17483)");
}

TEST_F(FirewallTest, RuleAppearsAfterTenPolls) {
  fw_.appearsAt = 11;  // the check before the request, then ten polls
  auto rt = runtime();
  rt->start();
  rt->waitIdle();
  EXPECT_EQ(fw_.requests.load(), 1);
  EXPECT_EQ(fw_.checks.load(), 11);
  EXPECT_THAT(messages(), ::testing::ElementsAre("firewall: inbound rule created"));
  // Locked after messages() has returned, because that helper locks the same mutex.
  std::lock_guard lock(log_->mu);
  ASSERT_EQ(log_->records.size(), 1u);
  const auto& attrs = log_->records[0].attrs;
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "rule");
  EXPECT_EQ(attrs[0].value.AsString(), "Veltrano Server (TCP 17483)");
  EXPECT_EQ(attrs[1].key, "port");
}

TEST_F(FirewallTest, PresentRuleIsNotRequested) {
  // The first check already answers true, so start() ends without a request and without a record.
  fw_.appearsAt = 1;
  auto rt = runtime();
  rt->start();
  rt->waitIdle();
  EXPECT_EQ(fw_.requests.load(), 0);
  EXPECT_TRUE(messages().empty());
  auto status = rt->Status(Context());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Allowed);
  EXPECT_FALSE(status->Requesting);
}

TEST_F(FirewallTest, RuleNeverAppears) {
  // appearsAt stays 0, so the checks keep answering false and the 50 ms wait runs out.
  auto rt = runtime(50ms);
  rt->start();
  rt->waitIdle();
  EXPECT_THAT(messages(),
              ::testing::ElementsAre("firewall: the inbound rule was not created (Windows prompt declined?); "
                                     "workstations cannot reach this Server until TCP port 17483 is allowed"));
  auto status = rt->Status(Context());
  ASSERT_TRUE(status);
  // The values are supported, rule, port, allowed and requesting: the platform has the firewall,
  // but the rule is absent and no request is running.
  EXPECT_EQ(*status, (httpapi::FirewallStatus{true, "Veltrano Server (TCP 17483)", 17483, false, false}));
  EXPECT_EQ(rt->signature(), "idle");
}

TEST_F(FirewallTest, FailingChecksCountAsAbsentAndFailedRequestsAreLogged) {
  // A failed check must not stop the runtime: it still asks for the rule, and the request's own
  // error then gives a different record from the one for a declined prompt.
  fw_.existsFails = true;
  fw_.requestError = errors::New("shell: the elevated call could not be started");
  auto rt = runtime();
  auto status = rt->Status(Context());
  ASSERT_TRUE(status) << "Status never fails";
  EXPECT_FALSE(status->Allowed);
  rt->start();
  rt->waitIdle();
  EXPECT_EQ(fw_.requests.load(), 1);
  EXPECT_THAT(messages(), ::testing::ElementsAre("firewall: the inbound rule could not be requested; workstations "
                                                 "cannot reach this Server until TCP port 17483 is allowed"));
}

TEST_F(FirewallTest, SecondAllowWhileRequestingStartsNothing) {
  // Holding the request keeps the runtime in its requesting state across both Allow calls. Without
  // it the first could finish early and the second would rightly start another request.
  fw_.hold = true;
  auto rt = runtime(30ms);
  auto first = rt->Allow(Context());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Requesting);
  EXPECT_EQ(rt->signature(), "requesting");
  auto second = rt->Allow(Context());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Requesting);
  // Must come before waitIdle(), which would otherwise wait for a request that cannot return. The
  // rule still does not appear, so the 30 ms wait ends the run.
  fw_.release();
  rt->waitIdle();
  EXPECT_EQ(fw_.requests.load(), 1);
  EXPECT_EQ(rt->signature(), "idle");
}

// A platform without that firewall: the status says so, the administrator's request asks for nothing and
// nothing is logged of a rule, also when the recorder would count one as present.
TEST_F(FirewallTest, APlatformWithoutThatFirewallIsNotSupported) {
  EXPECT_FALSE(platformFirewallRequest("linux"));
  EXPECT_TRUE(platformFirewallRequest("windows"));
  // The fake would report the rule as present at once, so "allowed":false below shows that its
  // answer does not count here.
  fw_.appearsAt = 1;
  auto rt = newFirewallRuntime(fw_.exists(), platformFirewallRequest("linux"), 10ms, 60s, ":17483", log::Logger(log_));
  ASSERT_NE(rt, nullptr);
  rt->start();
  auto allowed = rt->Allow(Context());
  ASSERT_TRUE(allowed);
  // The rule is left out of the JSON while the port stays; the newline belongs to the encoder's
  // output.
  EXPECT_EQ(*httpresponse::EncodeJSON(*allowed),
            R"({"supported":false,"port":17483,"allowed":false,"requesting":false})"
            "\n");
  EXPECT_EQ(rt->signature(), "idle");
  EXPECT_EQ(fw_.requests.load(), 0);
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST(FirewallStatusTest, MembersInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(
      *httpresponse::EncodeJSON(httpapi::FirewallStatus{true, "Veltrano Server (TCP 17483)", 17483, true, false}),
      R"j({"supported":true,"rule":"Veltrano Server (TCP 17483)","port":17483,"allowed":true,"requesting":false})j"
      "\n");
  // An empty rule and port 0 are dropped, but booleans are written even when false.
  EXPECT_EQ(*httpresponse::EncodeJSON(httpapi::FirewallStatus{true, "", 0, false, true}),
            R"({"supported":true,"allowed":false,"requesting":true})"
            "\n");
}

TEST(FirewallRecorderTest, RecordsTheElevatedNetshCallByItsFullPath) {
  // The recorded calls outlive a single test, so they are cleared before and after.
  clearRecordedFirewallRules();
  auto absent = windowsFirewallRuleExists("Veltrano Server (TCP 17483)");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // An empty Error is success, hence the negated assertion.
  ASSERT_FALSE(windowsFirewallRequest("Veltrano Server (TCP 17483)", 17483));
  auto recorded = recordedFirewallRequests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].program, "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(recorded[0].parameters,
            "advfirewall firewall add rule name=\"Veltrano Server (TCP 17483)\" dir=in action=allow protocol=TCP "
            "localport=17483 remoteip=localsubnet profile=any");
  // The recorded request alone makes the rule count as present.
  EXPECT_TRUE(*windowsFirewallRuleExists("Veltrano Server (TCP 17483)"));
  clearRecordedFirewallRules();
}

}  // namespace
}  // namespace veltrano::app
