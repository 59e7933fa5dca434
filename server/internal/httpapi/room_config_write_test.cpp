/*
 * Checks the room configuration write at two levels. The draft tests feed JSON text through
 * json::Unmarshal and roomConfigDraftOf, then look at which member is refused or what the accepted
 * draft holds. The route test sends whole PUT requests through the registered station routes, with
 * a recording service behind them, so it can tell a request refused early from one that reached
 * Save.
 */
#include "server/internal/httpapi/room_config_write.h"

#include <gtest/gtest.h>

#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// An unmarshal failure and a refused draft come back through the same Result, so a case need not
// know which stage refused its body.
Result<stations::SavedRoomConfig> draftOf(const std::string& body) {
  roomConfigBody b;
  if (Error err = json::Unmarshal(body, b)) return Fail(err);
  return roomConfigDraftOf(b);
}

// Reduces a result to one string for comparison: the "parameter" of a request.invalid_parameter
// error, or "" when that error names none. Acceptance and other errors come back in angle
// brackets, so they cannot be mistaken for a member name.
std::string refusedParameter(const Result<stations::SavedRoomConfig>& d) {
  if (d.has_value()) return "<accepted>";
  auto e = apperr::From(d.error());
  if (!e || e->Code() != "request.invalid_parameter") return "<" + d.error().Text() + ">";
  const apperr::ParamValue* p = e->Params().Find("parameter");
  return p ? p->AsString() : "";
}

// A body with two bad members pins the reading order. With labelPrint "x" and a null templateId
// under mailDefaults, the expected answer is mailDefaults, although labelPrint stands first in the
// text.
TEST(RoomConfigDraft, RefusalsInPrecedenceOrder) {
  struct Case {
    std::string body, parameter;
  } cases[] = {
      {R"({"requireIntakeApproval":null,"statuses":["x"]})", ""},
      {R"({"requireIntakeApproval":"yes"})", ""},
      {R"({"statuses":["x"],"skipConfirmation":null})", "skipConfirmation"},
      {R"({"labelPrint":"x","mailDefaults":{"dispatch":{"templateId":null}}})", "mailDefaults"},
      {R"({"mailDefaults":{"dispatch":{"deliveryTemplates":[null]}}})", "mailDefaults"},
      {R"({"mailDefaults":{"dispatch":null}})", "mailDefaults"},
      {R"({"labelPrint":null})", "labelPrint"},
      {R"({"labelPrint":""})", "labelPrint"},
      {R"({"completionStatuses":{"finish":"done"},"documents":{"etikett":true}})", ""},
      {R"({"documents":{"etikett":true},"statuses":[""]})", "documents"},
      {R"({"statuses":["new",""]})", "statuses"},
      {R"({"statuses":["New"]})", "statuses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refusedParameter(draftOf(c.body)), c.parameter);
  }
  // The table sees only "" for a bad completion status, so the underlying code is looked for in
  // the error text here.
  auto unknown = draftOf(R"({"completionStatuses":{"finish":"done"}})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Text().find("order.status_unknown"), std::string::npos)
      << "the cause is kept: " << unknown.error().Text();
}

// For documents and statuses a null counts as absent, while an empty list or an empty completion
// status is a value that is accepted.
TEST(RoomConfigDraft, AbsentNullAndEmpty) {
  auto none = draftOf(R"({"documents":null,"statuses":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, stations::SavedRoomConfig{});

  // One body covers the accepted shapes. Extra keys such as "x" and "extra" are ignored, and
  // "plugin:extra" lands in PluginDocuments under its full key while "label" becomes an enum key
  // in Documents.
  auto d = draftOf(R"({"statuses":[],"documents":{"plugin:extra":true,"label":false},)"
                   R"("completionStatuses":{"finish":""},"skipConfirmation":{"single":true,"x":1},)"
                   R"("mailDefaults":{"dispatch":{"sendMail":true},"status":{"templateId":"t",)"
                   R"("deliveryTemplates":[{"delivery":"DHL","templateId":"t-2","extra":0}]}},"labelPrint":"after"})");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->Statuses, std::vector<orders::Status>{});
  EXPECT_EQ(d->Documents, (std::map<stations::Document, bool>{{stations::Document::kLabel, false}}));
  EXPECT_EQ(d->PluginDocuments, (std::map<std::string, bool>{{"plugin:extra", true}}));
  EXPECT_EQ(d->CompletionStatuses, (std::map<std::string, orders::Status>{{"finish", orders::Status::kNone}}));
  EXPECT_EQ(d->SkipConfirmation, (stations::SkipConfirmation{true, false}));
  EXPECT_EQ(d->LabelPrint, stations::kLabelPrintAfter);
  const auto& mail = d->MailDefaults.value();
  // Without a sendBcc the flag is false, and without a templateId the templates stay unset.
  EXPECT_EQ(mail.at("dispatch"), (stations::MailDefault{true, false, std::nullopt}));
  ASSERT_TRUE(mail.at("status").Templates);
  EXPECT_EQ(mail.at("status").Templates->Default, "t");
  EXPECT_EQ(mail.at("status").Templates->ByDelivery, (std::vector<stations::DeliveryTemplate>{{"DHL", "t-2"}}));
  EXPECT_FALSE(d->RequireIntakeApproval);
}

// Save stores the draft as it was handed over and merges nothing, so the test sees exactly what
// the handler passed on.
class recordingConfig final : public RoomConfigService {
 public:
  Result<stations::RoomConfig> Config(const Context&, const tenant::ID&, stations::Room) override { return current; }
  Result<stations::RoomConfig> Save(const Context&, const tenant::ID&, stations::Room,
                                    const stations::SavedRoomConfig& draft) override {
    ++saves;
    saved = draft;
    return current;
  }
  stations::RoomConfig current;
  stations::SavedRoomConfig saved;
  // Lets the test prove that refused requests never got as far as Save.
  int saves = 0;
};

TEST(RoomConfigSave, RouteOrderAndAnswer) {
  auto config = std::make_shared<recordingConfig>();
  StationsDeps deps;
  deps.Config = config;
  // The callback captures deps by reference and copies it when it runs. The test relies on that
  // happening during construction, so that the flag set below reaches only the second set of
  // routes.
  const areaRoutes routes(
      [&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(deps)); });
  deps.SharedManaged = true;
  const areaRoutes managed(
      [&](recordingMux& mux) { RegisterStations(mux, std::make_shared<const StationsDeps>(deps)); });

  EXPECT_EQ(managed.serve("PUT", "/api/v1/rooms/office/config", "{}").Code, 403);
  EXPECT_EQ(routes.serve("PUT", "/api/v1/rooms/office/config", "{}", asWho::platform).Code, 403);
  EXPECT_EQ(routes.serve("PUT", "/api/v1/rooms/lager/config", "{}").Code, 404);
  EXPECT_EQ(routes.serve("PUT", "/api/v1/rooms/office/config", R"({"labelPrint":null})").Code, 400);
  EXPECT_EQ(routes.serve("PUT", "/api/v1/rooms/office/config", R"({"unknown":1})").Code, 400);
  // None of the five refusals above, whether for access, room or body, may have called Save.
  EXPECT_EQ(config->saves, 0);

  // An empty object is a valid write: it is saved as a draft with nothing set.
  auto rec = routes.serve("PUT", "/api/v1/rooms/office/config", "{}");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(config->saves, 1);
  EXPECT_EQ(config->saved, stations::SavedRoomConfig{});
  EXPECT_NE(rec.Body.find("\"room\":\"office\""), std::string::npos) << rec.Body;
}

}  // namespace
}  // namespace veltrano::httpapi
