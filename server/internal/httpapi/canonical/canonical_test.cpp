/*
 * Runs the redirect step in process against a handler that answers 204, so 204 means passed
 * through and 301 means redirected. Further tests call targetOf directly and check that an
 * incomplete origin leaves the handler as it was.
 */
#include "server/internal/httpapi/canonical/canonical.h"

#include <gtest/gtest.h>

namespace veltrano::canonical {
namespace {

std::shared_ptr<http::Handler> Inner() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
}

TEST(HostRedirect, SendsTheWwwHostToThePublicOrigin) {
  auto origin = net::ParseURL("https://Apotheke.example:8443");
  ASSERT_TRUE(origin.has_value());
  auto h = HostRedirect(*origin)(Inner());
  struct Case {
    std::string host, target, location;
  } cases[] = {
      {"www.apotheke.example:8443", "/api/v1/orders/a%2Fb?page=2&q=%C3%A4",
       "https://Apotheke.example:8443/api/v1/orders/a%2Fb?page=2&q=%C3%A4"},
      {"WWW.Apotheke.Example:8443", "/", "https://Apotheke.example:8443/"},
      {"www.apotheke.example:8443", "/x?", "https://Apotheke.example:8443/x"},
      {"www.apotheke.example", "/x", ""},
      {"apotheke.example:8443", "/x", ""},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", c.target);
    r.Host = c.host;
    auto rec = http::ServeInProcess(*h, std::move(r));
    ASSERT_TRUE(rec.has_value());
    if (c.location.empty()) {
      EXPECT_EQ(rec->Code, 204) << c.host;
      continue;
    }
    EXPECT_EQ(rec->Code, 301) << c.host;
    EXPECT_EQ(rec->HeaderMap.Get("Location"), c.location);
    EXPECT_EQ(rec->HeaderMap.Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec->Body, "");
  }
}

TEST(HostRedirect, EmptyPathTargetsTheRoot) {
  auto r = http::NewRequest("GET", "http://www.x.example");
  // Cleared by hand so that the fallback to "/" is reached whatever the parser makes of a bare
  // host.
  r.URL.Path.clear();
  r.URL.RawQuery = "a=1";
  EXPECT_EQ(targetOf(r), "/?a=1");
}

TEST(HostRedirect, OffWithoutSchemeOrHost) {
  auto inner = Inner();
  // Compares pointers: the very same handler must come back, not a wrapper that behaves alike.
  EXPECT_EQ(HostRedirect(std::nullopt)(inner), inner);
  EXPECT_EQ(HostRedirect(net::URL{.Host = "apotheke.example"})(inner), inner);
  EXPECT_EQ(HostRedirect(net::URL{.Scheme = "https"})(inner), inner);
}

}  // namespace
}  // namespace veltrano::canonical
