#include "server/internal/syncauth/syncauth.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/record.h"

namespace veltrano::syncauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "VTT1.s3cr3t-bearer";

struct Holder {
  std::string user;
  Credential sync;
  static void JsonFields(json::Fields<Holder>& f) {
    f.Field("user", &Holder::user);
    f.Field("sync", &Holder::sync);
  }
};

TEST(Credential, KeepsOnlyTaggedTextsTrimmed) {
  http::ClientRequest req;
  ASSERT_FALSE(New(std::string(kSecret) + "\r\n").Authorize(&req));
  EXPECT_EQ(req.Header.Get("Authorization"), "Bearer " + std::string(kSecret));

  for (std::string_view text : {"", "   ", "s3cr3t", "vtt1.lower", "Bearer VTT1.x", "VTT2.x"}) {
    Credential c = New(text);
    EXPECT_TRUE(c.IsZero()) << text;
    http::ClientRequest untouched;
    EXPECT_EQ(c.Authorize(&untouched), kErrMissing) << text;
    EXPECT_FALSE(untouched.Header.Has("Authorization"));
  }
  EXPECT_EQ(New(kSecret).Authorize(nullptr), kErrMissing);
}

TEST(Credential, AuthorizeReplacesEarlierValues) {
  http::ClientRequest req;
  req.Header.Add("Authorization", "Basic old");
  req.Header.Add("Authorization", "Bearer older");
  ASSERT_FALSE(New(kSecret).Authorize(&req));
  EXPECT_EQ(req.Header.Values("Authorization"), std::vector<std::string>{"Bearer " + std::string(kSecret)});
}

TEST(Credential, NoPrintableFormShowsTheText) {
  const Credential c = New(kSecret);
  ASSERT_FALSE(c.IsZero());
  std::ostringstream printed;
  PrintTo(c, &printed);
  auto json = json::Marshal(Holder{"anna", c});
  ASSERT_TRUE(json);
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"String", c.String()},
      {"%v", Sprintf("%v", c)},
      {"%s", Sprintf("credential %s", c)},
      {"log value", c.LogValue().AsString()},
      {"debugging", c.GoString()},
      {"test output", printed.str()},
      {"json", *json},
  };
  for (const auto& [name, text] : forms) EXPECT_THAT(text, Not(HasSubstr("s3cr3t"))) << name;
  EXPECT_EQ(c.String(), "<sync credential redacted>");
  EXPECT_EQ(c.LogValue().AsString(), "<sync credential redacted>");
  EXPECT_EQ(c.GoString(), "syncauth.Credential{<redacted>}");
  EXPECT_EQ(*json, R"({"user":"anna","sync":null})");

  // Through a logger as an attribute: the handler resolves the value to the redacted text.
  std::ostringstream out;
  log::Logger logger(std::make_shared<log::TextHandler>(out));
  logger.Info("account: signed in", log::Any("sync", c));
  EXPECT_THAT(out.str(), HasSubstr("sync=\"<sync credential redacted>\""));
  EXPECT_THAT(out.str(), Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace veltrano::syncauth
