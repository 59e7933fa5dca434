/*
 * Checks the body guard, the media type tests and the strict decoder on requests built in memory.
 * Make builds a request, the code under test runs on it, and CodeOf reduces the resulting error to
 * a code and its params as JSON, so a table row compares as a pair of strings. In the Guard table
 * a flag set by the next handler shows whether the request got through; in the Decode table the
 * target's prior name shows whether that field was written.
 */
#include "server/internal/httpapi/body/body.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/json.h"

namespace veltrano::body {
namespace {

// A body of unknown length (chunked).
std::shared_ptr<http::Reader> Chunked(std::string data) { return http::StringReader(std::move(data)); }

// A declared of -2 leaves the length alone, since -1 already stands for an unknown one. It is
// applied last and so overrides the -1 of a chunked body.
http::Request Make(std::string method, std::string path, std::string content_type, std::string data,
                   bool chunked = false, std::int64_t declared = -2) {
  auto r = http::NewRequest(method, path, data);
  if (!content_type.empty()) r.Header.Set("Content-Type", content_type);
  if (chunked) {
    r.ContentLength = -1;
    r.SetBody(Chunked(std::move(data)));
  }
  if (declared != -2) r.ContentLength = declared;
  return r;
}

// The code and the JSON of the params of err, "" and "{}" for none.
std::pair<std::string, std::string> CodeOf(const Error& err) {
  auto ae = apperr::From(err);
  // An error without a code becomes "uncoded", so that it cannot pass for success in a case that
  // expects "".
  if (!ae) return {err ? "uncoded" : "", "{}"};
  return {ae->Code(), *apperr::MarshalParams(ae->Params())};
}

TEST(Guard, Table) {
  struct Case {
    std::string name, method, path, content_type, data;
    bool chunked;
    std::int64_t declared;
    std::string code, params;
    bool handler_reached;
  };
  const std::string png(1 << 20, 'p');
  // The declared lengths are one byte over their limits while the data is tiny, so the length
  // alone brings the refusal. The 1048577 blanks have no declared length and must be read up to
  // the cap to fail.
  const std::vector<Case> cases = {
      {"empty post", "POST", "/api/v1/x", "text/plain", "", false, -2, "", "{}", true},
      {"object", "POST", "/api/v1/x", "Application/JSON; charset=UTF-8", " {\"a\":1}", false, -2, "", "{}", true},
      {"blanks only", "POST", "/api/v1/x", "", " \n\n ", false, -2, "", "{}", true},
      {"array", "POST", "/api/v1/x", "application/json", "[1]", false, -2, "request.body_not_object", "{}", false},
      {"array as text", "POST", "/api/v1/x", "text/plain", "[1]", false, -2, "request.unsupported_media_type",
       R"({"expected":"application/json"})", false},
      {"declared too long", "POST", "/api/v1/x", "application/json", "{}", false, 1048577, "request.body_too_large",
       R"({"limit":1048576})", false},
      {"blanks past the limit", "POST", "/api/v1/x", "application/json", std::string(1048577, ' '), true, -2,
       "request.body_too_large", R"({"limit":1048576})", false},
      {"avatar declared too long", "PUT", "/api/v1/account/avatar", "image/png", "x", false, 2097153, "media.too_large",
       R"({"limit":2097152})", false},
      {"avatar png", "PUT", "/api/v1/account/avatar", "image/png", png, false, -2, "", "{}", true},
      {"avatar text waits for the handler", "PUT", "/api/v1/account/avatar", "text/plain", "x", false, -2, "", "{}",
       true},
      {"avatar path with slash is JSON", "PUT", "/api/v1/account/avatar/", "image/png", "x", false, -2,
       "request.unsupported_media_type", R"({"expected":"application/json"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless refuse is called, which CodeOf reads as "" and "{}".
    Error refused;
    bool reached = false;
    auto h = Guard(APIRawBodies(), [&](http::ResponseWriter&, const Error& err) { refused = err; })(
        http::MakeHandler([&](http::ResponseWriter&, http::Request&) { reached = true; }));
    auto r = Make(c.method, c.path, c.content_type, c.data, c.chunked, c.declared);
    http::ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(CodeOf(refused), std::make_pair(c.code, c.params));
    EXPECT_EQ(reached, c.handler_reached);
  }
}

TEST(Guard, AvatarMediaTypeIsTestedByTheHandler) {
  auto policy = APIRawBodies().front();
  auto text = Make("PUT", "/api/v1/account/avatar", "text/plain", "x");
  EXPECT_EQ(CodeOf(RawMediaType(text, policy)).first, "request.unsupported_media_type");
  auto png = Make("PUT", "/api/v1/account/avatar", "image/png", "x");
  EXPECT_FALSE(RawMediaType(png, policy));
}

struct Inner {
  std::int64_t count = 0;
  static void JsonFields(json::Fields<Inner>& f) { f.Field("count", &Inner::count); }
};

struct Target {
  std::string name = "prior";
  std::int64_t size = 0;
  Inner inner;
  static void JsonFields(json::Fields<Target>& f) {
    f.Field("name", &Target::name);
    f.Field("size", &Target::size);
    f.Field("inner", &Target::inner);
  }
};

TEST(Decode, Table) {
  struct Case {
    std::string name, data;
    std::string code, params;
    // Empty skips the check of name.
    std::string want_name;
  };
  // page and pageSize are both unknown members, but LookupField finds only page, so only it
  // appears in the params. In the last case the unknown page comes first in the text, yet the
  // broken syntax after it decides the code.
  const std::vector<Case> cases = {
      {"mistyped nested member", R"({"inner":{"count":"x"}})", "request.invalid_parameter", "{}", "prior"},
      {"unknown page", R"({"page":1})", "request.invalid_parameter", R"({"parameter":"page"})", "prior"},
      {"unknown pageSize", R"({"pageSize":1})", "request.invalid_parameter", "{}", "prior"},
      {"mistyped registered member", R"({"size":"big"})", "request.invalid_parameter", R"({"parameter":"size"})",
       "prior"},
      {"case-insensitive duplicate", R"({"name":"a","NAME":"b"})", "", "{}", "b"},
      {"null leaves the field", R"({"name":null})", "", "{}", "prior"},
      {"blank body", " \n ", "", "{}", "prior"},
      {"two objects", R"({"name":"a"} {"name":"b"})", "request.malformed_json", "{}", ""},
      {"closing brace after the object", R"({"name":"a"}})", "", "{}", "a"},
      {"syntax error wins", R"({"page":1, "name":})", "request.malformed_json", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Make("POST", "/api/v1/x", "application/json", c.data);
    http::ResponseRecorder w;
    Target t;
    Error err = Decode(w, r, t);
    EXPECT_EQ(CodeOf(err), std::make_pair(c.code, c.params));
    if (!c.want_name.empty()) {
      EXPECT_EQ(t.name, c.want_name);
    }
  }
}

// CodeOf does not show the cause, so the fixed text that MapDecodeError puts there is compared
// here.
TEST(Decode, TwoObjectsNameTheCause) {
  auto r = Make("POST", "/api/v1/x", "application/json", "{} {}");
  http::ResponseRecorder w;
  Target t;
  Error err = Decode(w, r, t);
  ASSERT_TRUE(apperr::From(err).has_value());
  EXPECT_EQ(apperr::From(err)->Cause().Text(), "the body carries more than one JSON value");
}

TEST(Decode, ChunkedBodyFailsAtTheLimit) {
  // 2097152 letters and 11 bytes of JSON around them. The first byte is a brace, so CheckJSON
  // passes and the cap is met later, in ReadAll, whose error supplies the limit of 1048576.
  std::string data = "{\"name\":\"" + std::string(2 << 20, 'a') + "\"}";
  auto r = Make("POST", "/api/v1/x", "application/json", data, true);
  http::ResponseRecorder w;
  Target t;
  EXPECT_EQ(CodeOf(Decode(w, r, t)),
            std::make_pair(std::string("request.body_too_large"), std::string(R"({"limit":1048576})")));
}

TEST(EventStream, Tests) {
  http::Header h;
  // The match is the second entry of the line, in mixed case and with a parameter.
  h.Add("Accept", "application/json, Text/Event-Stream;q=0.9");
  EXPECT_TRUE(AcceptsEventStream(h));
  // Two Accept lines: the matching one comes second and is not looked at.
  http::Header second;
  second.Add("Accept", "application/json");
  second.Add("Accept", "text/event-stream");
  EXPECT_FALSE(AcceptsEventStream(second));
  http::Header ct;
  ct.Set("Content-Type", "text/event-stream; charset=utf-8");
  EXPECT_TRUE(IsEventStream(ct));
}

}  // namespace
}  // namespace veltrano::body
