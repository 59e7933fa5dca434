/*
 * Runs each step of the chain alone around a tiny handler and checks what comes out. Most steps
 * are served in process through a shared helper; two tests call the handler with their own
 * recorder, because they need to prepare the answer or see an exception leave the step. The tables
 * pair each accepted form with near misses, so they document where a rule ends.
 */
#include "server/internal/httpapi/steps.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/httpserver/httpserver.h"

namespace veltrano::httpapi {
namespace {

// Its 204 marks a request that got through, as the refusals checked here use other codes.
std::shared_ptr<http::Handler> NoContent() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
}

// If serving fails, the failure is recorded and a blank recorder is returned, so the remaining
// cases still run.
http::ResponseRecorder Serve(http::Handler& h, http::Request r) {
  auto rec = http::ServeInProcess(h, std::move(r));
  EXPECT_TRUE(rec.has_value());
  return rec.value_or(http::ResponseRecorder{});
}

// The form of a generated identifier: 32 lower-case hexadecimal digits. None of the replaced
// identifiers in the table has this form, so an echo cannot pass for a fresh one.
bool IsFreshID(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RequestID, AdoptsAcceptableIdsAndReplacesOthers) {
  const std::string allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  // The longest length that is kept. The same text with one "x" more, 65 characters, is replaced.
  const std::string sixty_four = allowed.substr(0, 64);
  struct Case {
    std::string sent;
    bool kept;
  } cases[] = {
      {sixty_four, true},    {"a", true}, {sixty_four + "x", false},
      {"with blank", false}, {"", false}, {"umlaut-\xC3\xA4", false},
  };
  auto h = requestID(NoContent());
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/");
    // The empty case sends no header at all, so it covers a caller without an identifier.
    if (!c.sent.empty()) r.Header.Set("X-Request-Id", c.sent);
    std::string got = Serve(*h, std::move(r)).HeaderMap.Get("X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(got, c.sent);
    } else {
      EXPECT_TRUE(IsFreshID(got)) << c.sent << " -> " << got;
    }
  }
}

TEST(ClientAddress, ForwardedForOnlyBehindATrustedProxy) {
  struct Case {
    std::string name;
    bool trust;
    std::string remote;
    std::vector<std::string> forwarded;
    std::string want;
  } cases[] = {
      {"trusted, last of two entries", true, "10.0.0.1:5000", {"203.0.113.7, 198.51.100.2"}, "198.51.100.2"},
      {"trusted, entries over two headers", true, "10.0.0.1:5000", {"203.0.113.7", " 198.51.100.3 "}, "198.51.100.3"},
      {"trusted, unparseable last entry", true, "10.0.0.1:5000", {"203.0.113.7, proxy.local"}, "10.0.0.1"},
      {"trusted, canonical form", true, "10.0.0.1:5000", {"2001:DB8::0:1"}, "2001:db8::1"},
      {"not trusted", false, "10.0.0.1:5000", {"198.51.100.2"}, "10.0.0.1"},
      {"peer without port", false, "10.0.0.9", {}, "10.0.0.9"},
      {"peer is no address", false, "pipe", {}, "unknown"},
  };
  for (const auto& c : cases) {
    std::string seen;
    // Reads the address back through clientAddress inside the handler, so noting and reading are
    // tested as a pair.
    auto h = noteClientAddress(c.trust)(
        http::MakeHandler([&](http::ResponseWriter&, http::Request& r) { seen = clientAddress(r); }));
    auto r = http::NewRequest("GET", "/");
    r.RemoteAddr = c.remote;
    // Add keeps the values as separate header lines, which the two-header case depends on.
    for (const auto& v : c.forwarded) r.Header.Add("X-Forwarded-For", v);
    Serve(*h, std::move(r));
    EXPECT_EQ(seen, c.want) << c.name;
  }
  // Without the step the peer address is used as the throttle key.
  auto r = http::NewRequest("GET", "/");
  r.RemoteAddr = "192.0.2.4:1234";
  EXPECT_EQ(clientAddress(r), "192.0.2.4");
  // Returned as it is, whereas behind the step a peer that is no address reads "unknown".
  r.RemoteAddr = "odd";
  EXPECT_EQ(clientAddress(r), "odd");
}

TEST(SecurityHeaders, SetBeforeTheHandlerAndReplacingEarlierValues) {
  std::string seen_frame;
  auto h = securityHeaders(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    // Captured inside the handler, which shows that the headers are in place before the answer
    // starts.
    seen_frame = w.Header().Get("X-Frame-Options");
    w.WriteHeader(204);
  }));
  http::ResponseRecorder w;
  // An earlier value on the answer, which is why this test needs its own recorder. The list of
  // values below must hold one entry; adding instead of replacing would leave two.
  w.Header().Set("Referrer-Policy", "no-referrer");
  auto r = http::NewRequest("GET", "/");
  h->ServeHTTP(w, r);
  EXPECT_EQ(seen_frame, "DENY");
  EXPECT_EQ(w.HeaderMap.Values("Referrer-Policy"), std::vector<std::string>{"same-origin"});
  EXPECT_EQ(w.HeaderMap.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()");
  EXPECT_TRUE(w.HeaderMap.Get("Content-Security-Policy").ends_with("frame-ancestors 'none'"));
  EXPECT_EQ(w.HeaderMap.Get("Cross-Origin-Opener-Policy"), "same-origin");
}

TEST(DeviceToken, OnlyDeviceDrivingRequestsNeedIt) {
  // The scale rule ends at a path segment: "/api/v1/scale/reading" needs the token,
  // "/api/v1/scales" and "/api/v1/scale-profiles" do not. Print jobs need it for POST and DELETE
  // but not for GET and HEAD.
  struct Case {
    std::string method, path, token;
    // Tells a header sent with an empty value from a header not sent; both are refused.
    bool has_token;
    int want;
  } cases[] = {
      {"GET", "/api/v1/scale", "", false, 401},
      {"GET", "/api/v1/scale/reading", "wrong", true, 401},
      {"POST", "/api/v1/scale/tare", "secret-token", true, 204},
      {"POST", "/api/v1/qes-station/sign", "", true, 401},
      {"GET", "/api/v1/qes-station", "secret-token", true, 204},
      {"GET", "/api/v1/scales", "", false, 204},
      {"GET", "/api/v1/scale-profiles", "", false, 204},
      {"POST", "/api/v1/print/jobs", "", false, 401},
      {"DELETE", "/api/v1/print/jobs/1", "secret-tokeN", true, 401},
      {"GET", "/api/v1/print/jobs", "", false, 204},
      {"HEAD", "/api/v1/print/jobs", "", false, 204},
      {"POST", "/api/v1/print", "", false, 204},
      {"POST", "/api/v1/orders", "", false, 204},
  };
  auto h = requireDeviceToken("secret-token")(NoContent());
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.path);
    if (c.has_token) r.Header.Set(std::string(kDeviceTokenHeader), c.token);
    auto rec = Serve(*h, std::move(r));
    EXPECT_EQ(rec.Code, c.want) << c.method << " " << c.path;
    if (c.want == 401) {
      EXPECT_NE(rec.Body.find("\"auth.required\""), std::string::npos);
    }
  }
  auto inner = NoContent();
  // Compares pointers: with an empty token the very same handler must come back, not a wrapper
  // that lets everything through.
  EXPECT_EQ(requireDeviceToken("")(inner), inner);
}

TEST(InstallationGuard, RefusesPostOnTheTenInstallationPaths) {
  auto h = rejectActiveInstallationRequests(NoContent());
  // Walks the constant itself, so a path added there is covered without a change here.
  for (std::string_view path : kInstallationRoutes) {
    auto rec = Serve(*h, http::NewRequest("POST", path));
    EXPECT_EQ(rec.Code, 409) << path;
    EXPECT_NE(rec.Body.find("\"setup.already_completed\""), std::string::npos);
  }
  // Near misses that must reach the handler: another method, a trailing slash, an unlisted name
  // below the same prefix and a path from another area.
  struct Case {
    std::string method, path;
  } passing[] = {
      {"GET", "/api/v1/installation/server"},
      {"POST", "/api/v1/installation/server/"},
      {"POST", "/api/v1/installation/network/other"},
      {"POST", "/api/v1/setup/complete"},
  };
  for (const auto& c : passing) EXPECT_EQ(Serve(*h, http::NewRequest(c.method, c.path)).Code, 204) << c.path;
}

TEST(ServerBackupTransfer, RestoreUploadAndOneFileDownload) {
  // The restore path counts for POST only and the file path for GET only. An empty name, a name
  // with a slash and a missing name segment are all turned down.
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"POST", "/api/v1/server-management/backups/restore", true},
      {"GET", "/api/v1/server-management/backups/restore", false},
      {"GET", "/api/v1/server-management/backups/2026-01-02.sql/file", true},
      {"HEAD", "/api/v1/server-management/backups/b/file", false},
      {"GET", "/api/v1/server-management/backups//file", false},
      {"GET", "/api/v1/server-management/backups/a/b/file", false},
      {"GET", "/api/v1/server-management/backups/file", false},
      {"POST", "/api/v1/server-management/backups/b/file", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isServerBackupTransfer(http::NewRequest(c.method, c.path)), c.want) << c.method << " " << c.path;
}

TEST(RecoverPanics, AnswersInternalErrorOrDropsTheConnection) {
  // Discards the log record of the panic, so the test output stays quiet.
  auto quiet = log::Logger(std::make_shared<log::DiscardHandler>());
  auto before =
      recoverPanics(quiet)(http::MakeHandler([](http::ResponseWriter&, http::Request&) { throw Panic("boom"); }));
  auto rec = Serve(*before, http::NewRequest("GET", "/api/v1/orders"));
  EXPECT_EQ(rec.Code, 500);
  EXPECT_NE(rec.Body.find("\"internal.error\""), std::string::npos);

  // The status is already out when this handler throws, so it can no longer become a 500.
  auto after = recoverPanics(quiet)(http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    throw Panic("late");
  }));
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/api/v1/orders");
  // Called directly because the exception itself is the expected result: the step lets it out so
  // that the connection can be dropped.
  EXPECT_THROW(after->ServeHTTP(w, r), Panic);
  EXPECT_EQ(w.Code, 200);
  // No error JSON may be appended to an answer that has started.
  EXPECT_EQ(w.Body, "");
}

}  // namespace
}  // namespace veltrano::httpapi
