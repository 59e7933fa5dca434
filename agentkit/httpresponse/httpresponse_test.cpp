/*
 * Tests the header functions, the request id rules, the two logging functions, the interruption
 * test and the JSON encoding. Header tests read the result back from a recorder. Logging tests
 * replace the default logger with one that stores its records, then compare level, message and
 * attributes. Two wrapping writers, one with the optional capabilities and one without, show which
 * writer is asked for what.
 */
#include "agentkit/httpresponse/httpresponse.h"

#include <cmath>
#include <map>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log/log.h"

namespace veltrano::httpresponse {
namespace {

// Stores each record it is handed, in order. Enabled accepts every level, so that the debug record
// of a refusal without a cause is stored too.
class Recording final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return {};
  }
  // LogProblem and LogInternal hand all attributes to LogAttrs and derive no logger, so neither
  // this method nor WithGroup needs a real result.
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }

  std::mutex mu;
  std::vector<log::Record> records;
};

// Swaps the default logger for the length of one test and puts the previous one back. GoogleTest
// builds a new fixture for each test, so rec_ starts out without records.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(rec_));
  }
  void TearDown() override { log::SetDefault(previous_); }

  // For tests that expect exactly one record. A failed EXPECT does not stop the test, so an empty
  // record is added when there is none; otherwise front() would be called on an empty vector.
  const log::Record& Only() {
    EXPECT_EQ(rec_->records.size(), 1u);
    if (rec_->records.empty()) rec_->records.emplace_back();
    return rec_->records.front();
  }
  static std::vector<std::string> Keys(const log::Record& r) {
    std::vector<std::string> keys;
    for (const auto& a : r.attrs) keys.push_back(a.key);
    return keys;
  }
  // Returns null when the key is absent, which the tests use to prove that an attribute was left
  // out. The pointer leads into r and is valid only as long as r's attributes are.
  static const log::Value* Find(const log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return &a.value;
    return nullptr;
  }

  std::shared_ptr<Recording> rec_ = std::make_shared<Recording>();

 private:
  log::Logger previous_ = log::Default();
};

// A writer of the HTTP frame: notes cancellations, knows its route, wraps another writer.
class FrameWriter : public http::ResponseWriter,
                    public http::Unwrapper,
                    public CancellationNoter,
                    public DiagnosticRouter {
 public:
  explicit FrameWriter(http::ResponseWriter& inner, std::string route = "")
      : inner_(&inner), route_(std::move(route)) {}
  // Headers go straight to the inner writer, so a request id set through the wrapper can be read
  // from the recorder beneath.
  http::Header& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_->Write(d); }
  http::ResponseWriter* Unwrap() override { return inner_; }
  void NoteRequestCancellation() override { ++notes; }
  std::string DiagnosticRoute() const override { return route_; }

  // Counts the notes, so a test can tell one note from none and from several.
  int notes = 0;

 private:
  http::ResponseWriter* inner_;
  std::string route_;
};

// Wraps without any capability of its own.
class PlainWrapper : public http::ResponseWriter, public http::Unwrapper {
 public:
  // Keeps a pointer only, so the inner writer must outlive the wrapper.
  explicit PlainWrapper(http::ResponseWriter& inner) : inner_(&inner) {}
  http::Header& Header() override { return inner_->Header(); }
  void WriteHeader(int code) override { inner_->WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_->Write(d); }
  http::ResponseWriter* Unwrap() override { return inner_; }

 private:
  http::ResponseWriter* inner_;
};

bool IsNewID(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// Starts from an answer that already has a laxer Cache-Control and X-Frame-Options. Each must end
// up with exactly one value, which shows that the old ones are replaced and not added to.
TEST(Headers, APIHeadersSetEveryValueVerbatim) {
  http::ResponseRecorder w;
  w.Header().Set("Cache-Control", "public, max-age=60");
  w.Header().Add("X-Frame-Options", "SAMEORIGIN");
  APIHeaders(w);
  const std::map<std::string, std::string> want = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Cache-Control", "no-store"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(w.Header().Values(k), std::vector<std::string>{v}) << k;
  EXPECT_TRUE(IsNewID(w.Header().Get("X-Request-Id")));
  // The extra one is the request id; the total catches a header that is set but not listed above.
  EXPECT_EQ(w.Header().size(), want.size() + 1);

  http::ResponseRecorder base;
  BaseHeaders(base);
  // BaseHeaders alone sets its four headers and leaves the request id to others.
  EXPECT_EQ(base.Header().size(), 4u);
  EXPECT_FALSE(base.Header().Has("X-Request-Id"));
}

TEST(Headers, ExistingRequestIDIsKept) {
  http::ResponseRecorder w;
  // The value does not have the form of a generated id, so a needless replacement would show.
  w.Header().Set("X-Request-Id", "caller-7");
  APIHeaders(w);
  EXPECT_EQ(w.Header().Get("X-Request-Id"), "caller-7");
  EXPECT_EQ(EnsureRequestID(w), "caller-7");

  http::ResponseRecorder fresh;
  const std::string a = EnsureRequestID(fresh);
  EXPECT_TRUE(IsNewID(a));
  // The second call must return the id that the first one stored; otherwise the log and the answer
  // could name different ids.
  EXPECT_EQ(EnsureRequestID(fresh), a);
}

TEST(RequestID, AdoptedOnlyWhenAcceptable) {
  // The length limit is tested on both sides, with 64 and 65 characters. The rejected rows include
  // a line break and a non-ASCII letter given as its UTF-8 bytes.
  const std::pair<std::string, bool> cases[] = {
      {"abc.DEF_1-2", true}, {std::string(64, 'a'), true},
      {"x", true},           {std::string(65, 'a'), false},
      {"", false},           {"has space", false},
      {"a/b", false},        {"caf\xc3\xa9", false},
      {"a\nb", false},       {"a:b", false},
  };
  for (const auto& [id, keep] : cases) {
    http::Request r = http::NewRequest("GET", "/api/v1/orders");
    // The empty row leaves the header out altogether and so covers a request without an id.
    if (!id.empty()) r.Header.Set("X-Request-Id", id);
    http::ResponseRecorder w;
    // Must be gone afterwards in every row: unlike EnsureRequestID, AdoptRequestID does not keep
    // an id already on the answer.
    w.Header().Set("X-Request-Id", "earlier");
    const std::string got = AdoptRequestID(w, r);
    EXPECT_EQ(w.Header().Values("X-Request-Id"), std::vector<std::string>{got}) << id;
    if (keep) {
      EXPECT_EQ(got, id);
    } else {
      EXPECT_TRUE(IsNewID(got)) << id << " -> " << got;
    }
  }
  // Each id comes from 16 random bytes, so two equal ones are not to be expected by chance.
  EXPECT_NE(NewRequestID(), NewRequestID());
}

TEST_F(LogTest, ProblemLevelsAndAttributes) {
  http::ResponseRecorder inner;
  inner.Header().Set("X-Request-Id", "req-1");
  FrameWriter w(inner, "GET /api/v1/orders/{id}");

  // err and cause have different texts, so the check on "order 7 not found" proves that a refusal
  // logs the cause and not err.
  LogProblem(w, "resource.not_found", 404, errors::New("whole"), errors::New("order 7 not found"));
  LogProblem(w, "resource.not_found", 404, errors::New("whole"), Error());
  const Error failure = errors::Errorf("store: %w", errors::New("boom"));
  LogProblem(w, "database.unavailable", 503, failure, Error());
  LogProblem(w, "internal.error", 500, Error(), Error());
  // The checks below index into the records, so the test has to stop here if one is missing.
  ASSERT_EQ(rec_->records.size(), 4u);

  const auto& refused = rec_->records[0];
  EXPECT_EQ(refused.level, log::Level::Info);
  EXPECT_EQ(refused.message, "response: request refused");
  // Pins the order as well as the set: the route is added before the error.
  EXPECT_EQ(Keys(refused), (std::vector<std::string>{"requestId", "code", "status", "route", "error"}));
  EXPECT_EQ(Find(refused, "requestId")->AsString(), "req-1");
  EXPECT_EQ(Find(refused, "code")->AsString(), "resource.not_found");
  EXPECT_EQ(Find(refused, "status")->AsInt64(), 404);
  EXPECT_EQ(Find(refused, "route")->AsString(), "GET /api/v1/orders/{id}");
  EXPECT_EQ(Find(refused, "error")->AsString(), "order 7 not found");

  EXPECT_EQ(rec_->records[1].level, log::Level::Debug);
  EXPECT_EQ(rec_->records[1].message, "response: request refused");
  EXPECT_EQ(Find(rec_->records[1], "error"), nullptr);

  const auto& failed = rec_->records[2];
  EXPECT_EQ(failed.level, log::Level::Error);
  EXPECT_EQ(failed.message, "response: request failed");
  ASSERT_EQ(Find(failed, "error")->kind(), log::Value::Kind::Error);
  // The error itself is stored in the record, not its text, so its chain is still there for the
  // log handler.
  EXPECT_EQ(Find(failed, "error")->AsError(), failure);

  EXPECT_EQ(Find(rec_->records[3], "error")->AsError().Text(), "missing server error diagnostic");
  // None of the four errors is a cancellation, so the writer must not have been told of one.
  EXPECT_EQ(w.notes, 0);
}

// Status 500 is used throughout, so the difference in level and message comes from the error
// alone. A deadline stays a failure here, although OnlyInterruption accepts it.
TEST_F(LogTest, CancellationIsNotedOnTheWriterItself) {
  struct Case {
    const char* name;
    Error err;
    bool canceled;
  };
  const Case cases[] = {
      {"cancellation wrapped twice", errors::Errorf("a: %w", errors::Errorf("b: %w", kCanceled)), true},
      {"joined cancellations", errors::Join({kCanceled, errors::Errorf("x: %w", kCanceled)}), true},
      {"cancellation and plain", errors::Join({kCanceled, errors::New("plain")}), false},
      {"deadline", errors::Errorf("a: %w", kDeadlineExceeded), false},
      {"no error", Error(), false},
  };
  for (const Case& c : cases) {
    // Only expects a single record, so those of the previous case have to go first.
    rec_->records.clear();
    http::ResponseRecorder inner;
    FrameWriter w(inner);
    LogProblem(w, "internal.error", 500, c.err, Error());
    const log::Record& r = Only();
    EXPECT_EQ(r.message, c.canceled ? "response: request canceled" : "response: request failed") << c.name;
    EXPECT_EQ(r.level, c.canceled ? log::Level::Info : log::Level::Error) << c.name;
    EXPECT_EQ(w.notes, c.canceled ? 1 : 0) << c.name;
    EXPECT_TRUE(IsNewID(inner.Header().Get("X-Request-Id")));
  }

  // Inner writers are not searched for the note, but the route is found through Unwrap.
  rec_->records.clear();
  http::ResponseRecorder inner;
  FrameWriter frame(inner, "GET /feed");
  // The outer writer can neither take a note nor name a route; the frame beneath it can do both.
  // Only the route may be found there, so the record has "GET /feed" while frame.notes stays 0.
  PlainWrapper outer(frame);
  LogProblem(outer, "internal.error", 500, kCanceled, Error());
  const log::Record& r = Only();
  EXPECT_EQ(r.message, "response: request canceled");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"requestId", "code", "status", "route"}));
  EXPECT_EQ(frame.notes, 0);
}

TEST_F(LogTest, InternalErrors) {
  http::ResponseRecorder inner;
  // An empty route means that no pattern matched, and the attribute is then left out instead of
  // being logged empty.
  FrameWriter empty_route(inner, "");
  PlainWrapper outer(empty_route);
  LogInternal(outer, "internal.error", Error());
  // Goes to the frame directly, so this time the cancellation is noted on it, and the record
  // carries neither an error nor a route.
  LogInternal(empty_route, "internal.error", errors::Errorf("x: %w", kCanceled));
  ASSERT_EQ(rec_->records.size(), 2u);
  EXPECT_EQ(rec_->records[0].level, log::Level::Error);
  EXPECT_EQ(rec_->records[0].message, "response: unhandled error");
  EXPECT_EQ(Keys(rec_->records[0]), (std::vector<std::string>{"requestId", "code", "error"}));
  EXPECT_EQ(Find(rec_->records[0], "error")->AsError().Text(), "nil error passed to response.Error");
  EXPECT_EQ(rec_->records[1].message, "response: request canceled");
  EXPECT_EQ(Keys(rec_->records[1]), (std::vector<std::string>{"requestId", "code"}));
  EXPECT_EQ(empty_route.notes, 1);
}

TEST(OnlyInterruption, CountsDeadlines) {
  Error deep = kDeadlineExceeded;
  // After 63 wrappers the deadline sits at depth 63, the last one examined. The one added below
  // pushes it to 64, and the answer turns to false.
  for (int i = 0; i < 63; ++i) deep = errors::Errorf("l: %w", deep);
  EXPECT_TRUE(OnlyInterruption(deep));
  EXPECT_FALSE(OnlyInterruption(errors::Errorf("l: %w", deep)));
  EXPECT_TRUE(OnlyInterruption(errors::Join({kCanceled, kDeadlineExceeded})));
  EXPECT_FALSE(OnlyInterruption(MakeError<JoinError>(std::vector<Error>{})));
  // The sentinels are matched by identity, so an unrelated error cannot pass by its text.
  EXPECT_FALSE(OnlyInterruption(errors::New("context canceled")));
  EXPECT_FALSE(OnlyInterruption(Error()));
}

struct Answer {
  std::string text;
  double ratio = 0;
  static void JsonFields(json::Fields<Answer>& f);
};
// The order of registration is the order in the encoded text, which the test compares as a whole
// string.
void Answer::JsonFields(json::Fields<Answer>& f) {
  f.Field("text", &Answer::text);
  f.Field("ratio", &Answer::ratio);
}

TEST(EncodeJSON, NoHTMLEscapingAndAFinalNewline) {
  Result<std::string> got = EncodeJSON(Answer{"<b>&</b>", 1.0});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"text\":\"<b>&</b>\",\"ratio\":1}\n");
  // JSON has no notation for NaN, so the encoder must report an error instead of writing invalid
  // text.
  EXPECT_FALSE(EncodeJSON(Answer{"x", std::nan("")}));
}

}  // namespace
}  // namespace veltrano::httpresponse
