// What the window tests share: the surface's options, and how the steps a page reported compare
// with their table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/rand.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {

// The options of the server window's surface: the setup server without a socket, the interface
// bundle and the given sign-in throttle.
inline httpapi::Options WindowOptions(std::shared_ptr<auth::Throttle> throttle) {
  httpapi::Options o;
  o.SetupServer = true;
  o.SocketlessNative = true;
  o.WebFS = webdist::Bundle();
  o.LoginThrottle = std::move(throttle);
  return o;
}

// The window's surface over the real setup service and sessions of the installation in store, with the
// services that configure adds to its options.
inline Result<std::shared_ptr<http::Handler>> WindowSurface(std::shared_ptr<store::Store> store,
                                                            const std::function<void(httpapi::Options&)>& configure) {
  namespace smtest = servermanagement::smtest;
  auto service = servermanagement::New(
      std::move(store), rand::SystemSource(), [] { return smtest::kMark; }, std::make_shared<smtest::noProofs>());
  if (!service) return Fail(service.error());
  auto sessions = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource());
  if (!sessions) return Fail(sessions.error());
  auto throttle = auth::NewThrottle(auth::Kind::Login, {});
  if (!throttle) return Fail(throttle.error());
  httpapi::Options options = WindowOptions(*throttle);
  configure(options);
  return httpapi::newServerManagement(*service, *sessions, nullptr, nullptr, nullptr, options);
}

// The "code" of an error answer's body, or "" when the body is none.
inline std::string ErrorCode(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->IsObject()) return "";
  const json::Value* problem = parsed->Find("error");
  const json::Value* code = problem && problem->IsObject() ? problem->Find("code") : nullptr;
  return code && code->IsString() ? code->Text() : "";
}

// The reported steps in the form of expected: an error answer by its code, a successful one by the
// expected body when it holds that text (so a table names only the part of a body that matters).
inline std::vector<Step> Fragments(std::vector<Step> steps, const std::vector<Step>& expected) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& s = steps[i];
    if (s.status >= 400) {
      s.body = ErrorCode(s.body);
    } else if (i < expected.size() && expected[i].step == s.step &&
               s.body.find(expected[i].body) != std::string::npos) {
      s.body = expected[i].body;
    }
  }
  return steps;
}

}  // namespace veltrano::windowtest
