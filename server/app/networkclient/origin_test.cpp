// The link's settings and records without a peer: origin, version, limits, jar and status errors.
#include <limits>

#include <gtest/gtest.h>

#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

using namespace std::chrono_literals;

TEST(ServerOrigin, AcceptsOnlyAFixedHTTPSOrigin) {
  struct row {
    std::string url;
    bool loopback_http;
    std::string want;  // empty: refused
  } rows[] = {
      {"https://server.example:8443", false, "https://server.example:8443"},
      {"https://server.example/", false, "https://server.example"},
      {"HTTPS://Server.Example", false, "https://Server.Example"},
      {"https://server.example/x", false, ""},
      {"https://server.example?", false, ""},
      {"https://server.example/?a=1", false, ""},
      {"https://server.example#f", false, ""},
      {"https://u@server.example", false, ""},
      {"https://u:p@server.example", false, ""},
      {"https://server.example:0", false, ""},
      {"https://server.example:65536", false, ""},
      {"https://server.example:65535", false, "https://server.example:65535"},
      {"https://:443", false, ""},
      {"https:opaque", false, ""},
      {"server.example", false, ""},
      {"ftp://server.example", false, ""},
      {"http://localhost:8080", false, ""},
      {"http://localhost:8080", true, "http://localhost:8080"},
      {"http://LOCALHOST", true, "http://LOCALHOST"},
      {"http://127.0.0.2:80/", true, "http://127.0.0.2:80"},
      {"http://[::1]:80", true, "http://[::1]:80"},
      {"http://server.example", true, ""},
      {"http://10.0.0.1", true, ""},
      {"https://" + std::string(8200, 'a'), false, ""},
  };
  for (const auto& r : rows) {
    auto got = serverOrigin(r.url, r.loopback_http);
    if (r.want.empty()) {
      ASSERT_FALSE(got) << r.url;
      EXPECT_EQ(got.error(), kErrOriginRequired) << r.url;
      continue;
    }
    ASSERT_TRUE(got) << r.url;
    EXPECT_EQ(got->String(), r.want) << r.url;
    // Both the decoded and the escaped form of the path must be empty, also for the rows that were
    // given with a trailing slash.
    EXPECT_TRUE(got->Path.empty() && got->RawPath.empty()) << r.url;
  }
}

// The response limit is set to 1 because a limit of 0 is an error of its own; here the path "/api"
// is the fault to be reported. The error arrives unwrapped, so it can be compared directly.
TEST(ServerOrigin, NewRefusesTheOriginWithItsOwnError) {
  auto h = New(Options{.ServerURL = "https://server.example/api", .MaxResponseBytes = 1});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), kErrOriginRequired);
  EXPECT_EQ(h.error().Text(), "networkclient: a fixed verified server origin is required");
}

// A version has at most 64 characters: 64 digits pass and 65 do not. Dots, hyphens and plus signs
// may stand inside, but a leading dot or plus is refused, as are spaces, underscores, a trailing
// newline and the empty string.
TEST(ClientVersion, FollowsTheVersionAlphabet) {
  struct row {
    std::string version;
    bool valid;
  } rows[] = {
      {"1.8.0.0", true},
      {"1.8.0-rc.1+7", true},
      {"v2", true},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
      {".1.8", false},
      {"+1", false},
      {"1.8 0", false},
      {"1.8_0", false},
      {"", false},
      {"1.8\n", false},
  };
  for (const auto& r : rows) EXPECT_EQ(ValidVersion(r.version), r.valid) << r.version;
}

// Records what it is sent and answers with a fixed status and header.
class Recorder : public http::RoundTripper {
 public:
  Result<http::ClientResponse> RoundTrip(const Context&, const http::ClientRequest& req) override {
    // The request is stored as a copy, so a test can inspect what reached this transport after the
    // call has returned.
    sent.push_back(req);
    http::ClientResponse resp;
    resp.StatusCode = status;
    resp.Header = header;
    return resp;
  }
  int status = 200;
  http::Header header;
  std::vector<http::ClientRequest> sent;
};

TEST(VersionTransport, SetsTheCheckedVersionAndNeverTheCallers) {
  // The empty version covers a client that has none to report: the header must then be missing
  // altogether, not sent with an empty value.
  for (const std::string version : {"1.8.0-rc.1+7", ""}) {
    auto next = std::make_shared<Recorder>();
    versionTransport t(next, version, nullptr);
    auto req = http::NewClientRequest("GET", "https://server.example/api/v1/x").value();
    // Two forged values are added so that a transport replacing just the first one, or appending
    // its own, would fail the count below.
    req.Header.Add(kClientVersionHeader, "forged");
    req.Header.Add(kClientVersionHeader, "forged-too");
    ASSERT_TRUE(t.RoundTrip(Context(), req));
    ASSERT_EQ(next->sent.size(), 1u);
    const auto values = next->sent[0].Header.Values(kClientVersionHeader);
    if (version.empty()) {
      EXPECT_TRUE(values.empty());
    } else {
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0], version);
    }
    // The transport has to edit its own copy of the request; both forged values are still in the
    // one passed in.
    EXPECT_EQ(req.Header.Values(kClientVersionHeader).size(), 2u) << "the caller's request is not changed";
  }
}

// The callback runs for a 426 even when the server's version is missing or malformed, and then
// gets an empty string. A 65-character version is one over the limit and so arrives as "". With
// status 200 a valid version header is not reported.
TEST(VersionTransport, A426TellsTheServersVersionWhenItIsValid) {
  struct row {
    int status;
    std::string server;  // empty: no header
    bool told;
    std::string want;
  } rows[] = {
      {426, "2.0.1", true, "2.0.1"}, {426, "2.0 beta", true, ""}, {426, std::string(65, '2'), true, ""},
      {426, "", true, ""},           {200, "2.0.1", false, ""},
  };
  for (const auto& r : rows) {
    auto next = std::make_shared<Recorder>();
    next->status = r.status;
    // An empty table entry leaves the header out, which is a different case from a header with an
    // unusable value.
    if (!r.server.empty()) next->header.Set(kServerVersionHeader, r.server);
    std::vector<std::string> told;
    versionTransport t(next, "1.0.0", [&](std::string v) { told.push_back(std::move(v)); });
    auto resp = t.RoundTrip(Context(), http::NewClientRequest("GET", "https://server.example/").value());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->StatusCode, r.status) << "the answer passes unchanged";
    // The count is asserted before told[0] is read, since a row that expects no call leaves the
    // vector empty.
    ASSERT_EQ(told.size(), r.told ? 1u : 0u) << r.server;
    if (r.told) {
      EXPECT_EQ(told[0], r.want) << r.server;
    }
  }
}

// Settings that New accepts, with a limit of 64 MiB (67108864 bytes). The tests below change one
// field at a time, so a refusal points to that field.
Options Valid() { return Options{.ServerURL = "https://server.example", .MaxResponseBytes = 64 << 20}; }

// The largest int64_t is refused like 0 and -1, while one less is accepted: it is the last limit
// for which limit + 1 still fits the type.
TEST(NewLink, RefusesResponseLimitsOutsideTheReadersRange) {
  for (std::int64_t max : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
    Options o = Valid();
    o.MaxResponseBytes = max;
    auto h = New(o);
    ASSERT_FALSE(h) << max;
    EXPECT_EQ(h.error(), kErrResponseLimitRequired) << max;
  }
  Options o = Valid();
  o.MaxResponseBytes = std::numeric_limits<std::int64_t>::max() - 1;
  EXPECT_TRUE(New(o));
}

// For a document limit of 50 MiB (52428800 bytes) the claim limit is 65540 bytes larger, 52494340,
// and the print reservation is 238 MiB, 249561088 bytes. A change to the derivation has to be
// matched here.
TEST(NewLink, DerivesTheHardwareLimits) {
  Options o = Valid();
  o.HardwareDocumentBytes = 50 << 20;
  auto h = New(o);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ((*h)->hardwareLimits().DocumentBytes, 50 << 20);
  EXPECT_EQ((*h)->hardwareLimits().ClaimBytes, 52494340);
  EXPECT_EQ((*h)->hardwareLimits().PrintReservation, 249561088);

  // Zero is a valid setting: the link is still built, and both derived limits are 0 with no fixed
  // surcharge added.
  o.HardwareDocumentBytes = 0;
  h = New(o);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->hardwareLimits().ClaimBytes, 0);
  EXPECT_EQ((*h)->hardwareLimits().PrintReservation, 0);

  // A value out of range is refused, not clamped as the timeout is: 51 MiB fails where 50 MiB
  // passed.
  for (int b : {51 << 20, -1}) {
    o.HardwareDocumentBytes = b;
    h = New(o);
    ASSERT_FALSE(h) << b;
    EXPECT_EQ(h.error(), networkhardware::kErrDenied);
  }
}

// Zero and negative values do not mean "no limit"; they become 660 s, as does 700 s. A shorter
// value such as 30 s is kept.
TEST(NewLink, ClampsTheForwardingLimit) {
  struct row {
    std::chrono::nanoseconds given, want;
  } rows[] = {{0s, 660s}, {-1s, 660s}, {700s, 660s}, {30s, 30s}, {660s, 660s}};
  for (const auto& r : rows) {
    Options o = Valid();
    o.Timeout = r.given;
    auto h = New(o);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->client().Timeout, r.want) << r.given.count();
  }
}

// A context from Changed stands for one update and stays ended after it. Whoever wants to see the
// next update must call Changed again.
TEST(SessionJar, EveryUpdateEndsTheChangeSignal) {
  sessionJar jar;
  const auto u = net::ParseURL("https://server.example/api").value();
  Context first = jar.Changed();
  EXPECT_FALSE(first.Done());
  jar.SetCookies(u, {http::Cookie{.Name = "veltrano_session", .Value = "a"}});
  EXPECT_TRUE(first.Done());
  Context second = jar.Changed();
  EXPECT_FALSE(second.Done());
  jar.SetCookies(u, {});  // nothing changed, still a signal
  EXPECT_TRUE(second.Done());
  // An empty cookie list removes nothing: the session cookie from the first call is still there.
  ASSERT_EQ(jar.Cookies(u).size(), 1u);
  EXPECT_EQ(jar.Cookies(u)[0].Value, "a");
}

// The match depends on the code inside the error, so sharing the StatusError type is not enough:
// 500 and even 200 do not match.
TEST(StatusErrorOf, OnlyA404CountsAsNoTrustInformation) {
  const Error missing = MakeError<StatusError>(404);
  const Error broken = MakeError<StatusError>(500);
  EXPECT_EQ(missing.Text(), "networkclient: the server answered 404");
  EXPECT_TRUE(errors::Is(missing, kErrNoTrustInformation));
  EXPECT_FALSE(errors::Is(broken, kErrNoTrustInformation));
  EXPECT_FALSE(errors::Is(MakeError<StatusError>(200), kErrNoTrustInformation));
}

// Both names must stand for the same error, so that a comparison with either one recognises it.
// Its text therefore starts with "transport:", not with this package's name.
TEST(TakenOver, TheAnswerTooLargeErrorIsTheGuardedTransportsOwn) {
  EXPECT_EQ(kErrAnswerTooLarge, transport::kErrAnswerTooLarge);
  EXPECT_EQ(kErrAnswerTooLarge.Text(), "transport: the answer is larger than the ceiling");
}

}  // namespace
}  // namespace veltrano::app::networkclient
