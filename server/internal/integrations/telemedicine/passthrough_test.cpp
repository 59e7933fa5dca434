// The pass-through session against the fake dashboard over HTTPS, its storage host behind the guarded
// transport.
#include "server/internal/integrations/telemedicine/passthrough.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "base/net/ip.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/integrations/telemedicine/adapter_fixture_test.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

using dashboardtest::JSON;
using dashboardtest::Reply;

std::string codeOf(const Error& err) {
  if (!err) return "";
  if (auto api = apperr::From(err)) return api->Code();
  if (const auto* s = errors::As<shipping::Error>(err)) return s->Code;
  return err.Text();
}

// Only 127.0.0.1 is reachable: the storage host is, any other address is refused before connecting.
bool onlyTheFake(const net::Addr& a) { return a.Unmap() == net::MustParseAddr("127.0.0.1"); }

struct PassThrough : ::testing::Test {
  AdapterFixture f;
  dashboardtest::Dashboard dash;
  std::shared_ptr<Zerediva> z;

  void SetUp() override {
    dash.ServeLogin("4711");
    z = adapter(true);
  }

  std::shared_ptr<Zerediva> adapter(bool withTransport) {
    f.source->Set({dash.Addr(), "apotheke@example.org", "first password"});
    ZeredivaOptions o = f.options();
    http::TransportOptions t;
    t.RootCAPEM = dash.CA();
    o.HTTPClient = NewDashboardClient(std::move(t));
    if (withTransport) o.DocumentTransport = transport::Transport::New({}, &onlyTheFake, dash.CA());
    return f.adapter(std::move(o));
  }

  DashboardSession session() {
    auto d = z->DashboardSession(Context(), kPharmacy);
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }

  std::string storageURL(std::string_view path) { return "https://" + dash.Storage().Addr() + std::string(path); }
};

TEST(PassThroughPaths, ViewNamesAndInstancePaths) {
  struct Case {
    std::string path;
    bool view, instance;
  };
  const Case cases[] = {
      {"orders/orders", true, false},
      {"wawi/products/stock", true, false},
      {"a-b_C9", true, false},
      {"orders.orders", false, false},
      {"orders/../admin", false, false},
      {"/orders", false, true},
      {"", false, false},
      {"orders orders", false, false},
      {"bestellungen/\xC3\xBC", false, false},
      {"/api/account/me", false, true},
      {"/api/account/dashboard/orderdoc?id=1&type=pdf", false, true},
      {"//evil.example/x", false, false},
      {"/x?next=https://evil.example", false, false},
      {"/api/../admin", false, false},
      {"api/account/me", true, false},
  };
  for (const Case& c : cases) {
    auto view = viewPath(c.path);
    EXPECT_EQ(bool(view), c.view) << c.path;
    if (view) {
      EXPECT_EQ(*view, "/api/v1/views/" + c.path + "/");
    } else {
      EXPECT_EQ(codeOf(view.error()), "internal.error") << c.path;
      EXPECT_NE(view.error().Text().find("telemedicine: \"" + c.path + "\" is not a path on this instance"),
                std::string::npos)
          << view.error().Text();
    }
    EXPECT_EQ(!checkInstancePath(c.path), c.instance) << c.path;
  }
}

TEST(PassThroughPaths, PharmacyPlaceholder) {
  zeredivaSession s;
  s.pharmacyID = "47 11/x";
  EXPECT_EQ(*s.withPharmacy("/a/{pharmacyId}/b/{pharmacyId}"), "/a/47%2011%2Fx/b/47%2011%2Fx");
  s.pharmacyID = "  ";
  EXPECT_EQ(*s.withPharmacy("/api/account/me"), "/api/account/me");
  auto blank = s.withPharmacy("/a/{pharmacyId}");
  ASSERT_FALSE(blank);
  EXPECT_EQ(codeOf(blank.error()), "partner.not_configured");
}

TEST(PassThroughPaths, DocumentLinkForms) {
  const std::string link = "https://files.example/doc/1.pdf?sig=a%2Fb";
  for (const std::string& body : {link, " \n" + link + "\n", "\"" + link + "\"", R"({"data":" )" + link + R"( "})",
                                  R"({"error":false,"data":")" + link + R"("})"}) {
    auto got = documentLink(body);
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, link);
  }
  for (const std::string& body :
       {std::string(R"({"error":true,"data":")") + link + "\"}", std::string("http://files.example/doc"),
        std::string("https:///doc"), std::string("{broken"), std::string("")}) {
    auto got = documentLink(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().Text(),
              "telemedicine: the upstream did not answer: the document route answered no usable link");
  }
}

TEST_F(PassThrough, ViewPostsToTheNamedViewAndRefusedPathsSendNothing) {
  dash.On("/api/v1/views/orders/orders/4711", JSON(R"({"rows":[1,2]})"));
  DashboardSession d = session();
  json::Value answer;
  ASSERT_FALSE(d.View(Context(), "orders/orders", json::RawMessage(R"({"page":1})"), into(answer)));
  auto seen = dash.RequestsTo("/api/v1/views/orders/orders/4711");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Body, R"({"page":1})");

  const std::size_t before = dash.Count();
  ASSERT_FALSE(d.session()->conn.lock(Context()));  // a held gate: refused paths never wait for it
  EXPECT_EQ(codeOf(d.View(Context(), "orders/../x", json::RawMessage("{}"), {})), "internal.error");
  EXPECT_EQ(codeOf(d.Write(Context(), "//evil.example/x", json::RawMessage("{}"), {})), "internal.error");
  EXPECT_EQ(codeOf(d.Create(Context(), "x", json::RawMessage("{}"), {})), "internal.error");
  EXPECT_EQ(codeOf(d.Get(Context(), "/a/../b", {})), "internal.error");
  EXPECT_EQ(codeOf(d.Document(Context(), "/x://y").error()), "internal.error");
  d.session()->conn.unlock();
  EXPECT_EQ(dash.Count(), before);
}

TEST_F(PassThrough, RecordOperationsAndDocumentsClassifyAMissingRecordApart) {
  DashboardSession d = session();
  EXPECT_EQ(codeOf(d.View(Context(), "orders/none", json::RawMessage("{}"), {})), "resource.not_found");
  EXPECT_EQ(codeOf(d.Get(Context(), "/api/none/{pharmacyId}", {})), "resource.not_found");
  EXPECT_EQ(codeOf(d.Document(Context(), "/api/account/dashboard/orderdoc?id=9").error()), "document.not_found");
  dash.On("/api/forbidden", Reply{403});
  EXPECT_EQ(codeOf(d.Get(Context(), "/api/forbidden", {})), "partner.forbidden");
}

TEST_F(PassThrough, AWriteAnswered401IsNotRepeatedAndTheNextCallLogsInFirst) {
  dash.On("/api/things/4711", Reply{401});
  dash.On("/api/things/created/4711", JSON(R"({"ok":true})"));
  DashboardSession d = session();
  EXPECT_EQ(codeOf(d.Write(Context(), "/api/things/{pharmacyId}", json::RawMessage("{}"), {})), "partner.key_rejected");
  EXPECT_EQ(dash.Count("/api/things/4711"), 1u);
  EXPECT_FALSE(d.session()->loggedIn);
  const std::size_t logins = dash.Count("/api/auth/callback/credentials");
  ASSERT_FALSE(d.Create(Context(), "/api/things/created/{pharmacyId}", json::RawMessage("{}"), {}));
  EXPECT_EQ(dash.Count("/api/auth/callback/credentials"), logins + 1);
}

TEST_F(PassThrough, ACreateAnswered401IsRenewedOnce) {
  dash.OnSequence("/api/things/4711", {Reply{401}, JSON(R"({"id":5})")});
  DashboardSession d = session();
  json::Value answer;
  ASSERT_FALSE(d.Create(Context(), "/api/things/{pharmacyId}", json::RawMessage("{}"), into(answer)));
  EXPECT_EQ(dash.Count("/api/things/4711"), 2u);
}

TEST_F(PassThrough, TheDocumentRouteFormsLeadToOneDownload) {
  dash.Storage().On("/doc.pdf", Reply{200, {}, "%PDF-1.7 body"});
  const std::string link = storageURL("/doc.pdf");
  dash.On("/bare", Reply{200, {}, link + "\n"});
  dash.On("/quoted", Reply{200, {}, "\"" + link + "\""});
  dash.On("/object", JSON(R"({"error":false,"data":")" + link + "\"}"));
  DashboardSession d = session();
  for (const char* route : {"/bare", "/quoted", "/object"}) {
    auto doc = d.Document(Context(), route);
    ASSERT_TRUE(doc) << route << ": " << doc.error().Text();
    EXPECT_EQ(*doc, "%PDF-1.7 body");
  }
  EXPECT_EQ(dash.Storage().Count("/doc.pdf"), 3u);
  auto seen = dash.Storage().RequestsTo("/doc.pdf");
  EXPECT_EQ(seen[0].Header.Get("Cookie"), "") << "the dashboard's cookies never reach the storage host";
}

TEST_F(PassThrough, DownloadsStayOnPublicHTTPSWithin32MiB) {
  dashboardtest::Host& storage = dash.Storage();
  storage.On("/doc.pdf", Reply{200, {}, "%PDF"});
  storage.On("/hop1", Reply{302, {{"Location", storageURL("/hop2")}}});
  storage.On("/hop2", Reply{302, {{"Location", storageURL("/doc.pdf")}}});
  storage.On("/loop", Reply{302, {{"Location", storageURL("/loop")}}});
  storage.On("/forbidden", Reply{403});
  storage.On("/empty", Reply{200});
  storage.On("/huge", Reply{200, {}, std::string((33u << 20), 'x')});
  const std::string port = storage.Addr().substr(storage.Addr().find(':'));
  storage.On("/to-private", Reply{302, {{"Location", "https://127.0.0.2" + port + "/doc.pdf"}}});
  storage.On("/to-http", Reply{302, {{"Location", "http://" + storage.Addr() + "/doc.pdf"}}});

  struct Case {
    std::string link, cause;
    Error sentinel;
  };
  const std::string prefix = "telemedicine: the upstream did not answer: ";
  const Case cases[] = {
      {storageURL("/hop1"), "", {}},
      {storageURL("/loop"), prefix + "the storage host did not answer", transport::kErrRedirectMissingOrDeep},
      {storageURL("/forbidden"), prefix + "the storage host answered 403", {}},
      {storageURL("/empty"), prefix + "the storage host answered an empty document", {}},
      {storageURL("/huge"), prefix + "the storage host sent more than 32 MiB", {}},
      {storageURL("/to-private"), prefix + "the storage host did not answer", transport::kErrTargetNotPublic},
      {storageURL("/to-http"), prefix + "the storage host did not answer", transport::kErrTargetNotHTTPS},
      {"https://10.1.2.3/doc.pdf", prefix + "the storage host did not answer", transport::kErrTargetNotPublic},
  };
  DashboardSession d = session();
  for (const Case& c : cases) {
    dash.On("/route", Reply{200, {}, c.link});
    const std::size_t direct = storage.Count("/doc.pdf");
    auto doc = d.Document(Context(), "/route");
    if (c.cause.empty()) {
      ASSERT_TRUE(doc) << c.link << ": " << doc.error().Text();
      EXPECT_EQ(*doc, "%PDF");
      continue;
    }
    ASSERT_FALSE(doc) << c.link;
    EXPECT_EQ(codeOf(doc.error()), "partner.unreachable") << c.link;
    EXPECT_NE(doc.error().Text().find(c.cause), std::string::npos) << doc.error().Text();
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(doc.error(), c.sentinel)) << doc.error().Text();
    }
    EXPECT_EQ(storage.Count("/doc.pdf"), direct) << c.link;
  }
  dash.On("/route", JSON(R"({"error":true,"data":")" + storageURL("/doc.pdf") + "\"}"));
  EXPECT_EQ(codeOf(d.Document(Context(), "/route").error()), "partner.unreachable");
  dash.On("/route", Reply{200, {}, "http://" + storage.Addr() + "/doc.pdf"});
  EXPECT_EQ(codeOf(d.Document(Context(), "/route").error()), "partner.unreachable");
  EXPECT_EQ(storage.Count("/doc.pdf"), 1u);
}

TEST_F(PassThrough, WithoutADocumentTransportNothingIsFetched) {
  z = adapter(false);
  dash.Storage().On("/doc.pdf", Reply{200, {}, "%PDF"});
  dash.On("/route", Reply{200, {}, storageURL("/doc.pdf")});
  auto doc = session().Document(Context(), "/route");
  ASSERT_FALSE(doc);
  EXPECT_EQ(codeOf(doc.error()), "partner.unreachable");
  EXPECT_NE(doc.error().Text().find("telemedicine: the upstream did not answer: no document transport"),
            std::string::npos);
  EXPECT_EQ(dash.Storage().Count(), 0u);
}

TEST_F(PassThrough, ExpressLabels) {
  const std::string pdf(5000, '\x25');
  std::string b64 = json::EncodeBase64(std::vector<std::uint8_t>(pdf.begin(), pdf.end()));
  b64.insert(76, "\\r\\n");
  dash.On("/api/v1/views/orders/shipment/dhl-express/4711", [&](const dashboardtest::Seen& r) {
    if (r.RequestURI.ends_with("?orderNr=A%2B1+2%26x")) {
      return JSON(R"({"data":{"documents":[{"content":")" + b64 + R"("},{"content":""}]}})");
    }
    return JSON(R"({"data":{"documents":[]}})");
  });
  DashboardSession d = session();
  auto label = d.ExpressLabel(Context(), "A+1 2&x");
  ASSERT_TRUE(label) << label.error().Text();
  EXPECT_EQ(*label, pdf);

  auto none = d.ExpressLabel(Context(), "B-2");
  ASSERT_FALSE(none);
  const auto* shippingErr = errors::As<shipping::Error>(none.error());
  ASSERT_NE(shippingErr, nullptr) << none.error().Text();
  EXPECT_EQ(shippingErr->Code, "shipping.label_recovery_failed");
  EXPECT_EQ(shippingErr->Order, "B-2");
}

TEST_F(PassThrough, AnExpressLabelNeedsANumericPharmacyID) {
  for (const char* id : {"0", "\"-1\"", "18446744073709551616"}) {
    dash.ServeLogin(id);
    z = adapter(true);
    DashboardSession d = session();
    auto label = d.ExpressLabel(Context(), "A1");
    ASSERT_FALSE(label) << id;
    EXPECT_EQ(codeOf(label.error()), "partner.unexpected_response") << id << ": " << label.error().Text();
    EXPECT_FALSE(d.session()->conn.lock(Context())) << "the gate was released";
    d.session()->conn.unlock();
  }
  EXPECT_EQ(dash.Count("/api/v1/views/orders/shipment/dhl-express/0"), 0u);
}

TEST_F(PassThrough, ProbeLogsInOnceAndAnEndedContextAnswersItsOwnError) {
  ASSERT_FALSE(z->Probe(Context(), kPharmacy));
  ASSERT_FALSE(z->Probe(Context(), kPharmacy));
  EXPECT_EQ(dash.Count("/api/auth/callback/credentials"), 1u);

  DashboardSession d = session();
  ASSERT_FALSE(d.session()->conn.lock(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  std::thread waiter([&] { EXPECT_EQ(d.Get(ctx, "/api/account/me", {}), kCanceled); });
  while (d.session()->conn.waitingInteractive() == 0) std::this_thread::yield();
  cancel();
  waiter.join();
  EXPECT_TRUE(d.session()->loggedIn) << "the holder keeps the gate and the login";
  d.session()->conn.unlock();
}

}  // namespace
}  // namespace veltrano::telemedicine
