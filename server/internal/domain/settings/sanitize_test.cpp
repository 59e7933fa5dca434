/*
 * Pins down how Sanitize filters and rewrites a patch, how it refuses input that is not an object,
 * and how endpointKey normalises an address. The patch cases share one stored document, kCurrent,
 * which the helper sanitized merges into Settings anew for each case before encoding the result as
 * text. Expected texts therefore have to match byte for byte, member order included.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/raw.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::settings {
namespace {

// The values are picked for the cases below: p1 occurs twice to show which token wins, and the
// apiBase has mixed case and a trailing slash so that only a normalised comparison finds it equal.
// Changing a value here changes the expected texts.
const char* kCurrent = R"({
  "printAgents": [{"id":"p1","url":"http://a:1","token":"T1"},{"id":"p2","url":"http://b","token":"T2"},
                  {"id":"p1","url":"http://a:1","token":"T1-later"}],
  "scaleAgents": [{"id":"s1","url":"http://s","token":"S1"}],
  "hub": {"url":"https://hub","key":"HK"},
  "interim": {"url":"https://dash","email":"a@b","password":"PW","siteUser":"u","sitePassword":"SPW"},
  "zerediva": {"apiBase":"https://Api.Partner.test/v1/","partnerApiKey":"PK"},
  "qesAgent": {"url":"http://qes","token":"QT"}
})";

// Runs one patch through Merge, Sanitize and encodeObject. The error texts are streamed into the
// expectations and so are read only when one fails.
std::string sanitized(const std::string& patch) {
  auto current = Merge(kCurrent);
  EXPECT_TRUE(current) << current.error().Text();
  auto out = Sanitize(patch, *current);
  EXPECT_TRUE(out) << patch << ": " << out.error().Text();
  // The failure is already recorded; the empty text makes the comparison in the table fail too,
  // which adds the expected value to the output.
  if (!out) return "";
  // The result is a map, so members come out in byte order of their names, whatever order the
  // patch had. Rewritten objects are sorted as well, which is why "token" stands before "url" in
  // the expected agents.
  auto text = detail::encodeObject(*out);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// Each row is a patch and its full expected result. Secrets that hub and interim leave alone are
// absent from the result, as in {"autoPush":true}, whereas agents, zerediva and qesAgent show
// theirs, as in "token":"QT" for an empty qesAgent patch.
TEST(Sanitize, KeepsStoredSecretsWhileTheirAddressStays) {
  const struct {
    std::string patch;
    std::string want;
  } cases[] = {
      {R"({"workflow":{},"users":[],"testMode":true,"tables":{},"theme":"dark","bogus":1})", R"({"theme":"dark"})"},
      {R"({"printAgents":{"id":"x"},"roomConfig":[],"stationProfiles":"x","scaleAgents":null})", "{}"},
      {R"({"roomConfig":{"office":{}},"plugins":{"wawi":false}})",
       R"({"plugins":{"wawi":false},"roomConfig":{"office":{}}})"},
      // Agents: a later stored agent of one id wins; the token follows the trimmed url.
      {R"({"printAgents":[{"id":"p1","url":" http://a:1 "}]})",
       R"({"printAgents":[{"id":"p1","token":"T1-later","url":" http://a:1 "}]})"},
      {R"({"printAgents":[{"id":"p1","url":"http://other"}]})",
       R"({"printAgents":[{"id":"p1","token":"","url":"http://other"}]})"},
      {R"({"printAgents":[{"url":"http://a:1","id":"p1","token":null}]})",
       R"({"printAgents":[{"id":"p1","token":"T1-later","url":"http://a:1"}]})"},
      {R"({"printAgents":[{"id":"p1","url":"http://a:1","token":" "}]})",
       R"({"printAgents":[{"id":"p1","token":" ","url":"http://a:1"}]})"},
      {R"({"printAgents":[{"id":"p2","url":"http://b","token":"NEW"},5,null,{"id":"p9"}]})",
       R"({"printAgents":[{"id":"p2","token":"NEW","url":"http://b"},5,null,{"id":"p9","token":""}]})"},
      {R"({"scaleAgents":[{"id":"s1","url":"http://s","chargeAuto":true}]})",
       R"({"scaleAgents":[{"chargeAuto":true,"id":"s1","token":"S1","url":"http://s"}]})"},
      // Hub: an absent url is the stored one.
      {R"({"hub":{"autoPush":true}})", R"({"hub":{"autoPush":true}})"},
      {R"({"hub":{"url":" https://hub "}})", R"({"hub":{"url":" https://hub "}})"},
      {R"({"hub":{"url":"https://other"}})", R"({"hub":{"key":"","url":"https://other"}})"},
      {R"({"hub":{"url":"https://other","key":"K2"}})", R"({"hub":{"key":"K2","url":"https://other"}})"},
      {R"({"hub":"x"})", R"({"hub":"x"})"},
      // Interim: the e-mail guards the dashboard password, the url both.
      {R"({"interim":{"siteUser":"x"}})", R"({"interim":{"siteUser":"x"}})"},
      {R"({"interim":{"email":"c@d"}})", R"({"interim":{"email":"c@d","password":""}})"},
      {R"({"interim":{"url":"https://new","sitePassword":"S2"}})",
       R"({"interim":{"password":"","sitePassword":"S2","url":"https://new"}})"},
      // Partner: rebuilt from scratch.
      {R"({"zerediva":{"apiBase":"HTTPS://api.partner.TEST/v1///"}})",
       R"({"zerediva":{"apiBase":"HTTPS://api.partner.TEST/v1///","partnerApiKey":"PK"}})"},
      {R"({"zerediva":{"apiBase":"https://api.partner.test/V1"}})",
       R"({"zerediva":{"apiBase":"https://api.partner.test/V1","partnerApiKey":""}})"},
      {R"({"zerediva":{"apiBase":"https://other.test/v1"}})",
       R"({"zerediva":{"apiBase":"https://other.test/v1","partnerApiKey":""}})"},
      {R"({"zerediva":{"removePartnerApiKey":true}})", R"({"zerediva":{"partnerApiKey":""}})"},
      {R"({"zerediva":{"removePartnerApiKey":"true"}})", R"({"zerediva":{"partnerApiKey":"PK"}})"},
      {R"({"zerediva":{"source":"demo","syncEnabled":"false","orderWindowDays":5,"x":1}})",
       R"({"zerediva":{"orderWindowDays":5,"partnerApiKey":"PK"}})"},
      {R"({"zerediva":{"syncEnabled":false,"partnerApiKey":" NK ","catalogPath":"/c"}})",
       R"({"zerediva":{"catalogPath":"/c","partnerApiKey":"NK","syncEnabled":false}})"},
      // Signature agent: rebuilt from scratch.
      {R"({"qesAgent":{"url":"http://qes","extra":1}})", R"({"qesAgent":{"token":"QT","url":"http://qes"}})"},
      {R"({"qesAgent":{}})", R"({"qesAgent":{"token":"QT"}})"},
      {R"({"qesAgent":{"url":"http://new"}})", R"({"qesAgent":{"token":"","url":"http://new"}})"},
  };
  // A failed expectation does not end the loop, so one run reports every differing row, each with
  // its patch.
  for (const auto& c : cases) EXPECT_EQ(sanitized(c.patch), c.want) << c.patch;
}

TEST(Sanitize, RefusesWhatIsNotAnObject) {
  // Two ways to be refused with one code: "nope" and the empty text do not parse, while [], null
  // and "x" parse to another kind of value.
  for (const char* patch : {"[]", "null", "nope", "", "\"x\""}) {
    // The settings passed do not matter here, since the refusal comes before they are read.
    auto out = Sanitize(patch, Defaults());
    // This must be an assertion that ends the test, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(out) << patch;
    EXPECT_TRUE(apperr::HasCode(out.error(), "request.body_not_object")) << patch;
  }
}

// Covers both branches: a valid scheme keeps the case of path and query, as in ?Q=A, while a
// missing scheme or one starting with a digit lowercases everything. The empty url checks that
// stripping slashes stops at nothing.
TEST(EndpointKey, SchemeAndHostOnly) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {" HTTPS://Api.X.test/Path/// ", "https://api.x.test/Path"},
      {"https://API.x?Q=A", "https://api.x?Q=A"},
      {"no-Scheme/ABC/", "no-scheme/abc"},
      {"1http://Host/P", "1http://host/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::endpointKey(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace veltrano::settings
