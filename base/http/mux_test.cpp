/*
 * Exercises the router by registering patterns on a fresh ServeMux, then either serving requests
 * in process or catching the panic a registration raises. Echo handlers write the matched pattern
 * and the captured values into the body, so one string comparison shows both which pattern won and
 * what it captured. The routing tests send table rows through Serve and inspect the recorder; the
 * registration tests wrap Handle in PanicText and search the message. No mux is shared between
 * tests, so patterns left by one cannot affect another.
 */
#include "base/http/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::http {
namespace {

using ::testing::HasSubstr;

// Every handler answers with the pattern that served it and the path values it saw.
std::shared_ptr<Handler> Echo() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    std::string out = r.Pattern;
    // Captures are reported for these three names alone, in this order and when not empty, giving
    // for example "/items/{id}/{rest...} id=42 rest=a/b". A table that uses another wildcard name
    // needs it added here for its value to show.
    for (const char* name : {"id", "rest", "path"})
      if (auto v = r.PathValue(name); !v.empty()) out += Sprintf(" %s=%s", name, v);
    (void)w.Write(out);
  });
}

// A serving error, such as a panicking handler, fails the test here, yet a default recorder is
// still returned so that the caller's remaining checks can run.
ResponseRecorder Serve(ServeMux& mux, std::string_view method, std::string_view target, const std::string& host = "") {
  Request r = NewRequest(method, target);
  // NewRequest has already put "example.com" in Host for a path-only target; an empty argument
  // keeps that.
  if (!host.empty()) r.Host = host;
  auto rec = ServeInProcess(mux, std::move(r));
  EXPECT_TRUE(rec.has_value());
  return rec.value_or(ResponseRecorder{});
}

// The patterns share one mux so that requests have several candidates: GET /items/special fits
// "/", "/items/", "/items/{id}" and "GET /items/special", and the last must win. A POST to the
// same path falls back to "POST /items/{id}".
TEST(ServeMux, MostSpecificPatternWins) {
  ServeMux mux;
  for (const char* p :
       {"/", "/items/", "/items/{id}", "/items/{id}/edit", "GET /items/special", "/items/{id}/{rest...}",
        "POST /items/{id}", "/files/{path...}", "/exact/{$}", "admin.example.org/", "GET /api/v1/orders/{id}"})
    mux.Handle(p, Echo());

  struct Case {
    const char* method;
    const char* target;
    const char* host;
    const char* want;
  } cases[] = {
      {"GET", "/", "", "/"},
      {"GET", "/nothing/here", "", "/"},
      {"GET", "/items/", "", "/items/"},
      {"GET", "/items/42", "", "/items/{id} id=42"},
      {"POST", "/items/42", "", "POST /items/{id} id=42"},
      {"GET", "/items/special", "", "GET /items/special"},
      {"HEAD", "/items/special", "", "GET /items/special"},
      {"POST", "/items/special", "", "POST /items/{id} id=special"},
      {"GET", "/items/42/edit", "", "/items/{id}/edit id=42"},
      {"GET", "/items/42/a/b", "", "/items/{id}/{rest...} id=42 rest=a/b"},
      {"GET", "/items/a%20b", "", "/items/{id} id=a b"},
      {"GET", "/files/a/b%2Fc", "", "/files/{path...} path=a/b/c"},
      {"GET", "/exact/", "", "/exact/{$}"},
      {"GET", "/exact/more", "", "/"},
      {"GET", "/items/42", "admin.example.org:8080", "admin.example.org/"},
      {"GET", "/api/v1/orders/7", "", "GET /api/v1/orders/{id} id=7"},
  };
  for (const auto& c : cases) {
    auto rec = Serve(mux, c.method, c.target, c.host);
    EXPECT_EQ(rec.Code, 200) << c.method << " " << c.target;
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(rec.Body, c.want) << c.method << " " << c.target;
    }
  }
}

// A path registered under other methods gives 405, an unknown one 404. Allow is sorted and GET
// brings HEAD with it, so the GET and DELETE patterns for one path yield "DELETE, GET, HEAD".
TEST(ServeMux, NotFoundAndMethodNotAllowed) {
  ServeMux mux;
  for (const char* p : {"GET /api/v1/orders/{id}", "DELETE /api/v1/orders/{id}", "POST /api/v1/orders", "GET /dir/"})
    mux.Handle(p, Echo());

  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* allow;
  } cases[] = {
      {"PUT", "/api/v1/orders/7", 405, "DELETE, GET, HEAD"},
      {"GET", "/api/v1/orders", 405, "POST"},
      {"POST", "/dir/x", 405, "GET, HEAD"},
      {"POST", "/dir", 405, "GET, HEAD"},  // only the slash-added path matches
      {"HEAD", "/api/v1/orders/7", 200, ""},
      {"GET", "/missing", 404, ""},
  };
  for (const auto& c : cases) {
    auto rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.Code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(rec.HeaderMap.Get("Allow"), c.allow) << c.method << " " << c.target;
    if (c.code == 405) {
      EXPECT_EQ(rec.Body, "Method Not Allowed\n");
    }
    // The text and both headers are what NotFound produces through WriteError, which also adds the
    // final newline.
    if (c.code == 404) {
      EXPECT_EQ(rec.Body, "404 page not found\n");
      EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.HeaderMap.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Two causes lead to a redirect: a missing final slash (/tree to /tree/) and an unclean path
// (//tree//x to /tree/x). The query has to survive both.
TEST(ServeMux, TrailingSlashAndCleaningRedirects) {
  ServeMux mux;
  mux.Handle("/tree/", Echo());
  mux.Handle("GET /a/{x}", Echo());

  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* location;
  } cases[] = {
      {"GET", "/tree", 301, "/tree/"},
      {"GET", "/tree?x=1&y=2", 301, "/tree/?x=1&y=2"},
      {"POST", "/tree", 301, "/tree/"},
      {"GET", "/a/../tree/", 301, "/tree/"},
      {"GET", "//tree//x", 301, "/tree/x"},
      {"GET", "/tree/./x?q=1", 301, "/tree/x?q=1"},
      {"GET", "/tree/x", 200, ""},
      {"GET", "/a/b/", 404, ""},  // no pattern matches the slash form exactly, so no redirect
  };
  for (const auto& c : cases) {
    auto rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.Code, c.code) << c.target;
    EXPECT_EQ(rec.HeaderMap.Get("Location"), c.location) << c.target;
  }
  // The link body is checked for GET, the one method for which Redirect writes it.
  auto rec = Serve(mux, "GET", "/tree");
  EXPECT_EQ(rec.Body, "<a href=\"/tree/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "text/html; charset=utf-8");
}

// An empty result means that f returned normally, so comparing with "" asserts that a registration
// was accepted.
std::string PanicText(const std::function<void()>& f) {
  auto caught = Guard(f);
  return caught ? caught->text : "";
}

// In the second row neither pattern is more specific: /a/{x}/c alone matches /a/z/c, /a/b/{y}
// alone matches /a/b/z, and both match /a/b/c.
TEST(ServeMux, ConflictingRegistrationsPanicNamingBoth) {
  struct Case {
    const char* first;
    const char* second;
    const char* detail;
  } conflicts[] = {
      {"/a/{x}", "/a/{y}", "/a/{y} matches the same requests as /a/{x}"},
      {"/a/{x}/c", "/a/b/{y}", "both match some paths, like \"/a/b/c\""},
      {"GET /a/{x}", "/a/b", "/a/b matches more methods than GET /a/{x}, but has a more specific path pattern"},
      {"/{x...}", "/", "matches the same requests as"},
      {"GET /a", "GET /a", "matches the same requests as"},
  };
  for (const auto& c : conflicts) {
    // A new mux for each pair, so that the panic can come from these two patterns alone.
    ServeMux mux;
    mux.Handle(c.first, Echo());
    std::string text = PanicText([&] { mux.Handle(c.second, Echo()); });
    // The message is matched in pieces because the source positions between them move whenever
    // this file is edited.
    EXPECT_THAT(text, HasSubstr(Sprintf("pattern %q (registered at ", c.second))) << c.second;
    EXPECT_THAT(text, HasSubstr(Sprintf("conflicts with pattern %q (registered at ", c.first))) << c.second;
    // Handle's default source_location is evaluated at the call, so the position names this test
    // and not the router.
    EXPECT_THAT(text, HasSubstr("mux_test.cpp:")) << c.second;
    EXPECT_THAT(text, HasSubstr(c.detail)) << text;
  }

  // These pairs either never meet (GET and POST) or have a clear winner. HEAD /a/b is narrower
  // than GET /a/{x} in both method and path, since GET patterns serve HEAD too.
  const std::pair<const char*, const char*> compatible[] = {
      {"/a/b", "/a/{x}"},      {"GET /a", "POST /a"},       {"/a/", "/a/{$}"},
      {"example.com/a", "/a"}, {"GET /a/{x}", "HEAD /a/b"},
  };
  for (const auto& [a, b] : compatible) {
    ServeMux mux;
    mux.Handle(a, Echo());
    EXPECT_EQ(PanicText([&] { mux.Handle(b, Echo()); }), "") << a << " vs " << b;
  }
}

// Each row breaks one rule of the syntax. "GET" on its own has no space after a method, so it is
// read as a host without a path, hence the complaint at offset 0.
TEST(ServeMux, MalformedPatternsPanic) {
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"", "http: invalid pattern"},
      {"GET", "parsing \"GET\": at offset 0: host/path missing /"},
      {"/{x", "bad wildcard segment (must end with '}')"},
      {"/a/{x...}/b", "{...} wildcard not at end"},
      {"/{$}/b", "{$} not at end"},
      {"/{a}/{a}", "duplicate wildcard name \"a\""},
      {"GET /a/../b", "non-CONNECT pattern with unclean path can never match"},
      {"/a{x}", "bad wildcard segment (must start with '{')"},
      {"/{}", "empty wildcard"},
      {"G@T /a", "invalid method \"G@T\""},
  };
  for (const auto& c : cases) {
    ServeMux mux;
    EXPECT_THAT(PanicText([&] { mux.Handle(c.pattern, Echo()); }), HasSubstr(c.want)) << c.pattern;
  }
}

}  // namespace
}  // namespace veltrano::http
