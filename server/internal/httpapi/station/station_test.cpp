/*
 * Sends requests through Resolve in process and records what the handler behind it sees. Each case
 * checks two things together: the station found, and that the body still arrives unchanged
 * although the lookup may have read it. Separate tests cover a body longer than the lookup limit
 * and a decode that runs after the lookup.
 */
#include "server/internal/httpapi/station/station.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/body/body.h"

namespace veltrano::station {
namespace {

struct Seen {
  std::string station;
  std::string body;
};

// A length of -2 means "use the payload's size"; -1 could not serve for this, as it is the value
// for an unknown length and has a case of its own.
Seen Serve(std::string header, std::string content_type, std::string payload, std::int64_t length = -2) {
  Seen seen;
  auto h = Resolve(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    seen.station = From(r.Context());
    auto all = r.ReadAll();
    // A failed read becomes a text that matches no payload, so the body comparison in the test
    // reports it.
    seen.body = all.value_or("<read failed>");
    w.WriteHeader(204);
  }));
  auto r = http::NewRequest("POST", "/api/v1/weighing", payload);
  r.ContentLength = length == -2 ? static_cast<std::int64_t>(payload.size()) : length;
  if (!header.empty()) r.Header.Set(std::string(kHeader), header);
  if (!content_type.empty()) r.Header.Set("Content-Type", content_type);
  EXPECT_TRUE(http::ServeInProcess(*h, std::move(r)).has_value());
  return seen;
}

TEST(Resolve, HeaderAndBody) {
  struct Case {
    std::string name, header, content_type, body, want;
    // Cases that leave the length out get -2 and so declare their true size.
    std::int64_t length = -2;
  } cases[] = {
      {"header trimmed, body not used", "  waage-2 ", "application/json", R"({"stationId":"other"})", "waage-2"},
      {"blank header falls back to the body", "   ", "application/json", R"({"stationId":" waage-3 "})", "waage-3"},
      {"media type ignores case and parameters", "", "Application/JSON; charset=utf-8", R"({"stationId":"w"})", "w"},
      {"last of repeated members", "", "application/json", R"({"stationId":"a","stationId":"b"})", "b"},
      {"name is exact", "", "application/json", R"({"stationid":"a"})", ""},
      {"a number is no station", "", "application/json", R"({"stationId":7})", ""},
      {"blanks are no station", "", "application/json", R"({"stationId":"  "})", ""},
      {"not an object", "", "application/json", R"(["stationId"])", ""},
      {"malformed", "", "application/json", R"({"stationId":"a")", ""},
      {"text/plain is not read", "", "text/plain", R"({"stationId":"a"})", ""},
      {"declared empty", "", "application/json", R"({"stationId":"a"})", "", 0},
      {"unknown length counts as a body", "", "application/json", R"({"stationId":"a"})", "a", -1},
  };
  for (const auto& c : cases) {
    Seen seen = Serve(c.header, c.content_type, c.body, c.length);
    EXPECT_EQ(seen.station, c.want) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
  }
}

TEST(Resolve, OversizedBodyReachesTheHandlerWhole) {
  // The text before the padding has 24 bytes and the end 2, so the body is 1048603 bytes long, 26
  // more than the lookup reads. The prefix stops inside "pad" and does not parse, so the station
  // stays empty although stationId comes first.
  std::string big = R"({"stationId":"w","pad":")" + std::string(1048577, 'x') + "\"}";
  Seen seen = Serve("", "application/json", big);
  EXPECT_EQ(seen.station, "");
  EXPECT_EQ(seen.body.size(), big.size());
  EXPECT_EQ(seen.body, big);
}

// Lists stationId too, to show that the member read by the lookup is still there for the decode.
struct Capture {
  std::string stationId;
  int amount = 0;
  static void JsonFields(json::Fields<Capture>& f) {
    f.Field("stationId", &Capture::stationId);
    f.Field("amount", &Capture::amount);
  }
};

TEST(Resolve, StrictDecodingAfterTheLookupSeesTheWholeBody) {
  Capture got;
  Error decode_err;
  std::string station;
  auto h = Resolve(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    station = From(r.Context());
    // The error is kept and checked after the request, outside the handler.
    decode_err = body::Decode(w, r, got);
    w.WriteHeader(204);
  }));
  auto r = http::NewRequest("POST", "/api/v1/weighing", R"({"stationId":"w1","amount":5})");
  r.Header.Set("Content-Type", "application/json");
  ASSERT_TRUE(http::ServeInProcess(*h, std::move(r)).has_value());
  EXPECT_FALSE(decode_err) << decode_err.Text();
  EXPECT_EQ(station, "w1");
  EXPECT_EQ(got.stationId, "w1");
  EXPECT_EQ(got.amount, 5);
}

TEST(Context, WithIDAndFrom) {
  // A context that never got a station gives "", not an error.
  EXPECT_EQ(From(Context::Background()), "");
  EXPECT_EQ(From(WithID(Context::Background(), "s1")), "s1");
}

}  // namespace
}  // namespace veltrano::station
