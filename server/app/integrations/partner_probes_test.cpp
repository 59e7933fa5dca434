#include "server/app/integrations/partner_probes.h"

#include <gtest/gtest.h>

#include "server/app/common/session_parts.h"
#include "server/app/common/setupfake_test.h"
#include "server/app/writes/partner_egress_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/dashboardtest/dashboard.h"
#include "server/internal/setup/setuptest_test.h"

namespace veltrano::app {
namespace {

namespace dashboardtest = telemedicine::dashboardtest;

// Written as field and code joined by a colon, the form setuptest::problems gives. The base test
// and the check test share it, so both expect the same fault on the same field.
const std::vector<std::string> kMalformedHost{"partner.interim.host:validation.malformed"};

TEST(PartnerAPIBase, AcceptsOnlyABareHTTPSHost) {
  const struct {
    std::string host;
    std::string base;  // empty: refused
  } cases[] = {
      {"https://h", "https://h/api/v1"},
      {" https://h/ ", "https://h/api/v1"},
      {"https://h:8443", "https://h:8443/api/v1"},
      {"https://h//", "https://h/api/v1"},
      {"http://h", ""},
      {"https://u@h", ""},
      {"https://h/x", ""},
      {"https://h?", ""},
      {"https://h?a=1", ""},
      {"https://h#", ""},
      {"https://h#f", ""},
      {"https://", ""},
  };
  // The ASSERTs end the test at the first wrong verdict, because the lines after them read the
  // error or the value, and each of these exists only on its own outcome.
  for (const auto& c : cases) {
    auto base = partnerAPIBase(c.host);
    if (c.base.empty()) {
      ASSERT_FALSE(base) << c.host;
      EXPECT_EQ(setup::setuptest::problems(base.error()), kMalformedHost) << c.host;
    } else {
      ASSERT_TRUE(base) << c.host << ": " << base.error().Text();
      EXPECT_EQ(*base, c.base) << c.host;
    }
  }
}

TEST(PartnerProbeParts, NamesLogosAndDiscoveredData) {
  // Lower case, no trailing dot and no default port: "API.apo.example.:443" becomes
  // "api.apo.example". A port other than 443 belongs to the name and stays.
  EXPECT_EQ(canonicalHost(*net::ParseURL("https://API.apo.example.:443/x")), "api.apo.example");
  EXPECT_EQ(canonicalHost(*net::ParseURL("https://api.apo.example:8443/x")), "api.apo.example:8443");
  EXPECT_TRUE(domainName("apo.example"));
  // Dots alone do not make a domain name: an IPv4 literal and an empty label between two dots are
  // refused, as is a name without a dot.
  EXPECT_FALSE(domainName("127.0.0.1"));
  EXPECT_FALSE(domainName("localhost"));
  EXPECT_FALSE(domainName("a..example"));

  const std::string base = "https://apo.example:8443/api/v1";
  // The reference is trimmed and takes scheme, host and port from the base, but not its "/api/v1"
  // path.
  EXPECT_EQ(partnerLogoURL(" /logo.png ", base), "https://apo.example:8443/logo.png");
  // Starts with a slash as well, but names another host, so it must not be joined to the base as a
  // path.
  EXPECT_EQ(partnerLogoURL("//cdn.example/logo.png", base), "");
  EXPECT_EQ(partnerLogoURL("http://cdn.example/l.png", base), "http://cdn.example/l.png");
  EXPECT_EQ(partnerLogoURL("logo.png", base), "");

  shop::PartnerPharmacy found;
  found.Name = "Apotheke Nord";
  found.Street = "Hauptstr. 1";
  found.PhoneNumber = "040 123";
  found.LogoURL = "/logo.png";
  EXPECT_EQ(discoveredPartnerPharmacy(base, found).Street, "Hauptstr. 1");
  // The addition follows the street after ", " and keeps its own leading space, hence two spaces
  // in the expected text; its trailing space and comma are gone.
  found.StreetAdd = " Hinterhaus ,";
  const setup::DiscoveredPharmacy d = discoveredPartnerPharmacy(base, found);
  EXPECT_EQ(d.Street, "Hauptstr. 1,  Hinterhaus");
  EXPECT_EQ(d.Phone, "040 123");
  EXPECT_EQ(d.LogoURL, "https://apo.example:8443/logo.png");
  // The conversion only works out the logo's address. The preview needs a fetch, which belongs to
  // the check.
  EXPECT_EQ(d.LogoPreviewDataURL, "");
  // Two bytes fill only three Base64 characters, so one "=" pads the group to four.
  EXPECT_EQ(dataURLOf("image/png", "ab"), "data:image/png;base64,YWI=");
}

bool loopbackOnly(const net::Addr& a) { return a.Unmap().IsLoopback(); }

// One loopback HTTPS peer under the names apo.example, its subdomains and other.example, all mapped to
// 127.0.0.1 by the transport's resolver.
struct loopbackPartner {
  // Must stay the first member: members are initialised in declaration order, and port and
  // outbound read the peer's address and CA. The wildcard covers one label below apo.example but
  // not apo.example itself, which is therefore listed too.
  dashboardtest::Dashboard peer{http::httptest::MakePKI(
      http::httptest::PKIOptions{.dns_names = {"apo.example", "*.apo.example", "other.example"}})};
  std::string port = peer.Addr().substr(peer.Addr().rfind(':') + 1);
  std::shared_ptr<transport::Transport> outbound = transport::Transport::New(
      [](const Context&, std::string_view) -> Result<std::vector<net::Addr>> {
        return std::vector<net::Addr>{net::MustParseAddr("127.0.0.1")};
      },
      &loopbackOnly, peer.CA());

  std::string at(std::string_view name) const { return "https://" + std::string(name) + ":" + port; }
  // An empty location leaves the header out altogether instead of sending it empty; the "no
  // location" case depends on this.
  dashboardtest::Reply redirect(int status, std::string location) const {
    dashboardtest::Reply r;
    r.Status = status;
    if (!location.empty()) r.Header = {{"Location", std::move(location)}};
    return r;
  }
};

// The client follows no redirect itself, so each 3xx reply reaches the resolution, which decides
// whether to adopt its target.
TEST(ResolvePartnerHost, AdoptsOnlyAdoptableRedirects) {
  loopbackPartner p;
  auto client = pinnedPartnerClientOver(p.outbound);
  const std::string orders = "/api/v1/orders";
  const dashboardtest::Reply ok{200};
  // Each adopted hop uses up one reply of the sequence. Three hops end at c.apo.example; five
  // exceed kMaxAdoptedRedirects, and the answer is then the starting host, not the fourth one
  // reached.
  const struct {
    std::string name;
    std::string host;
    std::vector<dashboardtest::Reply> replies;
    // The adopted host, or the input text unchanged, with its spaces, capitals and slash, when
    // nothing was adopted.
    std::string want;
  } cases[] = {
      {"subdomain",
       p.at("apo.example"),
       {p.redirect(302, p.at("api.apo.example") + orders), ok},
       p.at("api.apo.example")},
      {"www to bare",
       p.at("www.apo.example"),
       {p.redirect(301, p.at("apo.example") + orders + "/"), ok},
       p.at("apo.example")},
      {"scheme-relative location",
       p.at("apo.example"),
       {p.redirect(307, "//api.apo.example:" + p.port + orders), ok},
       p.at("api.apo.example")},
      {"three in a row",
       p.at("apo.example"),
       {p.redirect(308, p.at("a.apo.example") + orders), p.redirect(302, p.at("b.apo.example") + orders),
        p.redirect(302, p.at("c.apo.example") + orders), ok},
       p.at("c.apo.example")},
      {"unrelated domain", p.at("apo.example"), {p.redirect(302, p.at("other.example") + orders)}, p.at("apo.example")},
      {"other port", p.at("apo.example"), {p.redirect(302, "https://api.apo.example:1" + orders)}, p.at("apo.example")},
      {"other path", p.at("apo.example"), {p.redirect(302, p.at("api.apo.example") + "/login")}, p.at("apo.example")},
      {"http",
       p.at("apo.example"),
       {p.redirect(302, "http://api.apo.example:" + p.port + orders)},
       p.at("apo.example")},
      {"ip literals",
       "https://127.0.0.1:" + p.port,
       {p.redirect(302, "https://127.0.0.2:" + p.port + orders)},
       "https://127.0.0.1:" + p.port},
      {"no location", p.at("apo.example"), {p.redirect(302, "")}, p.at("apo.example")},
      {"unparsable location", p.at("apo.example"), {p.redirect(302, "https://%zz/")}, p.at("apo.example")},
      {"five in a row",
       p.at("apo.example"),
       {p.redirect(302, p.at("a.apo.example") + orders), p.redirect(302, p.at("b.apo.example") + orders),
        p.redirect(302, p.at("c.apo.example") + orders), p.redirect(302, p.at("d.apo.example") + orders),
        p.redirect(302, p.at("e.apo.example") + orders), ok},
       p.at("apo.example")},
      {"no redirect, as given", " " + p.at("APO.example") + "/ ", {ok}, " " + p.at("APO.example") + "/ "},
      {"malformed", "http://apo.example", {ok}, "http://apo.example"},
  };
  for (const auto& c : cases) {
    // Clears the count of the case before, so that the zero expected for the malformed host speaks
    // for that case alone.
    p.peer.ForgetRequests();
    p.peer.OnSequence(orders, c.replies);
    EXPECT_EQ(resolvePartnerHost(Context(), client, c.host), c.want) << c.name;
    if (c.name == "malformed") {
      EXPECT_EQ(p.peer.Count(), 0u) << "nothing is sent for a malformed host";
    }
  }
}

// Serves the Partner API reads of a key for apo.example, the logo and a dashboard sign-in.
void serveAPI(dashboardtest::Dashboard& peer) {
  // Puts the payload into the {"data": ...} envelope that all four API replies below share.
  auto data = [](const std::string& json) { return dashboardtest::JSON(R"({"data":)" + json + "}"); };
  peer.On("/api/v1/orders", data(R"({"meta":{"pagination":{"total":3}}})"));
  peer.On("/api/v1/partner/prescriptions",
          data(R"({"prescriptions":[],"meta":{"pagination":{"page":1,"pageSize":1,"pageCount":0,"total":0}}})"));
  // The domain equals the host name that entered() uses, and the relative logoUrl makes the check
  // join it to the API base.
  peer.On("/api/v1/partner/pharmacies",
          data(R"({"pharmacies":[{"id":12,"name":"Apotheke Nord","domain":"apo.example","logoUrl":"/logo.png",)"
               R"("street":"Hauptstr. 1","city":"Hamburg"}]})"));
  // Repeats the pharmacy id 12 of the listing above. An inventory without items is enough for the
  // key to pass.
  peer.On("/api/v1/partner/inventory",
          data(R"({"pharmacyId":12,"stockTracked":false,"generatedAt":"2026-03-04T09:00:00Z","items":[]})"));
  peer.ServeLogin();
}

// Returns a fresh value on each call, so a test can spoil one field, such as the host, without
// touching later calls.
setup::Partner entered(const loopbackPartner& p) {
  setup::Partner e;
  e.APIKey = "key-1";
  e.Interim.Host = p.at("apo.example");
  e.Interim.Email = "apotheke@example.org";
  e.Interim.Password = "secret";
  return e;
}

TEST(PartnerCheck, ProvesTheKeyThenTheLoginAndIgnoresAFailedLogo) {
  loopbackPartner p;
  serveAPI(p.peer);
  p.peer.On("/logo.png", dashboardtest::Reply{500});
  auto traffic = newPartnerTraffic(std::make_shared<freeEgress>(), time::SystemClock(), log::Default());
  // The same transport carries the partner clients and the logo fetch, so all three probes end at
  // the loopback peer.
  const setup::PartnerProbe check = partnerCheck(productionProbes(traffic, p.outbound));

  auto found = check(Context(), entered(p));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name, "Apotheke Nord");
  EXPECT_EQ(found->City, "Hamburg");
  // The logo's address is still reported when its fetch fails. Only the preview stays empty, and
  // the count of one shows that the fetch was tried.
  EXPECT_EQ(found->LogoURL, p.at("apo.example") + "/logo.png");
  EXPECT_EQ(found->LogoPreviewDataURL, "");
  EXPECT_EQ(p.peer.Count("/logo.png"), 1u);

  // A refused login fails the check with the login fault, after the key was proven.
  p.peer.ForgetRequests();
  // Replaces the sign-in reply that ServeLogin set up; the API replies stay as they were.
  p.peer.On("/api/auth/callback/credentials", dashboardtest::Reply{401});
  auto refused = check(Context(), entered(p));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "partner.key_rejected")) << refused.error().Text();
  // One inventory read and no logo request show the order: key first, then login, and nothing
  // after the refusal.
  EXPECT_EQ(p.peer.Count("/api/v1/partner/inventory"), 1u);
  EXPECT_EQ(p.peer.Count("/logo.png"), 0u);

  // A malformed host sends nothing.
  p.peer.ForgetRequests();
  setup::Partner malformed = entered(p);
  malformed.Interim.Host = "https://apo.example/x";
  auto bad = check(Context(), malformed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(setup::setuptest::problems(bad.error()), kMalformedHost);
  EXPECT_EQ(p.peer.Count(), 0u);
}

// The saved settings' probes prove a pharmacy's own key and login, each for that pharmacy.
TEST(PartnerCheck, SavedKeyAndLoginOfAPharmacy) {
  loopbackPartner p;
  serveAPI(p.peer);
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  auto traffic = newPartnerTraffic(std::make_shared<freeEgress>(), time::SystemClock(), log::Default());
  auto pinned = pinnedPartnerClientOver(p.outbound);
  const setup::Partner saved = entered(p);
  // An Error tests false when it is empty, so EXPECT_FALSE here means that the probe succeeded.
  EXPECT_FALSE(
      probeSavedPartnerAPIKey(Context(), pharmacy, *partnerAPIBase(saved.Interim.Host), saved.APIKey, traffic, pinned));
  EXPECT_EQ(p.peer.Count("/api/v1/partner/inventory"), 1u);
  EXPECT_FALSE(probeSavedPartnerLogin(Context(), pharmacy, traffic, saved.Interim, pinned));

  // Only the peer's reply changes; traffic, pharmacy and login are the same. The refusal shows
  // that the second probe signs in again and does not rely on the earlier success.
  p.peer.On("/api/auth/callback/credentials", dashboardtest::Reply{401});
  const Error refused = probeSavedPartnerLogin(Context(), pharmacy, traffic, saved.Interim, pinned);
  EXPECT_TRUE(apperr::HasCode(refused, "partner.key_rejected")) << refused.Text();
}

// Each source is asked once for its own scope and once for the other's. The foreign scope must get
// kErrNotConfigured, not empty credentials that could pass for a login.
TEST(PartnerCheck, CredentialSourcesAnswerOnlyTheirScope) {
  setup::Interim login;
  login.Host = "https://apo.example";
  login.Email = "a@example.org";
  login.Password = "pw";
  const setupProbeCredentials probe(login);
  EXPECT_EQ(probe.TelemedicineCredentials(Context(), setupProbeScope())->Email, "a@example.org");
  EXPECT_EQ(probe.TelemedicineCredentials(Context(), tenant::MustParse("apotheke-nord")).error(),
            telemedicine::kErrNotConfigured);
  const savedPartnerLogin saved(tenant::MustParse("apotheke-nord"), login);
  EXPECT_EQ(saved.TelemedicineCredentials(Context(), tenant::MustParse("apotheke-nord"))->Password, "pw");
  EXPECT_EQ(saved.TelemedicineCredentials(Context(), setupProbeScope()).error(), telemedicine::kErrNotConfigured);
}

// The session parts over the real partner makers (the pinned client and the check over the loopback
// transport): the verification's check proves the entered credentials at the peer.
TEST(PartnerCheck, SessionPartsRunTheProductionCheck) {
  // Declared first and so destroyed last: the makers below capture it by reference and the parts
  // built from them use its transport.
  loopbackPartner p;
  serveAPI(p.peer);
  sessionMakers m;
  // Ignores the store it is given, which lets the parts be built below with a null one.
  m.setupRepository = [](std::shared_ptr<store::Store>, std::shared_ptr<time::Clock>) {
    return std::shared_ptr<setup::Repository>(std::make_shared<fakeSetup>());
  };
  m.egress = [](std::shared_ptr<time::Clock>) -> std::shared_ptr<telemedicine::pacing::Egress> {
    return std::make_shared<freeEgress>();
  };
  m.traffic = newZeredivaTraffic;
  m.productionPartnerCheck = [&p](std::shared_ptr<zeredivaTraffic> t) {
    return partnerCheck(productionProbes(std::move(t), p.outbound));
  };
  m.resolvePartnerHost = resolvePartnerHost;
  m.pinnedPartnerClient = [&p] { return pinnedPartnerClientOver(p.outbound); };
  m.withoutSiteCredential = withoutSiteCredential;
  m.partnerVerification = [](setup::PartnerProbe probe, setup::PartnerHostResolver resolver,
                             std::shared_ptr<time::Clock> clock) -> std::shared_ptr<setup::PartnerVerification> {
    return setup::NewPartnerVerification(std::move(probe), std::move(resolver), std::move(clock));
  };
  config::Config cfg;
  cfg.MasterKey = std::string(32, 'm');
  cfg.SessionIdleTimeout = std::chrono::minutes(20);
  auto parts = buildSessionParts(nullptr, cfg, m);
  ASSERT_TRUE(parts) << parts.error().Text();
  // Goes through the verification built by the maker above, not straight to the probes, so it also
  // covers the wiring between them.
  auto found = parts->partner->Check(Context(), entered(p));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name, "Apotheke Nord");
  // At least one, because the point is that the peer was asked at all, not how often.
  EXPECT_GE(p.peer.Count("/api/v1/partner/inventory"), 1u);
}

}  // namespace
}  // namespace veltrano::app
