#include "server/internal/integrations/telemedicine/upstream.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"

namespace veltrano::telemedicine {
namespace {

Error twice(const Error& err) { return errors::Errorf("outer: %w", errors::Errorf("inner: %w", err)); }

std::string codeOf(const Error& err) {
  auto api = apperr::From(err);
  return api ? api->Code() : "";
}

TEST(UpstreamFault, MapsEveryUpstreamErrorThroughItsWrapping) {
  struct Case {
    Error err;
    std::string code;  // empty: returned unchanged
    std::string record;
  };
  const Case cases[] = {
      {kErrViewRefused, "partner.forbidden", "partner.forbidden"},
      {kErrSessionRejected, "partner.key_rejected", "partner.key_rejected"},
      {kErrCredentialsRefused, "partner.key_rejected", "partner.key_rejected"},
      {kErrTemporarilyBlocked, "partner.locked_out", "partner.locked_out"},
      {kErrRateLimited, "partner.rate_limited", "partner.rate_limited"},
      {kErrNotConfigured, "partner.not_configured", "partner.not_configured"},
      {kErrBadAddress, "partner.not_configured", "partner.not_configured"},
      {kErrPharmacyUnidentified, "partner.not_configured", "partner.not_configured"},
      {kErrPharmacyRequired, "tenant.unknown", "tenant.unknown"},
      {kErrNoSuchRecord, "document.not_found", "resource.not_found"},
      {kErrNoAnswer, "partner.unreachable", "partner.unreachable"},
      {upstreamStatusError(401), "partner.unreachable", "partner.unreachable"},
      {unexpectedJSONShape(errors::New("x")), "partner.unreachable", "partner.unreachable"},
      {kCanceled, "", ""},
      {kDeadlineExceeded, "", ""},
      {pacing::kErrStoodDown, "", ""},
      {errors::New("something else"), "", ""},
  };
  for (const Case& c : cases) {
    const Error err = twice(c.err);
    const Error mapped = upstreamFault(err);
    const Error record = recordFault(err);
    EXPECT_EQ(codeOf(mapped), c.code) << c.err.Text();
    EXPECT_EQ(codeOf(record), c.record) << c.err.Text();
    EXPECT_TRUE(errors::Is(mapped, c.err)) << c.err.Text();
    if (c.code.empty()) {
      EXPECT_EQ(mapped, err) << c.err.Text();
    }
  }
  EXPECT_FALSE(upstreamFault(Error()));
  EXPECT_FALSE(recordFault(Error()));
  // The refuses-view error wins over everything after it.
  const Error both = errors::Join({kErrNoAnswer, kErrViewRefused});
  EXPECT_EQ(codeOf(upstreamFault(both)), "partner.forbidden");
  // An API error is left as it is.
  const Error api = apperr::New("partner.upstream").Wrap(kErrNoAnswer);
  EXPECT_EQ(upstreamFault(api), api);
  EXPECT_EQ(recordFault(api), api);
}

TEST(UpstreamStatus, CountsAsNoAnswer) {
  const Error err = upstreamStatusError(302);
  EXPECT_EQ(err.Text(), "telemedicine: the upstream did not answer: answered 302");
  EXPECT_TRUE(errors::Is(err, kErrNoAnswer));
  ASSERT_NE(errors::As<upstreamStatus>(twice(err)), nullptr);
  EXPECT_EQ(errors::As<upstreamStatus>(twice(err))->status, 302);
}

TEST(RefusedRequest, OnlyNoSuchRecordAndClientStatuses) {
  struct Case {
    Error err;
    bool refused;
  };
  const Case cases[] = {
      {kErrNoSuchRecord, true},
      {twice(kErrNoSuchRecord), true},
      {upstreamStatusError(400), true},
      {upstreamStatusError(401), true},
      {upstreamStatusError(403), true},
      {twice(upstreamStatusError(404)), true},
      {upstreamStatusError(499), true},
      {upstreamStatusError(429), false},
      {upstreamStatusError(500), false},
      {upstreamStatusError(302), false},
      {kErrSessionRejected, false},
      {kErrViewRefused, false},
      {kErrRateLimited, false},
      {kErrNoAnswer, false},
      {Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(refusedRequest(c.err), c.refused) << c.err.Text();
}

TEST(Unconfigured, NotConfiguredBadAddressAndUnidentified) {
  EXPECT_TRUE(Unconfigured(twice(kErrNotConfigured)));
  EXPECT_TRUE(Unconfigured(errors::Errorf("%w: empty", kErrBadAddress)));
  EXPECT_TRUE(Unconfigured(kErrPharmacyUnidentified));
  EXPECT_FALSE(Unconfigured(kErrPharmacyRequired));
  EXPECT_FALSE(Unconfigured(kErrNoAnswer));
}

struct tokenAnswer {
  std::string token;
  static void JsonFields(json::Fields<tokenAnswer>& f) { f.Field("token", &tokenAnswer::token); }
};

TEST(UnexpectedJSONShape, NamesFieldOffsetOrShape) {
  struct Case {
    std::string body, text;
  };
  const Case cases[] = {
      {R"({"token": 5})",
       "telemedicine: the upstream did not answer: JSON field tokenAnswer.token does not fit string"},
      {"", "telemedicine: the upstream did not answer: invalid JSON at byte 0"},
      {R"({"token": "ab)", "telemedicine: the upstream did not answer: invalid JSON at byte 13"},
      {R"({"token": "a"} {})", "telemedicine: the upstream did not answer: invalid JSON at byte 16"},
  };
  for (const Case& c : cases) {
    tokenAnswer out;
    const Error err = json::Unmarshal(c.body, out);
    ASSERT_TRUE(err) << c.body;
    const Error shaped = unexpectedJSONShape(err);
    EXPECT_EQ(shaped.Text(), c.text) << c.body;
    EXPECT_TRUE(errors::Is(shaped, kErrNoAnswer));
  }
  EXPECT_EQ(unexpectedJSONShape(errors::New("other")).Text(),
            "telemedicine: the upstream did not answer: invalid JSON shape");
}

TEST(DashboardBodyLimit, CutsAtTheLimitTheRequestAsksFor) {
  const http::BodyLimit none = DashboardBodyLimit(Context(), 200, {});
  EXPECT_EQ(none.Max, -1);
  EXPECT_FALSE(none.Truncate);
  const http::BodyLimit asked = DashboardBodyLimit(withAnswerLimit(Context(), 1024), 500, {});
  EXPECT_EQ(asked.Max, 1024);
  EXPECT_TRUE(asked.Truncate);
}

}  // namespace
}  // namespace veltrano::telemedicine
