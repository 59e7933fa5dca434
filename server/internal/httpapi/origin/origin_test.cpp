/*
 * Tests the origin guard on two levels: the canonical form of a URL on its own, and the whole
 * middleware around a handler that records whether it was reached. The guard cases are tables run
 * by RunGuard, which sends each one as an in-process request and checks both the outcome and the
 * answer. One table runs with a public origin and one without, since the desktop shell and the
 * fetch metadata must work in both.
 */
#include "server/internal/httpapi/origin/origin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::origin {
namespace {

// A URL that does not parse marks the test as failed but does not stop it; the empty URL returned
// then lets the remaining cases run.
net::URL MustURL(std::string_view raw) {
  auto u = net::ParseURL(raw);
  EXPECT_TRUE(u.has_value()) << raw;
  return u.value_or(net::URL{});
}

TEST(CanonicalOrigin, LowersAndDropsDefaultPorts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HTTPS://Apotheke.Example:443", "https://apotheke.example"},
      {"https://apotheke.example:8443", "https://apotheke.example:8443"},
      {"http://Host:80/path", "http://host"},
      {"http://host:443", "http://host:443"},
      {"https://host:80", "https://host:80"},
      {"/relative", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalOrigin(MustURL(c.in)), c.want) << c.in;
  EXPECT_EQ(canonicalOrigin(net::URL{.Scheme = "https"}), "");
}

struct GuardCase {
  std::string name;
  std::string method;
  // Header values are lists so that a case can send the header not at all, once or repeatedly; the
  // guard treats these three differently.
  std::vector<std::string> origins;
  std::vector<std::string> fetch_site;
  bool pass;
};

// Builds a fresh guard for each case, so no state carries over from one request to the next.
void RunGuard(const std::optional<net::URL>& public_origin, const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    bool reached = false;
    auto h = Guard(public_origin)(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
      reached = true;
      w.WriteHeader(204);
    }));
    auto r = http::NewRequest(c.method, "/api/v1/orders");
    for (const auto& o : c.origins) r.Header.Add("Origin", o);
    for (const auto& s : c.fetch_site) r.Header.Add("Sec-Fetch-Site", s);
    auto rec = http::ServeInProcess(*h, std::move(r));
    // ASSERT leaves RunGuard at once, because the lines below dereference rec; the cases after it
    // are then not run.
    ASSERT_TRUE(rec.has_value()) << c.name;
    // Checked apart from the status, so that a refusal which still called the handler would show.
    EXPECT_EQ(reached, c.pass) << c.name;
    if (c.pass) {
      EXPECT_EQ(rec->Code, 204) << c.name;
    } else {
      EXPECT_EQ(rec->Code, 403) << c.name;
      EXPECT_NE(rec->Body.find("\"authz.untrusted_origin\""), std::string::npos) << c.name << ": " << rec->Body;
    }
  }
}

TEST(Guard, WithPublicOrigin) {
  std::string shell = std::string(kDesktopShellScheme) + "://" + std::string(kDesktopShellHost);
  RunGuard(MustURL("https://Apotheke.Example:443"),
           {
               {"get with a foreign origin", "GET", {"https://evil.example"}, {}, true},
               {"head and options pass", "OPTIONS", {"https://evil.example"}, {"cross-site"}, true},
               {"exact origin", "POST", {"https://apotheke.example"}, {}, true},
               {"other case and explicit 443", "POST", {"HTTPS://APOTHEKE.example:443"}, {}, true},
               {"trailing slash", "PUT", {"https://apotheke.example/"}, {}, true},
               {"blanks around", "POST", {"  https://apotheke.example "}, {}, true},
               {"other port", "POST", {"https://apotheke.example:8443"}, {}, false},
               {"other scheme", "POST", {"http://apotheke.example"}, {}, false},
               {"foreign", "DELETE", {"https://evil.example"}, {}, false},
               {"null", "POST", {" null "}, {}, false},
               {"empty", "POST", {""}, {}, false},
               {"a path", "POST", {"https://apotheke.example/app"}, {}, false},
               {"an empty query", "POST", {"https://apotheke.example?"}, {}, false},
               {"a query", "POST", {"https://apotheke.example/?a=1"}, {}, false},
               {"a fragment", "POST", {"https://apotheke.example#x"}, {}, false},
               {"user information", "POST", {"https://u@apotheke.example"}, {}, false},
               {"no host", "POST", {"https:"}, {}, false},
               {"opaque", "POST", {"https:apotheke.example"}, {}, false},
               {"two values, both ours", "POST", {"https://apotheke.example", "https://apotheke.example"}, {}, false},
               {"one value with a comma", "POST", {"https://apotheke.example, https://evil.example"}, {}, false},
               {"desktop shell", "POST", {shell}, {}, true},
               {"desktop scheme in capitals", "POST", {"VELTRANO-APP://anything"}, {}, true},
               {"desktop host under http", "POST", {"http://APP.veltrano.localhost"}, {}, true},
               {"origin wins over fetch metadata", "POST", {"https://evil.example"}, {"same-origin"}, false},
               {"no origin, no fetch metadata", "POST", {}, {}, true},
               {"same-origin in capitals with blanks", "POST", {}, {"  SAME-ORIGIN "}, true},
               {"none", "PATCH", {}, {"none"}, true},
               {"cross-site", "POST", {}, {"cross-site"}, false},
               {"same-site", "POST", {}, {"same-site"}, false},
               {"two fetch values", "POST", {}, {"same-origin", "same-origin"}, false},
           });
}

// With no public origin the canonical form is empty, so only the desktop shell can pass by its
// Origin value; requests without Origin are still judged by Sec-Fetch-Site.
TEST(Guard, WithoutPublicOrigin) {
  RunGuard(std::nullopt, {
                             {"any origin is foreign", "POST", {"https://apotheke.example"}, {}, false},
                             {"desktop shell", "POST", {"veltrano-app://app.veltrano.localhost"}, {}, true},
                             {"same-origin", "POST", {}, {"same-origin"}, true},
                             {"nothing", "POST", {}, {}, true},
                             {"get", "GET", {"https://evil.example"}, {}, true},
                         });
  // A public origin without a host canonicalises to nothing: no origin value can equal it.
  RunGuard(net::URL{.Scheme = "https"}, {{"scheme only", "POST", {"https:"}, {}, false}});
}

}  // namespace
}  // namespace veltrano::origin
