/*
 * Tests the mail members of a write body and the handler that lists mail templates. The first two
 * tests are tables: one decodes JSON and compares the resulting order write, the other builds
 * requests at and just over each byte bound. The last test calls the handler directly with a fake
 * source and a switchable session check, and counts how often the source was asked to show which
 * refusals come before it.
 */
#include "server/internal/httpapi/customer_mail.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

mailRequest decoded(const std::string& body) {
  mailRequest m;
  Error err = json::Unmarshal(body, m);
  // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void; after a
  // failure the test goes on with whatever was decoded.
  EXPECT_FALSE(err) << err.Text();
  return m;
}

TEST(MailRequest, MailPartOfTheWrite) {
  // The rows cover how the two flags combine. With both off, even a given template and subject are
  // dropped; with the copy alone, " t-1 " is still passed on, trimmed to "t-1". An empty subject
  // must come out as an empty text, not as an absent one.
  struct Case {
    std::string name, body;
    bool send, bcc;
    std::string templateID;
    std::optional<std::string> subject, text;
  } cases[] = {
      {"no flags drop everything", R"({"sendMail":false,"mailTemplateId":" x ","mailSubject":"s"})", false, false, "",
       std::nullopt, std::nullopt},
      {"bcc only", R"({"sendBcc":true,"mailTemplateId":" t-1 "})", false, true, "t-1", std::nullopt, std::nullopt},
      {"send implies bcc", R"({"sendMail":true})", true, true, "", std::nullopt, std::nullopt},
      {"send without bcc", R"({"sendMail":true,"sendBcc":false,"mailText":"Hallo"})", true, false, "", std::nullopt,
       "Hallo"},
      {"empty subject stays", R"({"sendMail":true,"mailSubject":""})", true, true, "", "", std::nullopt},
      {"nothing", "{}", false, false, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orders::StatusWrite w = decoded(c.body).orderWrite("shop-7");
    EXPECT_EQ(w.ShopID, "shop-7");
    EXPECT_EQ(w.SendMail, c.send);
    EXPECT_EQ(w.SendBcc, c.bcc);
    EXPECT_EQ(w.MailTemplateID, c.templateID);
    EXPECT_EQ(w.MailSubject, c.subject);
    EXPECT_EQ(w.MailText, c.text);
  }
}

TEST(MailRequest, BoundsCountBytesInclusiveAndHoldWithoutMail) {
  struct Case {
    std::string name;
    mailRequest m;
    bool refused;
  } cases[] = {
      {"template id at 256", {std::nullopt, std::nullopt, std::string(256, 't'), std::nullopt, std::nullopt}, false},
      {"template id at 257 without mail",
       {false, std::nullopt, std::string(257, 't'), std::nullopt, std::nullopt},
       true},
      {"template id of 128 two-byte letters plus one",
       {std::nullopt, std::nullopt,
        [] {
          // "ä" takes two bytes in UTF-8, so 128 of them fill the 256 bytes and the "x" makes 257.
          // The id is refused with only 129 letters, which a count of letters would have let
          // through.
          std::string s;
          for (int i = 0; i < 128; ++i) s += "ä";
          return s + "x";
        }(),
        std::nullopt, std::nullopt},
       true},
      {"subject at 1000", {true, std::nullopt, "", std::string(1000, 's'), std::nullopt}, false},
      {"subject at 1001", {true, std::nullopt, "", std::string(1001, 's'), std::nullopt}, true},
      {"text at 100000", {true, std::nullopt, "", std::nullopt, std::string(100000, 'x')}, false},
      {"text at 100001", {std::nullopt, std::nullopt, "", std::nullopt, std::string(100001, 'x')}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.m.validate();
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    if (c.refused) {
      EXPECT_TRUE(apperr::HasCode(err, "request.invalid_parameter"));
      // The refusal carries no params, so it does not tell which member was too long.
      EXPECT_TRUE(apperr::From(err)->Params().empty());
    }
  }
}

class fakeServerTemplates final : public ServerMailTemplates {
 public:
  Result<std::vector<customermail::Template>> MailTemplates(const Context&, MailTemplateKind k) override {
    // Noted before the failure is returned, so asked counts failed calls as well.
    asked.push_back(k);
    if (failure) return Fail(failure);
    return templates;
  }
  std::vector<customermail::Template> templates;
  std::vector<MailTemplateKind> asked;
  Error failure;
};

// Calls the handler without a mux, so the path in target is not matched against a route; only its
// query matters to these tests.
http::ResponseRecorder list(const serverMailTemplateDeps& deps, const std::string& target) {
  auto r = http::NewRequest("GET", target, "");
  http::ResponseRecorder rec;
  mailTemplateList(rec, r, deps);
  return rec;
}

TEST(ServerMailTemplates, QueryKindSessionAndAnswer) {
  auto source = std::make_shared<fakeServerTemplates>();
  bool admitted = true;
  // admitted is captured by reference, so flipping it below changes the next request without
  // building the deps again. The check also pins that the handler does not report the request as
  // background activity.
  serverMailTemplateDeps deps{[&](http::Request&, bool background) -> Error {
                                EXPECT_FALSE(background);
                                return admitted ? Error() : Error(apperr::Unauthenticated("auth.required"));
                              },
                              source};
  // No type, the type twice, an extra parameter, an unknown kind and a capitalised name: each is a
  // 400, and the source is not asked.
  for (const std::string query :
       {"", "?type=reservation&type=reservation", "?type=reservation&x=1", "?type=order", "?Type=reservation"}) {
    SCOPED_TRACE(query);
    auto rec = list(deps, "/api/v1/server-management/mail-templates" + query);
    EXPECT_EQ(rec.Code, 400);
    EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");
  }
  EXPECT_TRUE(source->asked.empty());

  auto rec = list(deps, "/api/v1/server-management/mail-templates?type=partnerprescription");
  EXPECT_EQ(rec.Code, 200);
  // No templates must give an empty array, not null.
  EXPECT_EQ(rec.Body, "{\"items\":[]}\n");
  EXPECT_EQ(rec.Header().Get("Cache-Control"), "no-store");
  source->templates = {{"t-1", "pickup", "Abholung", "Ihre Bestellung", "Hallo"}};
  rec = list(deps, "/api/v1/server-management/mail-templates?type=reservation");
  EXPECT_EQ(rec.Body,
            "{\"items\":[{\"id\":\"t-1\",\"key\":\"pickup\",\"name\":\"Abholung\",\"subject\":\"Ihre "
            "Bestellung\",\"text\":\"Hallo\"}]}\n");
  EXPECT_EQ(source->asked, (std::vector{MailTemplateKind::kPartnerPrescription, MailTemplateKind::kReservation}));

  source->failure = apperr::New("internal.unavailable");
  EXPECT_EQ(list(deps, "/api/v1/server-management/mail-templates?type=reservation").Code, 503);
  admitted = false;
  EXPECT_EQ(list(deps, "/api/v1/server-management/mail-templates?type=reservation").Code, 401);
  // Three calls: two successful lists and the one that failed. The request refused with 401 never
  // reached the source.
  EXPECT_EQ(source->asked.size(), 3u);
  deps.templates = nullptr;
  // The session has to pass again, or the 401 would hide the answer for the missing source.
  admitted = true;
  EXPECT_EQ(ErrorCode(list(deps, "/api/v1/server-management/mail-templates?type=reservation")), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::httpapi
