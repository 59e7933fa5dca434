/*
 * Runs the response functions inside in-process requests and checks the recorded status, headers
 * and body. The ResponseTest fixture also swaps the default logger for a Recording, so the log
 * lines of a call can be checked beside its answer. Small wrapping writers stand between the
 * function and the recorder to show which capabilities are looked for along the Unwrap chain and
 * which only on the writer that was passed in. Pure helpers such as SafePDFName and
 * RetryAfterValue are checked with value tables and need no request.
 */
#include "server/internal/httpapi/response/response.h"

#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/context.h"
#include "base/log/log.h"
#include "server/internal/store/store.h"

namespace veltrano::response {
namespace {

// Keeps every record it is handed, at whatever level, so that Info lines can be checked as well as
// errors. WithAttrs and WithGroup give a null handler, so it suits only loggers that are not
// derived with attributes or groups.
class Recording final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    // Handle may be called from whichever thread logs, so the vector grows only under the lock;
    // the tests read it after Serve has returned.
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
    // The default logger is shared by the whole process. It is saved before the swap and put back
    // in TearDown, or later tests would log into this fixture's recorder.
    previous_ = log::Default();
    log::SetDefault(log::Logger(rec_));
  }
  void TearDown() override { log::SetDefault(previous_); }

  // Runs fn as the handler of a request without a body and gives what it wrote. The recorder is
  // returned by value, so it can be read after the handler's writer is gone.
  http::ResponseRecorder Serve(const std::function<void(http::ResponseWriter&, http::Request&)>& fn,
                               std::string method = "GET") {
    http::HandlerFunc h(fn);
    auto rec = http::ServeInProcess(h, http::NewRequest(method, "/api/v1/x"));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that gives one. A failed run therefore yields an empty recorder and the test goes
    // on.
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
  // An error without a code answers as internal.error, while an environment fault answers 503. The
  // store's runtime lock wins over the code wrapped around it: resource.not_found turns into
  // database.restart_required. An unregistered code is still sent under its own name, with 500 and
  // no number.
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
    // The id is new for each request, so it is taken from the header and pasted into the expected
    // body; this also proves that header and envelope carry the same id.
    ASSERT_EQ(id.size(), 32u);
    std::string want = R"({"error":{"code":")" + c.code + "\"" + c.inner + R"(,"requestId":")" + id + "\"";
    if (!c.number.empty()) want += R"(,"number":")" + c.number + "\"";
    want += "}}\n";
    // Comparing the whole text pins the member order code, params, requestId, number, the
    // unescaped "<&>" and the closing line feed.
    EXPECT_EQ(rec.Body, want);
    EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec.HeaderMap.Get("X-Frame-Options"), "DENY");
  }
}

TEST_F(ResponseTest, UnsupportedMediaTypeNamesWhatIsAccepted) {
  auto rec =
      Serve([](http::ResponseWriter& w, http::Request&) { Error(w, apperr::New("request.unsupported_media_type")); });
  EXPECT_EQ(rec.Code, 415);
  // A 415 also tells the client which media type a POST may carry.
  EXPECT_EQ(rec.HeaderMap.Get("Accept-Post"), "application/json; charset=utf-8");
}

TEST_F(ResponseTest, LogLevels) {
  Serve([](http::ResponseWriter& w, http::Request&) { Error(w, kCanceled); });
  Serve([](http::ResponseWriter& w, http::Request&) { Error(w, apperr::InvalidParameter("size")); });
  Serve([](http::ResponseWriter& w, http::Request&) { Error(w, errors::New("boom")); });
  // The three calls log one record each, in call order, so the index names the call. ASSERT stops
  // here on another count, before the indexing below could run past the end.
  ASSERT_EQ(rec_->records.size(), 3u);
  EXPECT_EQ(rec_->records[0].message, "response: request canceled");
  EXPECT_EQ(rec_->records[0].level, log::Level::Info);
  // Only the upper bound is fixed: a mistake of the client must not be logged as Error, and its
  // exact level is left open.
  EXPECT_NE(rec_->records[1].level, log::Level::Error);
  EXPECT_EQ(rec_->records[2].message, "response: unhandled error");
  EXPECT_EQ(rec_->records[2].level, log::Level::Error);
}

TEST_F(ResponseTest, SuccessAndEmptyAnswers) {
  auto rec = Serve([](http::ResponseWriter& w, http::Request&) { JSON(w, 201, std::string("<a&b>")); });
  EXPECT_EQ(rec.Code, 201);
  // Characters special to HTML go out as they are, and the encoded text ends with a line feed.
  EXPECT_EQ(rec.Body, "\"<a&b>\"\n");
  auto empty = Serve([](http::ResponseWriter& w, http::Request&) { NoContent(w); });
  EXPECT_EQ(empty.Code, 204);
  EXPECT_EQ(empty.Body, "");
  EXPECT_FALSE(empty.HeaderMap.Has("Content-Type"));
}

// The two bytes of "ü" give a single underscore. The endings .pdf, .PDF and .Pdf are removed
// repeatedly, so "Bericht.Pdf.PDF.pdf" shrinks to "Bericht", but the spelling ".pDF" is kept.
// "...pdf" leaves nothing usable and takes the default name.
TEST(PDFName, Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Rezept Müller.pdf", "Rezept_M_ller"},
      {"Bericht.Pdf.PDF.pdf", "Bericht"},
      {"x.pDF", "x.pDF"},
      {"...pdf", "dokument"},
      {"a.PDF.pdf", "a"},
      {std::string(300, 'a'), std::string(120, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafePDFName(in), want) << in;
}

TEST_F(ResponseTest, PDFHeaders) {
  auto rec = Serve([](http::ResponseWriter& w, http::Request&) {
    PDF(w, "Rezept Müller.pdf");
    // PDF only sets headers, so the handler has to send the status itself, and after the call,
    // since headers must be in place before the status goes out.
    w.WriteHeader(200);
  });
  // SafePDFName drops the ending and PDF adds ".pdf" again, so the name carries it exactly once.
  EXPECT_EQ(rec.HeaderMap.Get("Content-Disposition"), "inline; filename=\"Rezept_M_ller.pdf\"");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store, private");
  EXPECT_EQ(rec.HeaderMap.Get("X-Frame-Options"), "SAMEORIGIN");
}

TEST(RetryAfterValue, Rounding) {
  using namespace std::chrono;
  EXPECT_EQ(RetryAfterValue(nanoseconds(0)), "1");
  EXPECT_EQ(RetryAfterValue(seconds(1)), "1");
  EXPECT_EQ(RetryAfterValue(milliseconds(1)), "1");
  // One nanosecond over a second already rounds up to 2, so a client is not told to come back too
  // early. Zero still gives "1".
  EXPECT_EQ(RetryAfterValue(nanoseconds(1'000'000'001)), "2");
  EXPECT_EQ(RetryAfterValue(seconds(60)), "60");
}

TEST_F(ResponseTest, AllowAndMethodNotAllowed) {
  EXPECT_EQ(AllowValue({"POST", "GET"}), "GET, HEAD, POST");
  bool head = false;
  // HEAD is not in the list; it passes because GET is.
  Serve([&](http::ResponseWriter& w, http::Request& r) { head = Allow(w, r, {"POST", "GET"}); }, "HEAD");
  EXPECT_TRUE(head);
  auto rec = Serve([](http::ResponseWriter& w, http::Request& r) { (void)Allow(w, r, {"POST", "GET"}); }, "PUT");
  EXPECT_EQ(rec.Code, 405);
  EXPECT_EQ(rec.HeaderMap.Get("Allow"), "GET, HEAD, POST");
  // The same joined list stands in the Allow header and in the envelope's params.
  EXPECT_NE(rec.Body.find(R"("params":{"allowed":"GET, HEAD, POST"})"), std::string::npos);
}

TEST_F(ResponseTest, ReleaseIntegrity) {
  struct Case {
    std::string in, header;
    bool logged;
  };
  // Surrounding spaces are trimmed before the check. An empty status sets nothing and is not
  // logged, while inner spaces or 33 characters are refused with one log line.
  const std::vector<Case> cases = {
      {" verified ", "verified", false}, {"", "", false}, {"not a token", "", true}, {std::string(33, 'a'), "", true}};
  for (const auto& c : cases) {
    // All cases share one recorder, so it is emptied to make the count below belong to this case
    // alone.
    rec_->records.clear();
    auto rec = Serve([&](http::ResponseWriter& w, http::Request&) {
      ReleaseIntegrity(w, c.in);
      w.WriteHeader(200);
    });
    // Get gives an empty text for a header that is not set, so an empty expectation means the
    // marker was left out.
    EXPECT_EQ(rec.HeaderMap.Get("X-Veltrano-Release-Integrity"), c.header) << c.in;
    EXPECT_EQ(rec_->records.size(), c.logged ? 1u : 0u) << c.in;
  }
}

}  // namespace
}  // namespace veltrano::response

namespace veltrano::response {
namespace {

// Holds an Instant as a member, so that null and text reach its decoding the way they do in a real
// body.
struct Stamped {
  Instant at;
  static void JsonFields(json::Fields<Stamped>& f) { f.Field("at", &Stamped::at); }
};

TEST(Instant, Encode) {
  struct Case {
    time::Time t;
    std::string want;  // "" when encoding fails
  };
  // The first time is 08:20:30.12 UTC shown at +02:00; printing its local clock would give
  // 10:20:30, so the expected text proves the conversion to UTC. Trailing zeros of the fraction
  // go, yet a single nanosecond keeps all nine digits.
  const std::vector<Case> cases = {
      {time::Date(2024, 5, 1, 8, 20, 30, 120'000'000).WithOffset(7200), "\"2024-05-01T08:20:30.12Z\""},
      {time::Date(2024, 5, 1, 8, 0, 0), "\"2024-05-01T08:00:00Z\""},
      {time::Date(2024, 5, 1, 8, 0, 0, 1), "\"2024-05-01T08:00:00.000000001Z\""},
      {time::Date(10000, 1, 1), ""},
  };
  for (const auto& c : cases) {
    auto got = httpresponse::EncodeJSON(Instant(c.t));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want + "\n");
  }
}

TEST(Instant, DecodeKeepsOffsetAndNull) {
  Stamped s;
  // Unmarshal gives an error that is true on failure, so ASSERT_FALSE means the text was decoded.
  ASSERT_FALSE(json::Unmarshal(R"({"at":"2024-05-01T10:20:30+02:00"})", s));
  EXPECT_EQ(s.at.Time().Offset(), 7200);
  EXPECT_TRUE(s.at.Time().Equal(time::Date(2024, 5, 1, 8, 20, 30)));
  // The same s is decoded again on purpose: the offset 7200 can only survive if null leaves the
  // earlier value alone.
  ASSERT_FALSE(json::Unmarshal(R"({"at":null})", s));
  EXPECT_EQ(s.at.Time().Offset(), 7200);
  EXPECT_TRUE(json::Unmarshal(R"({"at":"yesterday"})", s));
}

// JSON encodes before it writes anything, which is why the asked 200 can still become a 500.
TEST_F(ResponseTest, UnencodableSuccessValueSendsNoneOfIt) {
  auto rec = Serve([](http::ResponseWriter& w, http::Request&) { JSON(w, 200, Instant(time::Date(10000, 1, 1))); });
  EXPECT_EQ(rec.Code, 500);
  EXPECT_EQ(rec.Body.find("10000"), std::string::npos);
  EXPECT_NE(rec.Body.find(R"("code":"internal.error")"), std::string::npos);
  EXPECT_NE(rec.Body.find(R"("number":"VT-9005")"), std::string::npos);
}

TEST_F(ResponseTest, TooManyRequestsGetsTheFallbackRetryAfter) {
  auto h = GuardRetryAfter(std::chrono::seconds(60))(
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(429); }));
  auto rec = http::ServeInProcess(*h, http::NewRequest("GET", "/api/v1/x"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->HeaderMap.Get("Retry-After"), "60");
}

// A budgeted writer: answers whether a cancellation is its spent budget.
class EchoWriter final : public http::ResponseWriter, public http::Unwrapper, public RequestBudgetEchoer {
 public:
  explicit EchoWriter(http::ResponseWriter& inner) : inner_(&inner) {}
  http::Header& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_->Write(d); }
  http::ResponseWriter* Unwrap() override { return inner_; }
  // Claims every cancellation as its own spent budget, so that Log has to take that path once it
  // finds this writer.
  bool NoteRequestBudgetEcho() override { return true; }

 private:
  http::ResponseWriter* inner_;
};

// Wraps without offering anything itself.
class PlainWrapper final : public http::ResponseWriter, public http::Unwrapper {
 public:
  explicit PlainWrapper(http::ResponseWriter& inner) : inner_(&inner) {}
  http::Header& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_->Write(d); }
  http::ResponseWriter* Unwrap() override { return inner_; }

 private:
  http::ResponseWriter* inner_;
};

// Log is given the outermost writer, which is no RequestBudgetEchoer. The expected line can appear
// only if Log follows Unwrap down to EchoWriter, and the count of one shows that no ordinary error
// line is added.
TEST_F(ResponseTest, SpentBudgetLogsOneInfoLine) {
  Serve([](http::ResponseWriter& w, http::Request&) {
    EchoWriter echo(w);
    PlainWrapper outer(echo);
    Log(outer, kDeadlineExceeded);
  });
  ASSERT_EQ(rec_->records.size(), 1u);
  EXPECT_EQ(rec_->records[0].message, "response: failure is the spent request budget");
  EXPECT_EQ(rec_->records[0].level, log::Level::Info);
}

TEST_F(ResponseTest, DecodeJSONAnswersRefusals) {
  struct Rec {
    std::string name;
    static void JsonFields(json::Fields<Rec>& f) { f.Field("name", &Rec::name); }
  };
  http::HandlerFunc h([](http::ResponseWriter& w, http::Request& r) {
    Rec rec;
    // On false the refusal is already written, so the handler must return without writing more.
    if (!DecodeJSON(w, r, rec)) return;
    NoContent(w);
  });
  // The body is valid JSON but an array, so it is its shape that gets refused.
  auto req = http::NewRequest("POST", "/api/v1/x", "[1]");
  req.Header.Set("Content-Type", "application/json");
  auto rec = http::ServeInProcess(h, std::move(req));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 400);
  EXPECT_NE(rec->Body.find(R"("code":"request.body_not_object")"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::response

namespace veltrano::response {
namespace {

// Records the codes it is told.
class CodeWriter final : public http::ResponseWriter, public http::Unwrapper, public ErrorCodeNoter {
 public:
  explicit CodeWriter(http::ResponseWriter& inner) : inner_(&inner) {}
  http::Header& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_->Write(d); }
  http::ResponseWriter* Unwrap() override { return inner_; }
  void NoteErrorCode(std::string_view code) override { codes.emplace_back(code); }

  std::vector<std::string> codes;

 private:
  http::ResponseWriter* inner_;
};

// Unlike the budget echo, the code is noted only by the writer handed to Error. Outer offers
// Unwrap, yet the inner CodeWriter hears nothing, so a wrapper that wants the codes passed on must
// implement ErrorCodeNoter itself.
TEST_F(ResponseTest, ErrorCodeIsToldOnlyToTheWriterItself) {
  std::vector<std::string> direct, wrapped;
  Serve([&](http::ResponseWriter& w, http::Request&) {
    CodeWriter inner(w);
    Error(inner, apperr::New("resource.not_found"));
    // Copied out because the writer ends with the handler.
    direct = inner.codes;
  });
  Serve([&](http::ResponseWriter& w, http::Request&) {
    CodeWriter inner(w);
    class Outer final : public http::ResponseWriter, public http::Unwrapper {
     public:
      explicit Outer(http::ResponseWriter& i) : i_(&i) {}
      http::Header& Header() override { return i_->Header(); }
      void WriteHeader(int code) override { i_->WriteHeader(code); }
      Result<std::size_t> Write(std::string_view d) override { return i_->Write(d); }
      http::ResponseWriter* Unwrap() override { return i_; }

     private:
      http::ResponseWriter* i_;
    } outer(inner);
    Error(outer, apperr::New("resource.not_found"));
    wrapped = inner.codes;
  });
  EXPECT_EQ(direct, std::vector<std::string>{"resource.not_found"});
  EXPECT_TRUE(wrapped.empty());
}

// NaN has no JSON form, so the envelope itself cannot be encoded. A fixed text with the code alone
// goes out instead, without request id or number, and the status changes from the code's 400 to
// 500.
TEST_F(ResponseTest, UnencodableEnvelopeSendsTheFallback) {
  auto err = apperr::New("request.invalid_parameter")
                 .WithParams(apperr::MustParams({{"ratio", std::numeric_limits<double>::quiet_NaN()}}));
  auto rec = Serve([&](http::ResponseWriter& w, http::Request&) { Error(w, err); });
  EXPECT_EQ(rec.Code, 500);
  EXPECT_EQ(rec.Body, "{\"error\":{\"code\":\"internal.error\"}}\n");
  EXPECT_EQ(rec.Body.size(), 36u);
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.HeaderMap.Get("X-Frame-Options"), "DENY");
}

}  // namespace
}  // namespace veltrano::response
