/*
 * Checks the answer helpers by running them inside small handlers in process and reading status,
 * headers and body from the recorded response. The error mapping is driven from one table; the
 * code, reason and fault helpers need no request and are tested directly on error values. Tests
 * that serve requests share a fixture that swaps the process-wide default logger and puts it back.
 */
#include "server/plugin/answers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/log/logtest.h"
#include "base/panic.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(std::make_shared<log::Recorder>()));
  }
  void TearDown() override { log::SetDefault(previous_); }

  // Sends one request through fn: a GET without a body, or a JSON POST when one is given.
  static http::ResponseRecorder serve(const http::HandlerFn& fn, std::string body = "") {
    http::HandlerFunc h(fn);
    http::Request r = http::NewRequest(body.empty() ? "GET" : "POST", "/api/v1/plugins/x", body);
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    auto rec = http::ServeInProcess(h, std::move(r));
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one; on
    // failure an empty recorder goes back.
    EXPECT_TRUE(rec.has_value());
    return rec.has_value() ? *rec : http::ResponseRecorder{};
  }

  // The envelope's code.
  static std::string codeIn(const http::ResponseRecorder& rec) {
    // Each failure text carries the body, so a mismatch shows what was sent instead of a code.
    auto v = json::Parse(rec.Body);
    if (!v) return "unparsable: " + rec.Body;
    const json::Value* error = v->Find("error");
    const json::Value* code = error ? error->Find("code") : nullptr;
    return code ? code->Text() : "no code: " + rec.Body;
  }

 private:
  log::Logger previous_ = log::Default();
};

TEST_F(Answers, FailMapsTheStoresSentinelsToTheApisCodes) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string code;
  };
  // The first three rows wrap the sentinels in a message; the next three carry a code of their
  // own, and the last has none and ends as 500.
  const std::vector<Case> cases = {
      {"not found", errors::Errorf("pinboard: note n1: %w", ErrNotFound), 404, "resource.not_found"},
      {"already exists", errors::Errorf("pinboard: %w", ErrAlreadyExists), 409, "resource.conflict"},
      {"version conflict", errors::Errorf("pinboard: %w", store::kErrVersionConflict), 409, "resource.conflict"},
      {"not configured", ErrNotConfigured, 409, "plugin.not_configured"},
      {"layout invalid", ErrLayoutInvalid.Wrap(errors::New("label: x")), 422, "plugin.layout_invalid"},
      {"validation", NewFaults().Required("text").Err(), 422, "validation.failed"},
      {"uncoded", errors::New("pinboard: the disk is full"), 500, "internal.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve([&](http::ResponseWriter& w, http::Request&) { Fail(w, c.err); });
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(codeIn(rec), c.code);
  }
}

TEST(CodeOf, NamesTheCodeOfAnyError) {
  EXPECT_EQ(CodeOf(Error()), "");
  EXPECT_EQ(CodeOf(errors::Errorf("x: %w", ErrNotFound)), "resource.not_found");
  EXPECT_EQ(CodeOf(errors::Errorf("x: %w", ErrNotConfigured)), "plugin.not_configured");
  EXPECT_EQ(CodeOf(errors::New("plain")), "internal.error");
}

TEST(ReasonOf, IsTheTextReasonOfAnApiError) {
  // Builds a coded error whose reason may be a text or a number, as ParamValue takes both.
  const auto withReason = [](apperr::ParamValue reason) {
    return apperr::New("resource.precondition_failed").WithParams(apperr::MustParams({{"reason", reason}}));
  };
  EXPECT_EQ(ReasonOf(errors::Errorf("x: %w", withReason("order_shipped"))), "order_shipped");
  EXPECT_EQ(ReasonOf(withReason(3)), "") << "a number is no reason";
  EXPECT_EQ(ReasonOf(apperr::New("resource.precondition_failed")), "");
  EXPECT_EQ(ReasonOf(errors::New("plain")), "");
  EXPECT_EQ(ReasonOf(Error()), "");
}

TEST(Faults, CollectTheFieldsOfTheContract) {
  EXPECT_FALSE(NewFaults().Err());

  // The names sit one level down: the error's own code is validation.failed, and the fault's code
  // and its maxLength of 500 are inside the fields parameter.
  const Error err = NewFaults().TooLong("text", 500).Err();
  auto coded = apperr::From(err);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code(), "validation.failed");
  const apperr::ParamValue* fields = coded->Params().Find("fields");
  ASSERT_NE(fields, nullptr);
  ASSERT_EQ(fields->AsFields().size(), 1u);
  const apperr::FieldError& f = fields->AsFields()[0];
  EXPECT_EQ(f.Field.String(), "text");
  EXPECT_EQ(f.Code, "validation.too_long");
  ASSERT_NE(f.Params.Find("maxLength"), nullptr);
  EXPECT_EQ(f.Params.Find("maxLength")->AsInt(), 500);

  // The three faults keep the order of the calls, and one field may hold several. The chain runs
  // on a temporary, which lives to the end of the statement, after Err has returned its value.
  const Error chained = NewFaults().Required("text").Malformed("text").OutOfRange("text", 1, 9).Err();
  const auto& all = apperr::From(chained)->Params().Find("fields")->AsFields();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Code, "validation.required");
  EXPECT_TRUE(all[0].Params.empty());
  EXPECT_EQ(all[1].Code, "validation.malformed");
  EXPECT_EQ(all[2].Code, "validation.out_of_range");
  EXPECT_EQ(all[2].Params.Find("min")->AsInt(), 1);
  EXPECT_EQ(all[2].Params.Find("max")->AsInt(), 9);
}

TEST(Faults, AnUnknownFieldNameIsAProgrammingError) {
  // The panic is an exception here; reaching ADD_FAILURE means none was thrown.
  try {
    NewFaults().Required("notAField");
    ADD_FAILURE() << "an unknown field was accepted";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), R"(plugin: "notAField" is not a field name of the server's contract)");
  }
}

struct NoteBody {
  std::string text;
  static void JsonFields(json::Fields<NoteBody>& f) { f.Field("text", &NoteBody::text); }
};

TEST_F(Answers, DecodeAnswersTheFaultItself) {
  NoteBody body;
  bool decoded = false;
  auto ok = serve(
      [&](http::ResponseWriter& w, http::Request& r) {
        decoded = Decode(w, r, body);
        if (decoded) JSON(w, 201, body);
      },
      R"({"text":"Kühlschrank"})");
  EXPECT_TRUE(decoded);
  EXPECT_EQ(ok.Code, 201);
  EXPECT_EQ(ok.Body, "{\"text\":\"Kühlschrank\"}\n");

  // colour is not a field of NoteBody, so Decode itself answers 400 and the handler writes
  // nothing.
  auto refused = serve([&](http::ResponseWriter& w, http::Request& r) { decoded = Decode(w, r, body); },
                       R"({"text":"a","colour":"red"})");
  EXPECT_FALSE(decoded);
  EXPECT_EQ(refused.Code, 400);
}

TEST_F(Answers, PDFSetsTheHeadersAndSendsTheBytes) {
  // The name comes without an ending; .pdf is added on the way to Content-Disposition.
  auto rec = serve([](http::ResponseWriter& w, http::Request&) { PDF(w, "etikett", "%PDF-1.4 x"); });
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, "%PDF-1.4 x");
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store, private");
  EXPECT_NE(rec.HeaderMap.Get("Content-Disposition").find("etikett.pdf"), std::string::npos);
}

TEST(InstantOrNil, LeavesOutAbsentAndZeroTimes) {
  EXPECT_EQ(InstantOrNil(std::nullopt), std::nullopt);
  // A default-made Time is the zero time, distinct from an absent one but left out alike.
  EXPECT_EQ(InstantOrNil(time::Time()), std::nullopt);
  const time::Time t = time::Date(2026, 5, 4, 3, 2, 1);
  EXPECT_EQ(InstantOrNil(t), response::Instant(t));
}

}  // namespace
}  // namespace veltrano::plugin
