// The plug-in on the real store: a host over a migrated database, a pharmacy of its own per test, and
// the administration routes served in process.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/json/value.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace veltrano::plugins::pickupterminal::testing {

class PluginStoreTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_ = plugin::NewHost(store_, Declaration(), std::make_shared<time::FakeClock>(), plugin::Services{});
    terminal_ = NewTerminal(host_);
    ctx_ = plugin::WithPharmacy(Context(), tenant_);
  }

  // The answer of the administration route method + path for the body.
  http::ResponseRecorder serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto routes = Declaration()->Administration(host_);
    EXPECT_TRUE(routes.has_value());
    const std::string path = target.substr(0, target.find('?'));
    for (const plugin::Route& route : routes.value_or(std::vector<plugin::Route>{})) {
      if (route.Method != method || route.Path != path) continue;
      http::HandlerFunc h(route.Handler);
      http::Request r = http::NewRequest(method, target, body);
      if (!body.empty()) r.Header.Set("Content-Type", "application/json");
      r.SetContext(ctx_);
      auto rec = http::ServeInProcess(h, std::move(r));
      EXPECT_TRUE(rec.has_value());
      return rec.value_or(http::ResponseRecorder{});
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }

  static json::Value parsed(const http::ResponseRecorder& rec) {
    auto v = json::Parse(rec.Body);
    EXPECT_TRUE(v.has_value()) << rec.Body;
    return v.value_or(json::Value());
  }

  plugin::Host host_;
  Terminal terminal_;
  Context ctx_;
};

}  // namespace veltrano::plugins::pickupterminal::testing
