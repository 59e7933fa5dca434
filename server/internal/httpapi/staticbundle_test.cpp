/*
 * Runs the static handler in process against a small in-memory bundle and compares headers and
 * bodies with fixed values. Stamping and reference rewriting are first tested alone, then through
 * the handler, where one request header stands in for a session and decides between shell and
 * login document. The last tests cover a bundle without an index and the desktop handler, which
 * has no session check at all. The fixture index, its files and the expected stamp belong
 * together, so a change to one usually needs a change to the others.
 */
#include "server/internal/httpapi/staticbundle.h"

#include <gtest/gtest.h>

namespace veltrano::httpapi {
namespace {

// Expected stamp for exactly assets/app.css and assets/app.js with the contents given in
// fixtureFiles; changing a name or a byte of either needs a new value here.
constexpr std::string_view kStamp = "51e30bb24467";

// Mixes what the login document keeps with what it drops: the description meta, the icon, the
// stylesheet on another host and the inline script must all vanish. The odd spacing and single
// quotes of the color-scheme meta show that a kept tag is copied as written.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="theme-color" content="#0b6e4f">
<META name = 'color-scheme' content="light dark">
<meta name="description" content="Apotheke">
<title>Veltrano Apotheke</title>
<link rel="icon" href="/favicon.ico">
<link rel="stylesheet" href="/assets/app.css">
<link rel="stylesheet" href="//cdn.example.org/x.css">
<script type="module" src="/assets/app.js"></script>
<script src="/assets/vendor-AbCd1234.js"></script>
<script>window.boot = "/assets/app.js";</script>
</head>
<body><p>Bestand</p></body>
</html>
)";

// Returns a new map on each call, so a test can change its own copy without affecting the others.
std::map<std::string, std::string, std::less<>> fixtureFiles() {
  return {{"index.html", std::string(kIndex)},
          {"assets/app.css", "body{}\n"},
          {"assets/app.js", "console.log(1)\n"},
          {"assets/logo.png", "\x89PNG"}};
}

// Any non-empty X-Test-Session header counts as a session, which lets a test pick the document per
// request without a real session step.
std::shared_ptr<http::Handler> fixtureHandler() {
  auto h = NewStaticHandler(std::make_shared<webbundle::MapFS>(fixtureFiles()),
                            [](const http::Request& r) { return !r.Header.Get("X-Test-Session").empty(); });
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return *h;
}

TEST(StaticBundle, StampsScriptsAndStylesOnly) {
  // Holds just the script and the stylesheet; the full fixture below must give the same stamp
  // although it has two more files.
  webbundle::MapFS two({{"assets/app.css", "body{}\n"}, {"assets/app.js", "console.log(1)\n"}});
  EXPECT_EQ(assetStamp(two), kStamp);

  auto files = fixtureFiles();
  EXPECT_EQ(assetStamp(webbundle::MapFS(files)), kStamp) << "the index and an image do not count";
  files["assets/logo.png"] = "\x89PNG changed";
  EXPECT_EQ(assetStamp(webbundle::MapFS(files)), kStamp);
  // One changed digit in a script must move the stamp, or browsers would keep using the old file
  // under an unchanged address.
  files["assets/app.js"] = "console.log(2)\n";
  EXPECT_NE(assetStamp(webbundle::MapFS(files)), kStamp);
  files = fixtureFiles();
  // Map keys are case-sensitive, so this adds a second script beside app.js instead of replacing
  // it.
  files["assets/APP.JS"] = "x";
  EXPECT_NE(assetStamp(webbundle::MapFS(files)), kStamp) << "upper-case extensions count";
}

TEST(StaticBundle, RewritesLocalUnhashedReferences) {
  // A dash and eight characters before the extension mark a name as already hashed, and "_" and
  // "-" may be among the eight: "AbCd1234" and "Ab_d-234" stay as they are, while "AbCd123" has
  // seven and gets the stamp. An existing query, another host, an image or an upper-case SRC also
  // leaves the reference alone. The last pair shows that the attribute is enough, without a tag
  // around it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(<script src="/a.js"></script>)", R"(<script src="/a.js?v=abc"></script>)"},
      {R"(<link rel="stylesheet" href="/assets/app.css">)", R"(<link rel="stylesheet" href="/assets/app.css?v=abc">)"},
      {R"(<script src="/assets/app-AbCd1234.js">)", R"(<script src="/assets/app-AbCd1234.js">)"},
      {R"(<link href="/assets/app-Ab_d-234.css">)", R"(<link href="/assets/app-Ab_d-234.css">)"},
      {R"(<script src="/assets/app-AbCd123.js">)", R"(<script src="/assets/app-AbCd123.js?v=abc">)"},
      {R"(<script src="//cdn.example.org/a.js">)", R"(<script src="//cdn.example.org/a.js">)"},
      {R"(<script src="/a.js?x=1">)", R"(<script src="/a.js?x=1">)"},
      {R"(<script src="https://x.org/a.js">)", R"(<script src="https://x.org/a.js">)"},
      {R"(<img src="/logo.png">)", R"(<img src="/logo.png">)"},
      {R"(<script SRC="/a.js">)", R"(<script SRC="/a.js">)"},
      {R"(src="/a.js" href="/b.css")", R"(src="/a.js?v=abc" href="/b.css?v=abc")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withStampedAssets(in, "abc"), want) << in;
  // An empty stamp, which assetStamp gives when it cannot hash, must not leave a bare "?v="
  // behind.
  EXPECT_EQ(withStampedAssets(R"(src="/a.js")", ""), R"(src="/a.js")");
}

TEST(StaticBundle, LoginDocumentKeepsOnlyAssetsAndThemeMetas) {
  // The whole page is compared byte for byte, so order and line ends count too. The title is the
  // fixed one and not the index's, and the hashed vendor script carries no stamp. kStamp is
  // wrapped in std::string because a string_view cannot be joined to a string with "+".
  std::string want = std::string(
                         "<!doctype html>\n"
                         "<html lang=\"de\">\n"
                         "<head>\n"
                         "<meta charset=\"utf-8\">\n"
                         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                         "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
                         "<title>Veltrano</title>\n"
                         "<meta name=\"theme-color\" content=\"#0b6e4f\">\n"
                         "<META name = 'color-scheme' content=\"light dark\">\n"
                         "<link rel=\"stylesheet\" href=\"/assets/app.css?v=") +
                     std::string(kStamp) +
                     "\">\n"
                     "<script type=\"module\" src=\"/assets/app.js?v=" +
                     std::string(kStamp) +
                     "\"></script>\n"
                     "<script src=\"/assets/vendor-AbCd1234.js\"></script>\n"
                     "</head>\n"
                     "<body>\n"
                     "<div id=\"app\"></div>\n"
                     "</body>\n"
                     "</html>\n";
  // No session header is set, so "/" yields the login document.
  auto got = http::ServeInProcess(*fixtureHandler(), http::NewRequest("GET", "/"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Body, want);
}

TEST(StaticBundle, AnswersRequests) {
  auto h = fixtureHandler();
  // An empty cache or content_type stands for a missing header, and body_has needs to be only a
  // part of the body.
  struct Case {
    std::string method, target;
    bool session;
    int status;
    std::string content_type, cache, body_has;
  };
  const std::string stamped_js = "/assets/app.js?v=" + std::string(kStamp);
  // Paths are cleaned before the lookup: "//assets/./app.css" finds /assets/app.css. A path
  // without a file extension gets a document, even "/assets", which is a directory in the bundle,
  // while a missing name with an extension gets 404. "/index.html" is answered with a prepared
  // document and not the raw file, so it too follows the session.
  const Case cases[] = {
      {"GET", "/", false, 200, "text/html; charset=utf-8", "no-store", "<div id=\"app\"></div>"},
      {"GET", "/", true, 200, "text/html; charset=utf-8", "no-cache, must-revalidate", "<p>Bestand</p>"},
      {"GET", "/orders/123", true, 200, "text/html; charset=utf-8", "no-cache, must-revalidate", stamped_js},
      {"GET", "/assets", false, 200, "text/html; charset=utf-8", "no-store", "<title>Veltrano</title>"},
      {"GET", "/index.html", true, 200, "text/html; charset=utf-8", "no-cache, must-revalidate", stamped_js},
      {"GET", "/a/../index.html", false, 200, "text/html; charset=utf-8", "no-store", "<title>Veltrano</title>"},
      {"GET", "/assets/app.js", false, 200, "text/javascript; charset=utf-8", "no-cache", "console.log(1)"},
      {"GET", "//assets/./app.css", false, 200, "text/css; charset=utf-8", "no-cache", "body{}"},
      {"GET", "/missing.js", true, 404, "text/plain; charset=utf-8", "", "404 page not found"},
      {"GET", "/../../etc/passwd.txt", false, 404, "text/plain; charset=utf-8", "", "404 page not found"},
      {"POST", "/", true, 405, "application/json; charset=utf-8", "no-store", "request.method_not_allowed"},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target);
    if (c.session) r.Header.Set("X-Test-Session", "1");
    auto got = http::ServeInProcess(*h, std::move(r));
    ASSERT_TRUE(got.has_value()) << c.target;
    EXPECT_EQ(got->Code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got->HeaderMap.Get("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(got->HeaderMap.Get("Cache-Control"), c.cache) << c.target;
    EXPECT_NE(got->Body.find(c.body_has), std::string::npos) << c.target << ": " << got->Body;
    bool document = c.content_type.starts_with("text/html");
    // The same address gives two different documents depending on the session, so caches must be
    // told to tell callers apart; plain files are the same for everyone.
    EXPECT_EQ(got->HeaderMap.Get("Vary"), document ? "Cookie" : "") << c.target;
    if (c.status == 200) {
      EXPECT_EQ(got->HeaderMap.Get("Content-Length"), std::to_string(got->Body.size())) << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(got->HeaderMap.Get("Allow"), "GET, HEAD");
    }
  }
  // Without a session this is the login document; its script reference must not appear in the
  // unstamped form.
  auto unstamped = http::ServeInProcess(*h, http::NewRequest("GET", "/index.html"));
  ASSERT_TRUE(unstamped.has_value());
  EXPECT_EQ(unstamped->Body.find("src=\"/assets/app.js\""), std::string::npos);

  // HEAD reports the length GET would have, 7 bytes for "body{}" and its line end, but sends no
  // body.
  auto head = http::ServeInProcess(*h, http::NewRequest("HEAD", "/assets/app.css"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Code, 200);
  EXPECT_EQ(head->HeaderMap.Get("Content-Length"), "7");
  EXPECT_EQ(head->Body, "");
}

TEST(StaticBundle, RefusesABundleWithoutIndex) {
  // The map type is spelled out because make_shared cannot deduce a type from a braced list.
  auto h = NewStaticHandler(
      std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"assets/app.js", "x"}}));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "httpapi: the web bundle has no index.html; run `make web-build` first");
  // A null bundle must come back as an error as well.
  EXPECT_FALSE(DesktopStaticHandler(nullptr).has_value());
}

TEST(StaticBundle, DesktopHandlerAlwaysServesTheLoginDocument) {
  // "/setup" is a client-side route, and no-store marks the login document. The two headers
  // checked last come from the steps wrapped around the static handler.
  auto h = DesktopStaticHandler(std::make_shared<webbundle::MapFS>(fixtureFiles()));
  ASSERT_TRUE(h.has_value());
  auto got = http::ServeInProcess(**h, http::NewRequest("GET", "/setup"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(got->HeaderMap.Get("X-Request-Id").empty());
  EXPECT_FALSE(got->HeaderMap.Get("X-Content-Type-Options").empty());
}

}  // namespace
}  // namespace veltrano::httpapi
