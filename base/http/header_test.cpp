/*
 * Checks header keys, cookies and the in-process handler run. The first two tests call the
 * functions of header.h directly, including the odd keys and values they must leave alone, drop or
 * convert. The last sends several requests through one handler whose path decides whether it
 * answers, panics or aborts, and then reads a capped body without a handler.
 */
#include "base/http/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/panic.h"

namespace veltrano::http {
namespace {

TEST(Header, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"foo bar", "foo bar"},          // a space: left alone
      {"c\xc3\xb6ln", "c\xc3\xb6ln"},  // not a token: left alone
      {"-x--y", "-X--Y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;

  // Three spellings of one key must meet in a single entry, with the values in the order they were
  // added.
  Header h;
  h.Add("x-forwarded-for", "a");
  h.Add("X-Forwarded-For", "b");
  EXPECT_EQ(h.Values("X-FORWARDED-FOR"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("x-forwarded-for"), "a");
  h.Set("x-forwarded-for", "c");
  EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"c"});
  h.Del("X-FORWARDED-for");
  EXPECT_FALSE(h.Has("X-Forwarded-For"));
  // A key that is no token is kept and found exactly as written.
  h.Set("foo Bar", "1");
  EXPECT_TRUE(h.Has("foo Bar"));
  EXPECT_FALSE(h.Has("Foo Bar"));
  h.Add("-x--y", "v");
  EXPECT_EQ(h.Get("-X--Y"), "v");
}

TEST(Cookie, StringAndParse) {
  Cookie c{.Name = "session",
           .Value = "a b",
           .Path = "/",
           .MaxAge = 3600,
           .Secure = true,
           .HttpOnly = true,
           .SameSiteMode = Cookie::SameSite::kStrict};
  // The comparison fixes the attribute order as well as the quotes that the space in the value
  // calls for.
  EXPECT_EQ(c.String(), "session=\"a b\"; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ((Cookie{.Name = "bad name", .Value = "v"}).String(), "");
  // The three bytes after v may not stand in a cookie value and are dropped; the negative MaxAge
  // is written as zero.
  EXPECT_EQ((Cookie{.Name = "x", .Value = "v;\"\\", .MaxAge = -1}).String(), "x=v; Max-Age=0");

  auto parsed =
      ParseSetCookie("id=7; Path=/api; Max-Age=0; HttpOnly; SameSite=lax; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Path, "/api");
  // Max-Age=0 is read as -1, since 0 in the struct stands for no attribute.
  EXPECT_EQ(parsed->MaxAge, -1);
  EXPECT_TRUE(parsed->HttpOnly);
  EXPECT_EQ(parsed->SameSiteMode, Cookie::SameSite::kLax);
  ASSERT_TRUE(parsed->Expires.has_value());
  // The weekday is worked out again from the parsed time, so this also checks the day arithmetic.
  EXPECT_EQ(FormatHTTPDate(*parsed->Expires), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_FALSE(ParseSetCookie("novalue").has_value());

  // Two Cookie lines are read as one list. b loses its quotes, and the third pair goes because its
  // name has a space.
  Header h{{"Cookie", {"a=1; b=\"2\"; bad name=3", "c=4"}}};
  std::string got;
  for (const auto& ck : ParseCookieHeader(h)) got += ck.Name + "=" + ck.Value + ";";
  EXPECT_EQ(got, "a=1;b=2;c=4;");
}

TEST(InProcess, RecordsTheAnswerAndTurnsPanicsIntoErrors) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/panic") Panicf("broken %s", r.URL.Path);
    if (r.URL.Path == "/abort") throw Panic(kErrAbortHandler);
    auto body = r.ReadAll();
    w.Header().Set("X-Seen", r.Host + " " + r.RemoteAddr);
    // A 103 is informational and doesn't settle the answer: it is recorded apart, and the Write
    // that follows still yields a 200.
    w.WriteHeader(kStatusEarlyHints);
    (void)w.Write("<html><body>" + body.value_or("?"));
    // The first Write has fixed the headers by now, so this one must not show up in the recorded
    // answer.
    w.Header().Set("X-Late", "not sent");
    EXPECT_FALSE(ResponseController(w).Flush());
  });
  auto rec = ServeInProcess(*h, NewRequest("POST", "/page?x=1", "data"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 200);
  EXPECT_EQ(rec->Informational, std::vector<int>{103});
  EXPECT_EQ(rec->Body, "<html><body>data");
  // The handler set no type, so this one is derived from the body.
  EXPECT_EQ(rec->HeaderMap.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec->HeaderMap.Get("X-Seen"), "example.com 192.0.2.1:1234");
  EXPECT_FALSE(rec->HeaderMap.Has("X-Late"));
  EXPECT_TRUE(rec->Flushed);

  auto panicked = ServeInProcess(*h, NewRequest("GET", "/panic"));
  ASSERT_FALSE(panicked.has_value());
  EXPECT_THAT(panicked.error().Text(), ::testing::HasSubstr("broken /panic"));
  auto aborted = ServeInProcess(*h, NewRequest("GET", "/abort"));
  ASSERT_FALSE(aborted.has_value());
  // The abort error must come back as itself, so that a caller can tell an abort from another
  // panic.
  EXPECT_EQ(aborted.error(), kErrAbortHandler);

  // A capped body fails past its cap.
  Request capped = NewRequest("POST", "/", "0123456789");
  // Ten bytes against a cap of 4: ReadAll must give a MaxBytesError, not the first four bytes as
  // if they were the whole body.
  capped.SetBody(StringReader("0123456789"), 4);
  auto all = capped.ReadAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(errors::As<MaxBytesError>(all.error()), nullptr);
}

}  // namespace
}  // namespace veltrano::http
