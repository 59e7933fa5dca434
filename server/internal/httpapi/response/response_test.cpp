#include "server/internal/httpapi/response/response.h"

#include <mutex>

#include <gtest/gtest.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/context.h"
#include "base/log/log.h"
#include "server/internal/store/store.h"

namespace veltrano::response {
namespace {

class Recording final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }

  std::mutex mu;
  std::vector<log::Record> records;
};

class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(rec_));
  }
  void TearDown() override { log::SetDefault(previous_); }

  http::ResponseRecorder Serve(const std::function<void(http::ResponseWriter&, http::Request&)>& fn,
                               std::string method = "GET") {
    http::HandlerFunc h(fn);
    auto rec = http::ServeInProcess(h, http::NewRequest(method, "/api/v1/x"));
    EXPECT_TRUE(rec.has_value());
    return rec.has_value() ? *rec : http::ResponseRecorder{};
  }

  std::shared_ptr<Recording> rec_ = std::make_shared<Recording>();

 private:
  log::Logger previous_ = log::Default();
};

TEST_F(ResponseTest, ErrorAnswers) {
  struct Case {
    std::string name;
    veltrano::Error err;
    int status;
    std::string inner;  // the problem record after the code, before requestId
    std::string code;
    std::string number;
  };
  const std::vector<Case> cases = {
      {"invalid parameter", apperr::InvalidParameter("size"), 400, R"(,"params":{"parameter":"size"})",
       "request.invalid_parameter", "VT-1054"},
      {"plain error", errors::New("boom"), 500, "", "internal.error", "VT-9005"},
      {"store connection failure", faultclass::NewEnvironmentError("postgres: connection refused"), 503, "",
       "internal.unavailable", "VT-9008"},
      {"runtime lock inside a code", apperr::New("resource.not_found").Wrap(store::kErrExclusiveRuntimeUnavailable),
       503, "", "database.restart_required", "VT-5048"},
      {"unregistered code", apperr::New("nowhere.unknown"), 500, "", "nowhere.unknown", ""},
      {"html characters", apperr::New("request.invalid_parameter").WithParams(apperr::MustParams({{"value", "<&>"}})),
       400, R"(,"params":{"value":"<&>"})", "request.invalid_parameter", "VT-1054"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Serve([&](http::ResponseWriter& w, http::Request&) { Error(w, c.err); });
    EXPECT_EQ(rec.Code, c.status);
    std::string id = rec.HeaderMap.Get("X-Request-Id");
    ASSERT_EQ(id.size(), 32u);
    std::string want = R"({"error":{"code":")" + c.code + "\"" + c.inner + R"(,"requestId":")" + id + "\"";
    if (!c.number.empty()) want += R"(,"number":")" + c.number + "\"";
    want += "}}\n";
    EXPECT_EQ(rec.Body, want);
    EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec.HeaderMap.Get("X-Frame-Options"), "DENY");
  }
}

TEST_F(ResponseTest, UnsupportedMediaTypeNamesWhatIsAccepted) {
  auto rec = Serve([](http::ResponseWriter& w, http::Request&) { Error(w, apperr::New("request.unsupported_media_type")); });
  EXPECT_EQ(rec.Code, 415);
  EXPECT_EQ(rec.HeaderMap.Get("Accept-Post"), "application/json; charset=utf-8");
}

TEST_F(ResponseTest, LogLevels) {
  Serve([](http::ResponseWriter& w, http::Request&) { Error(w, kCanceled); });
  Serve([](http::ResponseWriter& w, http::Request&) { Error(w, apperr::InvalidParameter("size")); });
  Serve([](http::ResponseWriter& w, http::Request&) { Error(w, errors::New("boom")); });
  ASSERT_EQ(rec_->records.size(), 3u);
  EXPECT_EQ(rec_->records[0].message, "response: request canceled");
  EXPECT_EQ(rec_->records[0].level, log::Level::Info);
  EXPECT_NE(rec_->records[1].level, log::Level::Error);
  EXPECT_EQ(rec_->records[2].message, "response: unhandled error");
  EXPECT_EQ(rec_->records[2].level, log::Level::Error);
}

TEST_F(ResponseTest, SuccessAndEmptyAnswers) {
  auto rec = Serve([](http::ResponseWriter& w, http::Request&) { JSON(w, 201, std::string("<a&b>")); });
  EXPECT_EQ(rec.Code, 201);
  EXPECT_EQ(rec.Body, "\"<a&b>\"\n");
  auto empty = Serve([](http::ResponseWriter& w, http::Request&) { NoContent(w); });
  EXPECT_EQ(empty.Code, 204);
  EXPECT_EQ(empty.Body, "");
  EXPECT_FALSE(empty.HeaderMap.Has("Content-Type"));
}

TEST(PDFName, Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Rezept Müller.pdf", "Rezept_M_ller"}, {"Bericht.Pdf.PDF.pdf", "Bericht"}, {"x.pDF", "x.pDF"},
      {"...pdf", "dokument"},                 {"a.PDF.pdf", "a"},               {std::string(300, 'a'), std::string(120, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafePDFName(in), want) << in;
}

TEST_F(ResponseTest, PDFHeaders) {
  auto rec = Serve([](http::ResponseWriter& w, http::Request&) {
    PDF(w, "Rezept Müller.pdf");
    w.WriteHeader(200);
  });
  EXPECT_EQ(rec.HeaderMap.Get("Content-Disposition"), "inline; filename=\"Rezept_M_ller.pdf\"");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store, private");
  EXPECT_EQ(rec.HeaderMap.Get("X-Frame-Options"), "SAMEORIGIN");
}

TEST(RetryAfterValue, Rounding) {
  using namespace std::chrono;
  EXPECT_EQ(RetryAfterValue(nanoseconds(0)), "1");
  EXPECT_EQ(RetryAfterValue(seconds(1)), "1");
  EXPECT_EQ(RetryAfterValue(milliseconds(1)), "1");
  EXPECT_EQ(RetryAfterValue(nanoseconds(1'000'000'001)), "2");
  EXPECT_EQ(RetryAfterValue(seconds(60)), "60");
}

TEST_F(ResponseTest, AllowAndMethodNotAllowed) {
  EXPECT_EQ(AllowValue({"POST", "GET"}), "GET, HEAD, POST");
  bool head = false;
  Serve([&](http::ResponseWriter& w, http::Request& r) { head = Allow(w, r, {"POST", "GET"}); }, "HEAD");
  EXPECT_TRUE(head);
  auto rec = Serve([](http::ResponseWriter& w, http::Request& r) { (void)Allow(w, r, {"POST", "GET"}); }, "PUT");
  EXPECT_EQ(rec.Code, 405);
  EXPECT_EQ(rec.HeaderMap.Get("Allow"), "GET, HEAD, POST");
  EXPECT_NE(rec.Body.find(R"("params":{"allowed":"GET, HEAD, POST"})"), std::string::npos);
}

TEST_F(ResponseTest, ReleaseIntegrity) {
  struct Case {
    std::string in, header;
    bool logged;
  };
  const std::vector<Case> cases = {
      {" verified ", "verified", false}, {"", "", false}, {"not a token", "", true}, {std::string(33, 'a'), "", true}};
  for (const auto& c : cases) {
    rec_->records.clear();
    auto rec = Serve([&](http::ResponseWriter& w, http::Request&) {
      ReleaseIntegrity(w, c.in);
      w.WriteHeader(200);
    });
    EXPECT_EQ(rec.HeaderMap.Get("X-Veltrano-Release-Integrity"), c.header) << c.in;
    EXPECT_EQ(rec_->records.size(), c.logged ? 1u : 0u) << c.in;
  }
}

}  // namespace
}  // namespace veltrano::response
