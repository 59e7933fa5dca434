#include "base/net/url.h"

#include <ostream>

#include <gtest/gtest.h>

namespace veltrano::net {

// Readable failure output for URL comparisons.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{Scheme:" << u.Scheme << " Opaque:" << u.Opaque << " User:";
  if (u.User) {
    *os << u.User->username;
    if (u.User->password) *os << ":" << *u.User->password;
  } else {
    *os << "<nil>";
  }
  *os << " Host:" << u.Host << " Path:" << u.Path << " RawPath:" << u.RawPath << " OmitHost:" << u.OmitHost
      << " ForceQuery:" << u.ForceQuery << " RawQuery:" << u.RawQuery << " Fragment:" << u.Fragment
      << " RawFragment:" << u.RawFragment << "}";
}

namespace {

struct ParseCase {
  std::string in;
  URL want;
  std::string print;  // String() of the result; empty means the input itself
};

const std::vector<ParseCase>& ParseCases() {
  static const std::vector<ParseCase> cases = {
      {"http://www.google.com", {.Scheme = "http", .Host = "www.google.com"}, ""},
      {"http://www.google.com/", {.Scheme = "http", .Host = "www.google.com", .Path = "/"}, ""},
      // A path whose encoding differs from the default keeps it in RawPath.
      {"http://www.google.com/file%20one%26two",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/file one&two", .RawPath = "/file%20one%26two"},
       ""},
      {"http://www.google.com/#file%20one%26two",
       {.Scheme = "http",
        .Host = "www.google.com",
        .Path = "/",
        .Fragment = "file one&two",
        .RawFragment = "file%20one%26two"},
       ""},
      {"ftp://webmaster@www.google.com/",
       {.Scheme = "ftp", .User = User("webmaster"), .Host = "www.google.com", .Path = "/"},
       ""},
      {"ftp://john%20doe@www.google.com/",
       {.Scheme = "ftp", .User = User("john doe"), .Host = "www.google.com", .Path = "/"},
       ""},
      {"http://www.google.com/?", {.Scheme = "http", .Host = "www.google.com", .Path = "/", .ForceQuery = true}, ""},
      {"http://www.google.com/?foo=bar?",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/", .RawQuery = "foo=bar?"},
       ""},
      {"http://www.google.com/a%20b?q=c+d",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/a b", .RawQuery = "q=c+d"},
       ""},
      // Rootless paths after a scheme are opaque.
      {"http:www.google.com/?q=go+language",
       {.Scheme = "http", .Opaque = "www.google.com/", .RawQuery = "q=go+language"},
       ""},
      {"http:%2f%2fwww.google.com/?q=go+language",
       {.Scheme = "http", .Opaque = "%2f%2fwww.google.com/", .RawQuery = "q=go+language"},
       ""},
      {"mailto:webmaster@golang.org", {.Scheme = "mailto", .Opaque = "webmaster@golang.org"}, ""},
      {"MaIlTo:webmaster@golang.org",
       {.Scheme = "mailto", .Opaque = "webmaster@golang.org"},
       "mailto:webmaster@golang.org"},
      {"mailto:?subject=hi", {.Scheme = "mailto", .RawQuery = "subject=hi"}, ""},
      // "scheme:/path" has no authority at all and must not print as "scheme:///path".
      {"mailto:/webmaster@golang.org", {.Scheme = "mailto", .Path = "/webmaster@golang.org", .OmitHost = true}, ""},
      {"/foo?query=http://bad", {.Path = "/foo", .RawQuery = "query=http://bad"}, ""},
      {"//foo", {.Host = "foo"}, ""},
      {"//user@foo/path?a=b", {.User = User("user"), .Host = "foo", .Path = "/path", .RawQuery = "a=b"}, ""},
      {"///threeslashes", {.Path = "///threeslashes"}, ""},
      {"a/b/c", {.Path = "a/b/c"}, ""},
      {"http://user:password@google.com",
       {.Scheme = "http", .User = UserPassword("user", "password"), .Host = "google.com"},
       ""},
      // The last '@' ends the userinfo; '@' inside it is escaped on output.
      {"http://j@ne:password@google.com",
       {.Scheme = "http", .User = UserPassword("j@ne", "password"), .Host = "google.com"},
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com",
       {.Scheme = "http", .User = UserPassword("jane", "p@ssword"), .Host = "google.com"},
       "http://jane:p%40ssword@google.com"},
      {"http://j@ne:password@google.com/p@th?q=@go",
       {.Scheme = "http",
        .User = UserPassword("j@ne", "password"),
        .Host = "google.com",
        .Path = "/p@th",
        .RawQuery = "q=@go"},
       "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com",
       {.Scheme = "http", .User = UserPassword("?am", "pa?sword"), .Host = "google.com"},
       ""},
      {"http://www.google.com/?q=go+language#foo%26bar",
       {.Scheme = "http",
        .Host = "www.google.com",
        .Path = "/",
        .RawQuery = "q=go+language",
        .Fragment = "foo&bar",
        .RawFragment = "foo%26bar"},
       ""},
      {"http://www.google.com/?q=go+language#foo&bar",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/", .RawQuery = "q=go+language", .Fragment = "foo&bar"},
       ""},
      {"file:///home/adg/rabbits", {.Scheme = "file", .Path = "/home/adg/rabbits"}, ""},
      {"file:///C:/FooBar/Baz.txt", {.Scheme = "file", .Path = "/C:/FooBar/Baz.txt"}, ""},
      {"http://192.168.0.1:8080/", {.Scheme = "http", .Host = "192.168.0.1:8080", .Path = "/"}, ""},
      {"http://192.168.0.2:/foo", {.Scheme = "http", .Host = "192.168.0.2:", .Path = "/foo"}, ""},
      {"http://[fe80::1]:8080/", {.Scheme = "http", .Host = "[fe80::1]:8080", .Path = "/"}, ""},
      // "%25" introduces the zone and prints escaped again.
      {"http://[fe80::1%25en0]:8080/", {.Scheme = "http", .Host = "[fe80::1%en0]:8080", .Path = "/"}, ""},
      {"http://[fe80::1%25%65%6e%301-._~]/",
       {.Scheme = "http", .Host = "[fe80::1%en01-._~]", .Path = "/"},
       "http://[fe80::1%25en01-._~]/"},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Somehow]:80",
       {.Scheme = "tcp", .Host = "[2020::2020:20:2020:2020%Windows Somehow]:80"},
       ""},
      {"http://2b01:e34:ef40:7730:8e70:5aff:fefe:edac:8080/foo",
       {.Scheme = "http", .Host = "2b01:e34:ef40:7730:8e70:5aff:fefe:edac:8080", .Path = "/foo"},
       ""},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       {.Scheme = "http",
        .Host = "rest.rsc.io",
        .Path = "/foo/bar/baz/quux",
        .RawPath = "/foo%2fbar/baz%2Fquux",
        .RawQuery = "alt=media"},
       ""},
      {"mysql://a,b,c/bar", {.Scheme = "mysql", .Host = "a,b,c", .Path = "/bar"}, ""},
      {"scheme://!$&'()*+,;=hello!:1/path", {.Scheme = "scheme", .Host = "!$&'()*+,;=hello!:1", .Path = "/path"}, ""},
      {"http://host/!$&'()*+,;=:@[hello]",
       {.Scheme = "http", .Host = "host", .Path = "/!$&'()*+,;=:@[hello]", .RawPath = "/!$&'()*+,;=:@[hello]"},
       ""},
      {"http://example.com/oid/[order_id]",
       {.Scheme = "http", .Host = "example.com", .Path = "/oid/[order_id]", .RawPath = "/oid/[order_id]"},
       ""},
      // Non-ASCII host bytes print %-encoded; ASCII may not be encoded in a host at all.
      {"http://hello.\u4e16\u754c.com/foo",
       {.Scheme = "http", .Host = "hello.\u4e16\u754c.com", .Path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
       {.Scheme = "http", .Host = "hello.\u4e16\u754c.com", .Path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://[::1]/%2A", {.Scheme = "http", .Host = "[::1]", .Path = "/*"}, ""},
      {".//not.a.user@%66%6f%6f.com/just/a/path/also",
       {.Path = ".//not.a.user@foo.com/just/a/path/also", .RawPath = ".//not.a.user@%66%6f%6f.com/just/a/path/also"},
       ""},
      // Without a scheme, "//" only starts an authority outside of request targets.
      {".//not.a.user@not.a.host/just/a/path", {.Path = ".//not.a.user@not.a.host/just/a/path"}, ""},
      {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn",
       {.Scheme = "magnet", .RawQuery = "xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn"},
       ""},
      {"*", {.Path = "*"}, ""},
      {"http://x/#", {.Scheme = "http", .Host = "x", .Path = "/"}, "http://x/"},
  };
  return cases;
}

TEST(URLParse, TableParsesAndPrintsBack) {
  for (const auto& c : ParseCases()) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(*u, c.want);
    EXPECT_EQ(u->String(), c.print.empty() ? c.in : c.print);
    // What String prints must parse back to the same URL.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->String(), u->String());
  }
}

TEST(URLParse, ErrorsReadLikeURLErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://[::1]:namedport", "parse \"http://[::1]:namedport\": invalid port \":namedport\" after host"},
      {"http://x:namedport", "parse \"http://x:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1]a", "parse \"http://[::1]a\": invalid port \"a\" after host"},
      {"http://[fe80::1", "parse \"http://[fe80::1\": missing ']' in host"},
      {"http://[%10::1]", "parse \"http://[%10::1]\": invalid URL escape \"%10\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://[fe80::1%25%0a]/", "parse \"http://[fe80::1%25%0a]/\": invalid URL escape \"%0a\""},
      {"http://us er@host/", "parse \"http://us er@host/\": net/url: invalid userinfo"},
      {"http://foo.com/\n", "parse \"http://foo.com/\\n\": net/url: invalid control character in URL"},
      {"http://foo\x7f.com/", "parse \"http://foo\\x7f.com/\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"cache_object:foo/bar", "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"%", "parse \"%\": invalid URL escape \"%\""},
      {"/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
      {"/%zzz", "parse \"/%zzz\": invalid URL escape \"%zz\""},
      // A bad fragment names the whole input, a bad rest only the part before '#'.
      {"http://host/#frag%zz", "parse \"http://host/#frag%zz\": invalid URL escape \"%zz\""},
      {"http://host/%zz#frag", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), want);
    const auto* ue = errors::As<URLError>(u.error());
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->Op, "parse");
    EXPECT_EQ(u.error().TypeName(), "*url.Error");
  }
  auto bad_host = ParseURL("http://a b.com/");
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_NE(errors::As<InvalidHostError>(bad_host.error()), nullptr);
  auto bad_escape = ParseURL("/%zz");
  ASSERT_FALSE(bad_escape.has_value());
  EXPECT_NE(errors::As<EscapeError>(bad_escape.error()), nullptr);
}

TEST(URLParse, RequestURIAcceptsOnlyAbsoluteForms) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://foo.com", ""},
      {"http://foo.com/", ""},
      {"/", ""},
      {"*", ""},
      {"/foo?bar", ""},
      {"", "parse \"\": empty url"},
      {"foo.html", "parse \"foo.html\": invalid URI for request"},
      {"../dir/", "parse \"../dir/\": invalid URI for request"},
      {"/a b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestURI(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(u.has_value()) << u.error().Text();
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Text(), c.err);
    }
  }
  // A request target has no authority and no fragment: "//x" is a path and '#' part of it.
  auto u = ParseRequestURI("//not.a.user@not.a.host/just/a/path");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Host, "");
  EXPECT_EQ(u->Path, "//not.a.user@not.a.host/just/a/path");
  u = ParseRequestURI("http://www.google.com/path#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Path, "/path#frag");
  EXPECT_EQ(u->Fragment, "");
  EXPECT_EQ(u->RequestURI(), "/path%23frag");
}

TEST(URLString, ReassemblesFields) {
  const std::vector<std::pair<URL, std::string>> cases = {
      {{.Scheme = "http", .Host = "www.google.com", .Path = "this:that"}, "http://www.google.com/this:that"},
      // A colon in the first segment of a relative path would read as a scheme.
      {{.Path = "this:that"}, "./this:that"},
      {{.Path = "a/this:that"}, "a/this:that"},
      {{.Scheme = "http", .Host = "www.google.com", .Path = "pathwithoutslash"},
       "http://www.google.com/pathwithoutslash"},
      {{.Scheme = "http", .Host = "www.google.com", .Path = "//path"}, "http://www.google.com//path"},
      {{.Scheme = "file", .Path = "/", .OmitHost = true}, "file:/"},
      {{.Scheme = "file", .Path = "/"}, "file:///"},
      {{.Scheme = "http"}, "http:"},
      {{.Scheme = "http", .Host = "x", .RawQuery = "a=1", .Fragment = "f g"}, "http://x?a=1#f%20g"},
      {{.Scheme = "http", .Host = "x", .Path = "/a?b", .Fragment = "!(x)*"}, "http://x/a%3Fb#!(x)*"},
      // A RawPath that does not encode Path is ignored.
      {{.Scheme = "http", .Host = "x", .Path = "/a b", .RawPath = "/c%20d"}, "http://x/a%20b"},
      // An invalid RawPath encoding is ignored as well.
      {{.Scheme = "http", .Host = "x", .Path = "/a b", .RawPath = "/a b"}, "http://x/a%20b"},
      {{.Scheme = "http", .User = UserPassword("a b", "c:d/e"), .Host = "x"}, "http://a%20b:c%3Ad%2Fe@x"},
      {{.Scheme = "http", .Host = "x", .Path = "/", .ForceQuery = true}, "http://x/?"},
  };
  for (const auto& [u, want] : cases) {
    EXPECT_EQ(u.String(), want);
  }
}

TEST(URLString, RedactedHidesOnlyThePassword) {
  const std::vector<std::pair<URL, std::string>> cases = {
      {{.Scheme = "http", .User = UserPassword("user", "password"), .Host = "host.tld", .Path = "/x"},
       "http://user:xxxxx@host.tld/x"},
      {{.Scheme = "http", .User = User("user"), .Host = "host.tld"}, "http://user@host.tld"},
      {{.Scheme = "http", .Host = "host.tld"}, "http://host.tld"},
      {{.Scheme = "http", .User = UserPassword("", "password"), .Host = "host.tld"}, "http://:xxxxx@host.tld"},
      {{.Scheme = "http", .User = UserPassword("user", ""), .Host = "host.tld"}, "http://user:xxxxx@host.tld"},
  };
  for (const auto& [u, want] : cases) {
    EXPECT_EQ(u.Redacted(), want);
  }
}

TEST(URLParts, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  };
  const std::vector<Case> cases = {
      {"foo.com:80", "foo.com", "80"},
      {"foo.com", "foo.com", ""},
      {"foo.com:", "foo.com", ""},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[1:2:3:4]", "1:2:3:4", ""},
      {"[1:2:3:4]:80", "1:2:3:4", "80"},
      {"[::1]:", "::1", ""},
      {"[2001:0db8:85a3:0000:0000:8a2e:0370:7334]:17000", "2001:0db8:85a3:0000:0000:8a2e:0370:7334", "17000"},
      // Malformed hosts still split without surprises.
      {"[google.com]:80", "google.com", "80"},
      {"google.com]:80", "google.com]", "80"},
      {"google.com:80_invalid_port", "google.com:80_invalid_port", ""},
      {"[::1]extra]:80", "::1]extra", "80"},
      {"google.com]extra:extra", "google.com]extra:extra", ""},
      {"[", "[", ""},
  };
  for (const auto& c : cases) {
    URL u{.Scheme = "http", .Host = c.host};
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(URLParts, RequestURI) {
  const std::vector<std::pair<URL, std::string>> cases = {
      {{.Scheme = "http", .Host = "example.com"}, "/"},
      {{.Scheme = "http", .Host = "example.com", .Path = "/a b"}, "/a%20b"},
      {{.Scheme = "http", .Host = "example.com", .Path = "/a b", .RawQuery = "q"}, "/a%20b?q"},
      {{.Scheme = "http", .Host = "example.com", .Path = "/foo", .ForceQuery = true}, "/foo?"},
      {{.Scheme = "http", .Opaque = "opaque", .Host = "example.com"}, "opaque"},
      {{.Scheme = "http", .Opaque = "//other.example.com/%7Efoo/going", .Host = "example.com", .RawQuery = "q"},
       "http://other.example.com/%7Efoo/going?q"},
      {{.Scheme = "http", .Host = "example.com", .Path = "/a/b", .RawPath = "/a%2Fb"}, "/a%2Fb"},
  };
  for (const auto& [u, want] : cases) {
    EXPECT_EQ(u.RequestURI(), want);
  }
}

TEST(URLEscape, QueryAndPathComponents) {
  const std::string all = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(all),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape(all),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");
  EXPECT_EQ(QueryEscape("-_.~azAZ09"), "-_.~azAZ09");
  EXPECT_EQ(PathEscape("a/b c+d"), "a%2Fb%20c+d");
  for (const std::string& s : {all, std::string("\xff\x00 x", 4), std::string()}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(s)).value(), s);
    EXPECT_EQ(PathUnescape(PathEscape(s)).value(), s);
  }
}

TEST(URLEscape, UnescapeTable) {
  struct Case {
    std::string in, query, path, err;  // err: the bad escape, for both modes
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"1%41%42%43", "1ABC", "1ABC", ""},
      {"%4a%6F", "Jo", "Jo", ""},
      {"a+b", "a b", "a+b", ""},
      {"a%20b", "a b", "a b", ""},
      {"%", "", "", "%"},
      {"%a", "", "", "%a"},
      {"%1", "", "", "%1"},
      {"123%45%6", "", "", "%6"},
      {"%zzzzz", "", "", "%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(q.value(), c.query);
      EXPECT_EQ(p.value(), c.path);
    } else {
      ASSERT_FALSE(q.has_value());
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(q.error().Text(), "invalid URL escape \"" + c.err + "\"");
      EXPECT_EQ(q.error().TypeName(), "url.EscapeError");
    }
  }
}

TEST(URLQuery, EncodeSortsKeysAndKeepsValueOrder) {
  EXPECT_EQ(Values().Encode(), "");
  EXPECT_EQ((Values{{"q", {"puppies"}}, {"oe", {"utf8"}}}).Encode(), "oe=utf8&q=puppies");
  EXPECT_EQ((Values{{"q", {"dogs", "&", "7"}}}).Encode(), "q=dogs&q=%26&q=7");
  EXPECT_EQ((Values{{"b", {"b1", "b2"}}, {"a", {"a1", "a2"}}, {"c", {"c1"}}}).Encode(), "a=a1&a=a2&b=b1&b=b2&c=c1");
  EXPECT_EQ((Values{{"a b", {"c=d", ""}}, {"B", {"x"}}, {"empty", {}}}).Encode(), "B=x&a+b=c%3Dd&a+b=");
}

TEST(URLQuery, ValuesOperations) {
  Values v;
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.Has("a"));
  v.Add("a", "1");
  v.Add("a", "2");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.GetAll("a"), (std::vector<std::string>{"1", "2"}));
  v.Set("a", "3");
  EXPECT_EQ(v.GetAll("a"), (std::vector<std::string>{"3"}));
  v["empty"];
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  v.Del("never-there");
  EXPECT_EQ(v.Encode(), "");
}

TEST(URLQuery, ParseQueryKeepsGoodPairsAndReportsFirstError) {
  const std::string kSemicolon = "invalid semicolon separator in query";
  struct Case {
    std::string in;
    Values want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a=1", {{"a", {"1"}}}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"a=%3B", {{"a", {";"}}}, ""},
      {"a%3Bb=1", {{"a;b", {"1"}}}, ""},
      {"a", {{"a", {""}}}, ""},
      {"a=&b", {{"a", {""}}, {"b", {""}}}, ""},
      {"&&a=1&&", {{"a", {"1"}}}, ""},
      {"a==b", {{"a", {"=b"}}}, ""},
      {"a=1;b=2", {}, kSemicolon},
      {"a;b=1", {}, kSemicolon},
      {"a=1&a=2;a=banana", {{"a", {"1"}}}, kSemicolon},
      {"a;b&c=1", {{"c", {"1"}}}, kSemicolon},
      {"a=1&b=2;a=3&c=4", {{"a", {"1"}}, {"c", {"4"}}}, kSemicolon},
      {";a=1&b=2", {{"b", {"2"}}}, kSemicolon},
      {"a=1&;", {{"a", {"1"}}}, kSemicolon},
      {"a=%zz&b=2", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"%zz=1&b=%x", {}, "invalid URL escape \"%zz\""},
      // A later semicolon replaces an earlier escape error, as net/url does.
      {"a=%zz&b;c", {}, kSemicolon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Values got;
    Error err = ParseQueryInto(got, c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err.Text(), c.err);
    auto r = ParseQuery(c.in);
    EXPECT_EQ(r.has_value(), c.err.empty());
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
    // Query() drops the bad pairs silently.
    URL u{.RawQuery = c.in};
    EXPECT_EQ(u.Query(), c.want);
  }
}

TEST(URLResolve, RFC3986Examples) {
  const auto base = ParseURL("http://a/b/c/d;p?q").value();
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Section 5.4.1, normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Section 5.4.2, abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = ParseURL(ref);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base.ResolveReference(*r).String(), want);
    EXPECT_EQ(base.Parse(ref).value().String(), want);
  }
}

TEST(URLResolve, OtherBases) {
  struct Case {
    std::string base, ref, want;
  };
  const std::vector<Case> cases = {
      {"http://foo.com?query", "bar", "http://foo.com/bar"},
      {"http://foo.com/bar", "..", "http://foo.com/"},
      {"http://foo.com/bar/baz", "../quux", "http://foo.com/quux"},
      {"http://foo.com/bar?a=b#f", "?", "http://foo.com/bar?"},
      {"http://foo.com/bar?a=b", "#f", "http://foo.com/bar?a=b#f"},
      {"https://a/b/c/d;p?q", "//g/d/e/f?y#s", "https://g/d/e/f?y#s"},
      {"https://a/b/c/d;p?q", "//g/../x", "https://g/x"},
      {"http://foo.com/bar", "mailto:foo@example.com", "mailto:foo@example.com"},
      {"http://user:pw@foo.com/a/b", "c", "http://user:pw@foo.com/a/c"},
      // The escaped form of the base path is what gets merged.
      {"http://a/b%2Fc/d", "e", "http://a/b%2Fc/e"},
      // Opaque bases keep their opaque part for query- or fragment-only references.
      {"http:opaque", "?x", "http:opaque?x"},
      {"http:opaque?q", "#x", "http:opaque?q#x"},
      {"mailto:a@b", "http://x/y", "http://x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    auto b = ParseURL(c.base).value();
    auto r = b.Parse(c.ref);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->String(), c.want);
  }
  auto bad = ParseURL("http://a/").value().Parse("%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "parse \"%zz\": invalid URL escape \"%zz\"");
}

TEST(URLResolve, JoinPath) {
  struct Case {
    std::string base;
    std::vector<std::string> elems;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://go.googlesource.com", {"go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/a/b/c", {"../../../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com", {"../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"./go/"}, "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com/a%2fb", {"c"}, "https://go.googlesource.com/a%2fb/c"},
      {"https://go.googlesource.com", {"a b", "c"}, "https://go.googlesource.com/a%20b/c"},
      {"a", {"b/../../c"}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = JoinPath(c.base, c.elems);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace veltrano::net
