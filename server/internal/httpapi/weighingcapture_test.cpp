/*
 * Exercises weight captures at three levels: the digest, decoder and conversion functions alone,
 * the routes over in-memory fakes, and the routes over the real journal. The route tests share one
 * fixture of fakes. Each request passes through a freshly mounted mux with a session placed in its
 * context, and the tests then compare the answer with what the journal, the order source and the
 * tolerance source recorded. A test sets its switches and failures on the fixture before sending,
 * because the dependencies are copied for each request. Repeated captures depend on byte-identical
 * request members, so the body builders produce the same text for the same arguments.
 */
#include "server/internal/httpapi/weighingcapture.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/json/value.h"
#include "base/log/logtest.h"
#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/httpapi/gated_source_test.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/httpapi/weighingcompletion.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::httpapi {
namespace {

using orders::Status;
using orders::testing::OrderIn;

// 32 lower-case hex characters, the form a capture identifier must have; the tests below see
// upper-case letters and 31 characters refused. The digest bodies spell the same value out, so a
// change here does not reach them.
const std::string kCaptureID = "0123456789abcdef0123456789abcdef";

// Hashes with OpenSSL directly. Within the unnamed namespace this function hides the one of the
// same name from the header, so the golden digest is checked without relying on the code under
// test.
std::string sha256Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of a byte comes first: 0xbe gives 'b' and then 'e'. The 32 bytes of a SHA-256
  // thus become 64 digits.
  for (unsigned int i = 0; i < n; ++i) (out += kHex[d[i] >> 4]) += kHex[d[i] & 0xF];
  return out;
}

// A refused body is recorded as a test failure and yields an empty string, so the calling test
// runs on and still reports its other comparisons.
std::string digestOf(std::string_view body) {
  auto d = WeighingCaptureDigest(body);
  EXPECT_TRUE(d.has_value()) << (d.has_value() ? "" : d.error().Text());
  return d.value_or("");
}

// The members stand in another order than the request declares them, the value has a trailing zero
// and the time has an offset. Decoding and encoding again turns 1.50 into 1.5 and
// 15:05:09.120+01:00 into 14:05:09.12Z, which gives the canonical text hashed in the golden test.
const std::string kBodyA =
    R"({"source":"scale","stable":true,"unit":"g","value":1.50,"confirmedAt":"2025-03-07T15:05:09.120+01:00",)"
    R"("orderNumber":"1001","captureId":"0123456789abcdef0123456789abcdef"})";
const std::string kDigestA = "becbccabfa2cad4703718a854485e688506d9c9dae830a4865bc244454a15ec1";

// Builds a body whose text is sensitive to encoding: markup characters, a non-ASCII letter, an
// escaped control character and a number with an exponent. The completion and the item are passed
// in, so a test can drop one member and leave everything else identical.
std::string bodyB(std::string_view completion, std::string_view item) {
  return std::string(R"({"completion":)") + std::string(completion) +
         R"(,"orderNumber":"A<1>&2","captureId":"0123456789abcdef0123456789abcdef","operator":"Müller\u0008",)"
         R"("confirmedAgeMs":0,"source":"scale","value":1E21,"items":[)" +
         std::string(item) + "]}";
}
// The false is written out on purpose. Leaving sendMail out must give a different digest, which
// the golden test checks.
const std::string kCompletionB = R"({"mailText":"","sendMail":false,"status":"manufactured"})";
// Holds a very small target and a measured weight of exactly 0.0. The zero counts as given, so it
// has to appear in the canonical text.
const std::string kItemB = R"({"packages":[{"targetGrams":0.0000001}],"measuredGrams":0.0})";
const std::string kDigestB = "3118387c0d141e48e5f894007b27f53cddf7bb40e1fe3828213316294e232c2c";

// The digest is taken over the decoded request encoded again, not over the bytes received. A
// workstation and the server therefore agree as long as the request means the same, and a change
// to the member order or the number format would break the fixed digests here.
TEST(WeighingCaptureDigest, Goldens) {
  // The goldens agree with their canonical texts.
  EXPECT_EQ(
      sha256Hex(R"({"orderNumber":"1001","captureId":"0123456789abcdef0123456789abcdef",)"
                R"("confirmedAt":"2025-03-07T14:05:09.12Z","source":"scale","value":1.5,"unit":"g","stable":true})"),
      kDigestA);
  EXPECT_EQ(digestOf(kBodyA), kDigestA);
  EXPECT_EQ(digestOf(bodyB(kCompletionB, kItemB)), kDigestB);

  // Spelling that does not change the request keeps the digest.
  for (const std::string& body : {
           // Differs from the first body in whitespace, member order and the capital letter of
           // OrderNumber, which is matched without regard to case. The second variant writes 1.5
           // as 15e-1 and the same instant as 16:05:09.12+02:00.
           std::string(R"( { "captureId" : "0123456789abcdef0123456789abcdef", "OrderNumber":"1001",)"
                       R"( "confirmedAt":"2025-03-07T14:05:09.12Z", "value": 1.5, "unit":"g",)"
                       "\n\t\"stable\":true, \"source\":\"scale\" } "),
           std::string(R"({"orderNumber":"1001","captureId":"0123456789abcdef0123456789abcdef","source":"scale",)"
                       R"("confirmedAt":"2025-03-07T16:05:09.12+02:00","value":15e-1,"unit":"g","stable":true})"),
       }) {
    EXPECT_EQ(digestOf(body), kDigestA) << body;
  }
  // Absent is not a given false or 0.
  EXPECT_NE(digestOf(bodyB(R"({"mailText":"","status":"manufactured"})", kItemB)), kDigestB);
  EXPECT_NE(digestOf(bodyB(kCompletionB, R"({"packages":[{"targetGrams":0.0000001}]})")), kDigestB);
  // This is the first request with one member more. confirmedAgeMs is optional, so a stated 0 is
  // encoded and changes the digest, while the plain packageCount of 0 is left out of the canonical
  // text.
  EXPECT_NE(
      digestOf(R"({"orderNumber":"1001","captureId":"0123456789abcdef0123456789abcdef","source":"scale",)"
               R"("confirmedAt":"2025-03-07T14:05:09.12Z","value":1.5,"unit":"g","stable":true,"confirmedAgeMs":0})"),
      kDigestA);

  // Only scale captures with a valid identifier have a digest.
  for (const std::string& body : {
           // One reason for refusal per body: a manual source, capital letters in the identifier,
           // an identifier of 31 characters, and no identifier at all.
           std::string(R"({"orderNumber":"1001","source":"manual","captureId":"0123456789abcdef0123456789abcdef"})"),
           std::string(R"({"orderNumber":"1001","source":"scale","captureId":"0123456789ABCDEF0123456789abcdef"})"),
           std::string(R"({"orderNumber":"1001","source":"scale","captureId":"0123456789abcdef0123456789abcde"})"),
           std::string(R"({"orderNumber":"1001","source":"scale"})"),
       }) {
    auto d = WeighingCaptureDigest(body);
    ASSERT_FALSE(d.has_value()) << body;
    EXPECT_TRUE(apperr::HasCode(d.error(), "request.invalid_parameter"));
  }
}

// The bodies cover empty input, an array instead of an object, names that differ only in case at
// the top and inside an item, an unknown nested member, content after the object, broken UTF-8, a
// cut-off object and an oversized body.
TEST(WeighingCaptureDecoder, RefusesEverythingButOneCleanObject) {
  // The filler alone reaches the limit, and the 18 bytes around it push the body over: 1048576 +
  // 18 = 1048594.
  const std::string big = R"({"orderNumber":")" + std::string(kMaxCaptureBodyBytes, 'x') + R"("})";
  const std::string cases[] = {
      "",
      "   ",
      R"([{"orderNumber":"1"}])",
      R"({"Value":1,"value":1})",
      R"({"items":[{"measuredGrams":1,"MeasuredGrams":2}]})",
      R"({"items":[{"weight":1}]})",
      R"({"orderNumber":"1"}{"orderNumber":"2"})",
      R"({"orderNumber":"1"} x)",
      "{\"orderNumber\":\"\xff\"}",
      "{\"operator\":\"M\xc3\"}",
      R"({"orderNumber":)",
      big,
  };
  for (const std::string& body : cases) {
    // Cut to 60 bytes so that a failure of the oversized body does not print a megabyte.
    SCOPED_TRACE(body.substr(0, 60));
    weighingRecordRequest req;
    Error err = decodeCaptureJSON(body, req);
    ASSERT_TRUE(err);
    auto e = apperr::From(err);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Code(), "request.invalid_parameter");
    // The described problem is wrapped like a response body because ErrorParams reads one. The
    // empty params show that the answer does not tell the client which rule failed.
    EXPECT_EQ(
        ErrorParams(std::string(R"({"error":)") + response::MarshalProblem(response::Describe(err)).value() + "}"),
        "{}");
  }
  weighingRecordRequest req;
  // Whitespace before and after the object is accepted, and so is an empty package, since no
  // member is required at this stage. An Error that converts to false means success.
  EXPECT_FALSE(decodeCaptureJSON(" \n{\"orderNumber\":\"1\",\"items\":[{\"packages\":[{}]}]}\n ", req));
  EXPECT_EQ(req.orderNumber, "1");
}

// Grams, kilograms and milligrams all end in whole milligrams, with halves rounded up: 0.0005 g is
// 0.5 mg and becomes 1, 0.0004 g becomes 0, and 12.5 mg becomes 13. The upper bound is inclusive:
// 10000 g passes as 10,000,000 mg, and 10000.001 g is refused.
TEST(WeighingMeasurement, SourceUnitAndValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty code marks a case that must succeed with mg. The source "not-weighed" takes no unit
  // and no value other than 0, and a manual weighing without a unit is read as grams.
  struct Case {
    std::string source, unit;
    std::optional<double> value;
    std::int64_t mg;   // when code is empty
    std::string code;  // of the answer
    // The parameter the answer must name. Empty means that the params are not compared for this
    // case.
    std::string parameter = "";
  } cases[] = {
      {"not-weighed", "", std::nullopt, 0, ""},
      {"not-weighed", "", 0, 0, ""},
      {"not-weighed", "g", 0, 0, "request.invalid_parameter", "value"},
      {"not-weighed", "", 0.001, 0, "request.invalid_parameter", "value"},
      {"manual", "", 0.0005, 1, ""},
      {"manual", "g", 0.0004, 0, ""},
      {"manual", "g", -0.001, 0, "weighing.weight_invalid"},
      {"manual", "g", 1e7 / 1000, 10'000'000, ""},
      {"manual", "g", 1e7 / 1000 + 0.001, 0, "weighing.weight_invalid"},
      {"manual", "g", nan, 0, "weighing.weight_invalid"},
      {"manual", "g", 1e308, 0, "weighing.weight_invalid"},
      {"manual", "kg", 10, 10'000'000, ""},
      {"manual", "mg", 12.5, 13, ""},
      {"manual", "G", 1, 0, "weighing.unit_unknown"},
      {"scale", "G", 1, 0, "weighing.unit_unknown"},  // the unit before the stability
      {"scale", "g", 1e308, 0, "weighing.weight_invalid"},
      {"scale", "g", 1, 1000, ""},
      {"Scale", "g", 1, 0, "request.invalid_parameter", "source"},
      {"", "g", 1, 0, "request.invalid_parameter", "source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.unit + " " + (c.value ? std::to_string(*c.value) : "absent"));
    weighingRecordRequest req;
    req.source = c.source;
    req.unit = c.unit;
    req.value = c.value;
    // A manual weighing never reads the stability, not even a word the scale path refuses.
    req.stability = c.source == "manual" || (c.source == "scale" && c.unit == "G") ? "bogus" : "";
    req.stable = true;
    auto m = weighingMeasurementOf(req);
    if (c.code.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_EQ(m->Mass().Milligrams(), c.mg);
      if (c.source == "manual") {
        // Comparing whole measurements also pins the stability: it stays unknown although the
        // request carries the word "bogus" and a set stable flag.
        EXPECT_EQ(*m, weighing::NewMeasurement(weighing::Source::kManual, m->Mass(), weighing::Stability::kUnknown));
      }
      continue;
    }
    ASSERT_FALSE(m.has_value());
    // The error goes through weighingFault and a recorded response, so the code compared is the
    // one a client receives and not the internal one.
    http::ResponseRecorder w;
    response::Error(w, weighingFault(m.error()));
    EXPECT_EQ(ErrorCode(w), c.code) << w.Body;
    if (!c.parameter.empty()) {
      EXPECT_EQ(ErrorParams(w.Body), R"({"parameter":")" + c.parameter + R"("})");
    }
  }

  // Nor does it take the stable flag.
  weighingRecordRequest manual;
  manual.source = "manual";
  manual.unit = "g";
  manual.value = 1;
  // With an empty stability word this flag would make a scale weighing stable. For a manual one it
  // must have no effect.
  manual.stable = true;
  EXPECT_EQ(weighingMeasurementOf(manual).value(),
            weighing::NewMeasurement(weighing::Source::kManual, weighing::Mass(1000), weighing::Stability::kUnknown));

  // The word outranks the flag: "unstable" with a set flag stays unstable. Without a word the flag
  // decides between stable and unstable.
  struct Stab {
    std::string stability;
    bool stable;
    std::string want;  // the stability word, or the refused parameter
  } stabs[] = {{"", true, "stable"},
               {"", false, "unstable"},
               {"unknown", false, "unknown"},
               {"unstable", true, "unstable"},
               {"Stable", true, "!"}};
  for (const Stab& s : stabs) {
    weighingRecordRequest req;
    req.stability = s.stability;
    req.stable = s.stable;
    auto got = weighingStabilityOf(req);
    // The "!" stands for a refusal. "Stable" is refused because the words are matched with their
    // exact case, and the set flag does not rescue it.
    if (s.want == "!") {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(apperr::HasCode(got.error(), "request.invalid_parameter"));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(weighing::ToString(*got), s.want);
    }
  }
}

// All items are checked before the answer is built, so a client sees its problems together and not
// one per attempt.
TEST(WeighingItems, OutOfRangeValuesAreCollected) {
  std::vector<weighingItemRequest> items(2);
  items[0].measuredGrams = 1;
  items[1].measuredGrams = -1;
  items[1].packages.resize(2);
  // 20000 g lies above the limit of 10000 g. With the negative weight of the same item this makes
  // two problems, while the 0.5 g of the second package adds none. The position in the answer
  // counts items from one, so index 1 is reported as 2, and a package is reported under the
  // position of its item.
  items[1].packages[0].targetGrams = 20000;
  items[1].packages[1].measuredGrams = 0.5;
  auto got = weighingCapturesOf(items);
  ASSERT_FALSE(got.has_value());
  http::ResponseRecorder w;
  response::Error(w, got.error());
  EXPECT_EQ(w.Code, 422);
  EXPECT_EQ(ErrorParams(w.Body),
            R"({"fields":[{"field":"measuredGrams","code":"validation.out_of_range","params":{"position":2}},)"
            R"({"field":"measuredGrams","code":"validation.out_of_range","params":{"position":2}}]})");

  // More problems than one answer lists: the request still fails, with the first 50.
  std::vector<weighingItemRequest> many(60);
  // Sixty items with one problem each, more than an answer lists. The shortened list must not turn
  // the refusal into a success.
  for (auto& item : many) item.measuredGrams = 1e9;
  auto refused = weighingCapturesOf(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(refused.error(), "validation.failed"));

  // Replaces the faulty item and keeps the good first one. A missing weight is then carried as not
  // set and not as a weight of 0, and a target of 0.5 g arrives as 500 mg.
  items[1] = weighingItemRequest{};
  items[1].packages.resize(1);
  items[1].packages[0].targetGrams = 0.5;
  auto kept = weighingCapturesOf(items);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_FALSE((*kept)[1].MeasuredSet);
  ASSERT_EQ((*kept)[1].Packages.size(), 1u);
  EXPECT_TRUE((*kept)[1].Packages[0].TargetSet);
  EXPECT_FALSE((*kept)[1].Packages[0].MeasuredSet);
  EXPECT_EQ((*kept)[1].Packages[0].Target.Milligrams(), 500);
}

// The age is counted back from the server's clock, so a workstation with a wrong clock still gets
// a usable confirmation time. The stated time counts only when no age is given.
TEST(WeighingConfirmation, AgeOutranksTheTime) {
  const auto op = weighing::ParseOperator("Anna").value();
  const auto m =
      weighing::NewMeasurement(weighing::Source::kManual, weighing::Mass(1000), weighing::Stability::kUnknown);
  const time::Time now = time::Date(2026, 3, 2, 10, 0, 0);
  weighingRecordRequest req;
  // Lies years before now, so a result taken from this member could not be mistaken for one
  // derived from the age.
  req.confirmedAt = time::Date(2020, 1, 1);
  req.confirmedAgeMs = 1500;
  EXPECT_EQ(weighingConfirmationOf(op, now, m, req)->At(), now.Add(-std::chrono::milliseconds(1500)));
  // Five days are cut to the one-day maximum, giving now minus 24 hours. An age that is too large
  // is limited, while a negative one is refused.
  req.confirmedAgeMs = 5 * kMaxConfirmedAgeMs;
  EXPECT_EQ(weighingConfirmationOf(op, now, m, req)->At(), now.Add(-std::chrono::hours(24)));
  req.confirmedAgeMs = -1;
  auto refused = weighingConfirmationOf(op, now, m, req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(weighingFault(refused.error()), "weighing.not_confirmed"));
  req.confirmedAgeMs.reset();
  // Without an age the stated time is taken as it is; the one-day limit does not apply to it.
  EXPECT_EQ(weighingConfirmationOf(op, now, m, req)->At(), req.confirmedAt);
}

// ---- The routes ----

class toleranceSource final : public WeighingToleranceSource {
 public:
  // Counts the call before it looks at the failure, so failed reads are counted too. A replay can
  // then be shown not to have asked at all.
  Result<weighing::Tolerance> WeighingTolerance(const Context&, const tenant::ID&) override {
    ++asked;
    if (failure) return Fail(failure);
    // 100 parts in ten thousand, which is one percent.
    return weighing::TolerancePermyriad(100).value();
  }
  // When set, each read fails with this error; a default Error means success.
  Error failure;
  int asked = 0;
};

class roomConfig final : public RoomConfigService {
 public:
  // Answers the same list for all rooms, so a test that changes the statuses need not know which
  // room the route asks for.
  Result<stations::RoomConfig> Config(const Context&, const tenant::ID&, stations::Room) override {
    stations::RoomConfig c;
    c.Statuses = statuses;
    return c;
  }
  Result<stations::RoomConfig> Save(const Context&, const tenant::ID&, stations::Room,
                                    const stations::SavedRoomConfig&) override {
    return Fail(errors::New("not here"));
  }
  // The statuses the room may set. With this default a completion to "manufactured" passes the
  // list, and other words are stopped before anything is filed.
  std::vector<Status> statuses = {Status::kManufactured};
};

// One item with a target of 1000 mg. The standard body measures 1.0 g, exactly this target, so no
// deviation gets in the way of the tests.
weighing::Order weighingOrder(std::string_view number) {
  weighing::Item i;
  i.Name = "Sorte A";
  i.Kind = weighing::Kind::kFlowers;
  i.Target = weighing::Mass(1000);
  i.TargetStated = true;
  weighing::Order o;
  o.Number = weighing::ParseOrderNumber(number).value();
  o.Customer = {"Erika", "Muster"};
  o.Items = {i};
  return o;
}

// The weight, receipt and cancel routes over an in-memory journal with receipts (or the protocols given).
struct weightRoutes {
  tenant::ID pharmacy = tenant::MustParse("apotheke");
  // The fakes are held by shared pointers here and in the dependencies, so a test can change their
  // contents or read their records between two requests.
  std::shared_ptr<weighing::weighingtest::FakeOrderSource> weighingOrders =
      std::make_shared<weighing::weighingtest::FakeOrderSource>();
  std::shared_ptr<weighing::ProtocolRepository> protocols;
  std::shared_ptr<toleranceSource> tolerance = std::make_shared<toleranceSource>();
  std::shared_ptr<gatedSource> source = std::make_shared<gatedSource>();
  std::shared_ptr<roomConfig> rooms = std::make_shared<roomConfig>();
  // Read through the callback at the time of a request, so switching it takes effect on the next
  // one.
  bool testMode = false;
  WeighingDeps deps;

  // Without a repository a journal that keeps receipts is created. Passing another one lets the
  // same routes run without receipts or over the database.
  explicit weightRoutes(std::string device = "st-1", std::shared_ptr<weighing::ProtocolRepository> repo = nullptr)
      : protocols(repo ? std::move(repo) : std::make_shared<weighing::weighingtest::FakeCaptureRepository>()) {
    // Both orders must exist twice: in the weighing source, which supplies the items, and in the
    // order source as confirmed, from where a completion can move them to manufactured.
    for (const char* n : {"A-1", "A-2"}) {
      weighingOrders->Put(pharmacy, weighingOrder(n));
      source->Put(OrderIn(n, Status::kConfirmed));
    }
    weighing::Deps d;
    // One fake plays all three sources, so an order put once is found through any of them.
    d.Orders = d.ScanOrders = d.Partner = weighingOrders;
    d.Protocols = protocols;
    d.Clock = time::SystemClock();
    deps.Service = weighing::Service::New(d).value();
    deps.Tolerances = tolerance;
    // The callback keeps the address of this object. The fixture must therefore stay where it was
    // built and must not be copied or moved while requests run.
    deps.TestMode = [this](const Context&, const tenant::ID&) -> Result<bool> { return testMode; };
    deps.captureDeviceID = std::move(device);
    // No order locks are configured here, so completions run without one. The test of held orders
    // copies this object and adds them.
    auto orders = std::make_shared<OrdersDeps>();
    orders->Source = source;
    orders->RoomConfig = rooms;
    deps.Orders = orders;
  }

  // Mounts the routes anew for each request with a copy of deps. Changes a test makes to deps
  // after construction, such as clearing a callback, thus reach the next request.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body,
                               std::string user = "user-1", std::string media = "application/json",
                               Context base = Context()) const {
    http::ServeMux mux;
    recordingMux rec(mux);
    RegisterWeighing(rec, std::make_shared<const WeighingDeps>(deps));
    auto r = http::NewRequest(method, target, std::move(body));
    // An empty media type leaves the header out entirely. The weight route refuses that with 415,
    // while the cancellation route accepts it.
    if (!media.empty()) r.Header.Set("Content-Type", media);
    auth::Session s;
    s.Subject = std::move(user);
    s.Scope = authz::Scope::Tenant;
    s.Tenant = pharmacy;
    s.Role = authz::Role::Pharmacist;
    s.Version = 1;
    // The session is added to the base context, so cancelling the base acts like a client that
    // hangs up.
    r.SetContext(withCarriedSession(base, carriedSession{s, "key-1"}));
    return http::ServeInProcess(mux, std::move(r)).value();
  }
  http::ResponseRecorder weigh(std::string body, std::string user = "user-1") const {
    return serve("POST", "/api/v1/scan/weight", std::move(body), std::move(user));
  }
  // Counts the journal entries of the pharmacy through their summaries. A read that fails also
  // yields 0.
  std::size_t filed() const {
    auto latest = protocols->Summaries(Context(), pharmacy);
    return latest.has_value() ? latest->size() : 0;
  }
};

// A valid weighing of A-1, with extra members inserted before the closing brace.
std::string weight(std::string extra = "", std::string order = "A-1", std::string age = "0",
                   std::string items = R"([{"measuredGrams":1.0}])") {
  // The extra text must start with a comma, because it follows the items directly. The age is
  // passed as text so that a case can state "-1".
  return R"({"orderNumber":")" + order + R"(","source":"scale","stable":true,"value":1.0,"confirmedAgeMs":)" + age +
         R"(,"operator":"Anna","items":)" + items + extra + "}";
}
// Produces the same bytes for the same arguments, so a second call is a repeat of the same
// capture. Any extra member changes the digest while the identifier stays the same.
std::string captured(std::string extra = "", std::string order = "A-1") {
  return weight(R"(,"captureId":")" + kCaptureID + R"(")" + extra, order);
}

json::Value parsed(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  EXPECT_TRUE(v.has_value()) << rec.Body;
  return v.value_or(json::Value());
}

// Several bodies carry more than one problem, and the expected code shows which check runs first:
// a blank order number wins over an unknown source, and an unknown unit wins over a missing
// operator.
TEST(WeighingWeightRoute, RefusalsInCheckOrder) {
  struct Case {
    std::string name, body;
    int status;
    std::string code;
    // Runs after the fixture is built and before the request, so it may replace fakes and
    // callbacks.
    std::function<void(weightRoutes&)> setup = nullptr;
    // The capture key contains the device of this instance. With an empty one no key can be
    // formed, and a body with a capture identifier is answered with 403.
    std::string device = "st-1";
    std::string media = "application/json";
  } cases[] = {
      {"media type before an empty body", "", 415, "request.unsupported_media_type", nullptr, "st-1", "text/plain"},
      {"no media type", weight(), 415, "request.unsupported_media_type", nullptr, "st-1", ""},
      {"duplicate names", R"({"Value":1,"value":1})", 400, "request.invalid_parameter"},
      {"unknown item member", weight("", "A-1", "0", R"([{"weight":1}])"), 400, "request.invalid_parameter"},
      {"order number first", R"({"orderNumber":" ","source":"bogus"})", 422, "validation.malformed"},
      {"measurement before operator", R"({"orderNumber":"A-1","source":"scale","unit":"G"})", 422,
       "weighing.unit_unknown"},
      {"operator", R"({"orderNumber":"A-1","source":"manual","value":1})", 422, "weighing.operator_missing"},
      {"unstable", R"({"orderNumber":"A-1","source":"scale","value":1,"operator":"Anna","confirmedAgeMs":0})", 409,
       "weighing.not_stable"},
      {"negative age", weight("", "A-1", "-1"), 409, "weighing.not_confirmed"},
      {"capture of a manual weighing",
       R"({"orderNumber":"A-1","source":"manual","value":1,"operator":"Anna","confirmedAgeMs":0,"captureId":")" +
           kCaptureID + R"("})",
       403, "authz.forbidden"},
      {"upper-case capture id", weight(R"(,"captureId":"0123456789ABCDEF0123456789abcdef")"), 403, "authz.forbidden"},
      {"31 characters", weight(R"(,"captureId":"0123456789abcdef0123456789abcde")"), 403, "authz.forbidden"},
      {"window instance", captured(), 403, "authz.forbidden", nullptr, ""},
      {"tolerance", weight(), 500, "internal.error",
       [](weightRoutes& w) { w.tolerance->failure = errors::New("settings down"); }},
      {"items", weight("", "A-1", "0", R"([{"measuredGrams":1},{"measuredGrams":-2}])"), 422, "validation.failed"},
      {"no test mode switch", weight(), 503, "internal.unavailable",
       [](weightRoutes& w) { w.deps.TestMode = nullptr; }},
      {"no decline", weight(R"(,"defekturDeclined":true)"), 503, "internal.unavailable"},
      {"deviation switch", weight(), 503, "internal.unavailable",
       [](weightRoutes& w) {
         // The error of the switch carries its own code and is answered as 503. The failing
         // tolerance source above returns an error without a code, which becomes 500 and
         // internal.error.
         w.deps.BlockStatusOnDeviation = [](const Context&, const tenant::ID&) -> Result<bool> {
           return Fail(apperr::New("internal.unavailable"));
         };
       }},
      {"filed", weight(), 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps a filing or a changed switch from reaching the next one.
    weightRoutes routes(c.device);
    if (c.setup) c.setup(routes);
    auto rec = routes.serve("POST", "/api/v1/scan/weight", c.body, "user-1", c.media);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    // A refusal at any stage must leave the journal empty, including those that come after the
    // measurement was accepted.
    EXPECT_EQ(routes.filed(), c.status == 201 ? 1u : 0u);
  }
}

TEST(WeighingWeightRoute, TestModeAndTheDefekturDecline) {
  weightRoutes routes;
  int declined = 0;
  routes.deps.DeclineDefektur = [&](const Context&, const tenant::ID&, std::string_view order) -> Result<bool> {
    ++declined;
    EXPECT_EQ(order, "A-1");
    return true;
  };
  // In test mode the route still answers 201 but marks the weighing as not recorded. Filing,
  // decline and status change are all skipped, although the body asks for each of them.
  routes.testMode = true;
  auto rec = routes.weigh(weight(R"(,"defekturDeclined":true,"completion":{"status":"manufactured"})"));
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  const json::Value rehearsed = parsed(rec);
  EXPECT_FALSE(rehearsed.Find("recorded")->AsBool());
  // The member is left out and not given as false, because the decline service was never asked.
  EXPECT_EQ(rehearsed.Find("defekturAlreadyBooked"), nullptr);
  EXPECT_EQ(declined, 0);
  EXPECT_EQ(routes.filed(), 0u);
  EXPECT_TRUE(routes.source->writes.empty()) << "a rehearsal changes no status";

  routes.testMode = false;
  rec = routes.weigh(weight(R"(,"defekturDeclined":true)"));
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  // The true returned by the decline callback is passed on to the client. The weighing is filed
  // all the same.
  EXPECT_TRUE(parsed(rec).Find("defekturAlreadyBooked")->AsBool());
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(routes.filed(), 1u);

  // A rehearsal books nothing, so it needs no decline service.
  weightRoutes rehearsal;
  // The same body without a decline service is refused with 503 outside test mode.
  rehearsal.testMode = true;
  rec = rehearsal.weigh(weight(R"(,"defekturDeclined":true)"));
  EXPECT_EQ(rec.Code, 201) << rec.Body;
  EXPECT_EQ(rehearsal.filed(), 0u);
}

// Separates two kinds of refusal. What can be known beforehand, such as an unknown word or a
// status the room does not offer, stops the request before filing. What fails at the status write
// comes after the weighing is filed, so the answer stays 201 and carries the reason in
// statusRefusal.
TEST(WeighingCompletion, RefusalsBeforeFilingAndStatusOutcomes) {
  struct Case {
    std::string name, completion;
    int status;
    std::string code;            // of a refusal before filing, or of "statusRefusal"
    std::string queuedJob = "";  // "statusQueued"
    std::function<void(weightRoutes&)> setup = nullptr;
  } cases[] = {
      {"mail too long", R"({"status":"manufactured","mailSubject":")" + std::string(1001, 's') + R"("})", 400,
       "request.invalid_parameter"},
      {"capitalised word", R"({"status":"Manufactured"})", 422, "order.status_unknown"},
      {"not in the filling room's list", R"({"status":"delivered"})", 412, "resource.precondition_failed"},
      {"not offered in filling", R"({"status":"onhold_other"})", 412, "resource.precondition_failed", "",
       [](weightRoutes& w) { w.rooms->statuses = {Status::kOnHoldOther}; }},
      {"no orders", R"({"status":"manufactured"})", 503, "internal.unavailable", "",
       [](weightRoutes& w) { w.deps.Orders = nullptr; }},
      {"set", R"({"status":"manufactured"})", 201, ""},
      {"already there", R"({"status":"manufactured"})", 201, "", "",
       [](weightRoutes& w) { w.source->Put(OrderIn("A-1", Status::kManufactured)); }},
      {"backwards", R"({"status":"inprocess"})", 201, "order.status_transition_invalid", "",
       [](weightRoutes& w) {
         // The room list has to allow "inprocess", or the request would stop there with 412 and
         // not reach the backward transition this case is about.
         w.rooms->statuses = {Status::kInProcess};
         w.source->Put(OrderIn("A-1", Status::kManufactured));
       }},
      {"write failed", R"({"status":"manufactured"})", 201, "internal.error", "",
       [](weightRoutes& w) { w.source->answers.push_back(Fail(kDeadlineExceeded)); }},
      {"not confirmed", R"({"status":"manufactured"})", 201, "order.status_unconfirmed", "",
       [](weightRoutes& w) { w.source->answers.push_back(orders::StatusResult{.Status = Status::kManufactured}); }},
      {"queued", R"({"status":"manufactured"})", 201, "", "job-9",
       [](weightRoutes& w) {
         // The queued answers replace what the order source returns for a write. This one reports
         // a write waiting as a job, which is no refusal: the client gets the job's identifier and
         // the cache header.
         w.source->answers.push_back(
             orders::StatusResult{.CachePending = true, .Updated = true, .Queued = true, .JobID = "job-9"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    weightRoutes routes;
    if (c.setup) c.setup(routes);
    auto rec = routes.weigh(weight(R"(,"completion":)" + c.completion));
    ASSERT_EQ(rec.Code, c.status) << rec.Body;
    // Before filing, the code stands in the error body, and neither a journal entry nor a status
    // write may exist.
    if (c.status != 201) {
      EXPECT_EQ(ErrorCode(rec), c.code);
      EXPECT_EQ(routes.filed(), 0u);
      EXPECT_TRUE(routes.source->writes.empty());
      continue;
    }
    EXPECT_EQ(routes.filed(), 1u);
    const json::Value v = parsed(rec);
    const json::Value* refusal = v.Find("statusRefusal");
    // A missing statusRefusal is read as an empty code, so cases without an expected code also
    // prove that nothing was refused.
    EXPECT_EQ(refusal ? refusal->Find("code")->Text() : "", c.code) << rec.Body;
    const json::Value* queued = v.Find("statusQueued");
    EXPECT_EQ(queued ? queued->Find("jobId")->Text() : "", c.queuedJob);
    EXPECT_EQ(rec.Header().Get("X-Veltrano-Cache-Pending"), c.queuedJob.empty() ? "" : "1");
    if (c.name == "set") {
      ASSERT_EQ(routes.source->writes.size(), 1u);
      // The write must demand the release and carry its guard, so the order source can check the
      // release when it writes.
      EXPECT_TRUE(routes.source->writes[0].Options.RequireRelease);
      EXPECT_TRUE(routes.source->writes[0].Options.ReleaseGuard);
    }
  }
}

// Once the weighing is filed, its status change must not be lost because the client hangs up. The
// change therefore runs under its own deadline and not under the request's context.
TEST(WeighingCompletion, TheStatusChangeOutlivesTheClient) {
  weightRoutes routes;
  // Parks the order source inside the status change, which gives the test a fixed moment to hang
  // up.
  routes.source->held = true;
  auto [client, hangUp] = WithCancel(Context());
  std::optional<http::ResponseRecorder> rec;
  std::thread request([&, ctx = client] {
    rec = routes.serve("POST", "/api/v1/scan/weight",
                       weight(R"(,"completion":{"status":"manufactured","sendMail":true,"mailTemplateId":" t "})"),
                       "user-1", "application/json", ctx);
  });
  // Waiting first is what makes the order certain: hanging up earlier could end the request before
  // it reached the status change.
  routes.source->awaitEntered();
  hangUp();
  routes.source->release();
  // The answer and the source's records are written by the other thread, so they may be read only
  // after this join.
  request.join();
  EXPECT_FALSE(routes.source->endedBeforeWrite);
  EXPECT_FALSE(routes.source->waits);
  ASSERT_TRUE(routes.source->deadline.has_value());
  // Some time has passed since the deadline was set, so the rest can be at most the full limit.
  EXPECT_LE(*routes.source->deadline - Clock::now(), kCompletionStatusLimit);
  ASSERT_EQ(routes.source->writes.size(), 1u);
  const orders::WriteOptions& o = routes.source->writes[0].Options;
  EXPECT_TRUE(o.SendMail);
  EXPECT_TRUE(o.SendBcc) << "the blind copy follows the mail";
  // The template identifier was sent as " t ", so the surrounding blanks are removed on the way.
  EXPECT_EQ(o.MailTemplateID, "t");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(routes.filed(), 1u);
}

// A capture is bound to its user and its digest. A repeat with both unchanged gets the stored
// result, and a repeat with either changed gets the capture conflict.
TEST(WeighingCaptures, RepeatsReceiptsAndCancellations) {
  weightRoutes routes;
  auto first = routes.weigh(captured());
  ASSERT_EQ(first.Code, 201) << first.Body;
  const json::Value v = parsed(first);
  EXPECT_TRUE(v.Find("committed")->AsBool());
  const std::string digest = v.Find("requestDigest")->Text();
  // The digest a workstation computes from its own body equals the one the server returns, so the
  // workstation can use it later to cancel.
  EXPECT_EQ(digest, digestOf(captured()));

  // The same body again answers the stored record; the tolerance is not read for it.
  const int asked = routes.tolerance->asked;
  auto again = routes.weigh(captured(R"(,"completion":{"status":"manufactured"})"));
  EXPECT_EQ(again.Code, 403) << "the completion is part of the digest";
  // From here on a read of the tolerance would fail the request. The repeat succeeds because it is
  // answered from the receipt before that step.
  routes.tolerance->failure = errors::New("settings down");
  again = routes.weigh(captured());
  ASSERT_EQ(again.Code, 201) << again.Body;
  // Still the first revision: the repeat returned the stored record and did not add another.
  EXPECT_EQ(parsed(again).Find("record")->Find("revision")->Text(), "1");
  EXPECT_EQ(routes.tolerance->asked, asked);
  EXPECT_EQ(routes.filed(), 1u);
  EXPECT_EQ(routes.weigh(captured(R"(,"packageCount":2)")).Code, 403);
  EXPECT_EQ(routes.weigh(captured(), "user-2").Code, 403);

  const std::string receipt = "/api/v1/scan/captures/" + kCaptureID;
  auto got = routes.serve("GET", receipt, "");
  ASSERT_EQ(got.Code, 200) << got.Body;
  EXPECT_EQ(parsed(got).Find("requestDigest")->Text(), digest);
  EXPECT_EQ(routes.serve("GET", receipt, "", "user-2").Code, 403);
  // A well-formed but unknown identifier is simply not found. A malformed one cannot form a key
  // and gets the conflict on the next line.
  EXPECT_EQ(routes.serve("GET", "/api/v1/scan/captures/" + std::string(32, 'f'), "").Code, 404);
  EXPECT_EQ(routes.serve("GET", "/api/v1/scan/captures/ABC", "").Code, 403);

  // Cancelling a filed capture with its digest answers the filing; another digest is refused.
  const std::string cancel = receipt + "/cancel";
  // Cancelling comes too late here, so the answer confirms the filing and does not undo it. No
  // content type is sent.
  auto kept = routes.serve("POST", cancel, R"({"requestDigest":")" + digest + R"("})", "user-1", "");
  ASSERT_EQ(kept.Code, 200) << kept.Body;
  EXPECT_TRUE(parsed(kept).Find("committed")->AsBool());
  EXPECT_EQ(routes.serve("POST", cancel, R"({"requestDigest":")" + std::string(64, 'a') + R"("})").Code, 403);
  // The cancellation body passes the same strict decoder: names that differ only in case count as
  // duplicates. The next line exceeds its limit of 1024 bytes with a digest of 1100 characters.
  EXPECT_EQ(routes.serve("POST", cancel, R"({"requestDigest":"x","RequestDigest":"y"})").Code, 400);
  EXPECT_EQ(routes.serve("POST", cancel, R"({"requestDigest":")" + std::string(1100, 'a') + R"("})").Code, 400);

  // A capture cancelled before it was filed is never filed.
  const std::string other = "/api/v1/scan/captures/" + std::string(32, 'e');
  // Uses the second order and an identifier of its own, so the capture filed above cannot
  // influence the result.
  const std::string otherBody = weight(R"(,"captureId":")" + std::string(32, 'e') + R"(")", "A-2");
  auto cancelled =
      routes.serve("POST", other + "/cancel", R"({"requestDigest":")" + digestOf(otherBody) + R"("})", "user-1", "");
  ASSERT_EQ(cancelled.Code, 200) << cancelled.Body;
  // Compares the whole text, which fixes the member order and the closing newline as well as the
  // values.
  EXPECT_EQ(cancelled.Body, R"({"captureId":")" + std::string(32, 'e') + R"(","requestDigest":")" +
                                digestOf(otherBody) + R"(","committed":false,"cancelled":true})" + "\n");
  // The cancellation is stored under the key, so the weighing that arrives afterwards finds it and
  // is refused. This settles the case of a delayed request.
  EXPECT_EQ(routes.weigh(otherBody).Code, 403);
  EXPECT_EQ(routes.filed(), 1u);
  EXPECT_TRUE(parsed(routes.serve("GET", other, "")).Find("cancelled")->AsBool());
}

// A repeat skips the filing but runs the completion again, so a status change that failed the
// first time gets another chance.
TEST(WeighingCaptures, AReplayedCompletionRetriesTheStatus) {
  weightRoutes routes;
  const std::string body = captured(R"(,"completion":{"status":"manufactured"})");
  auto first = routes.weigh(body);
  ASSERT_EQ(first.Code, 201) << first.Body;
  // Sets the order as already moved. The repeat then finds the wanted status in place, reports no
  // refusal and sends no second write.
  routes.source->Put(OrderIn("A-1", Status::kManufactured));
  auto again = routes.weigh(body);
  ASSERT_EQ(again.Code, 201) << again.Body;
  const json::Value v = parsed(again);
  EXPECT_TRUE(v.Find("committed")->AsBool());
  EXPECT_EQ(v.Find("statusRefusal"), nullptr) << "the order already has the status";
  EXPECT_EQ(routes.filed(), 1u);
  EXPECT_EQ(routes.source->writes.size(), 1u);

  // A status that cannot be set any more is reported, the stored record answered all the same.
  routes.source->Put(OrderIn("A-1", Status::kComplete));
  again = routes.weigh(body);
  ASSERT_EQ(again.Code, 201) << again.Body;
  EXPECT_EQ(parsed(again).Find("statusRefusal")->Find("code")->Text(), "order.status_transition_invalid");
}

// This repository keeps no receipts. A weighing with a capture identifier is then refused, because
// a repeat of it could not be recognised.
TEST(WeighingCaptures, NoReceiptStore) {
  weightRoutes routes("st-1", std::make_shared<weighing::weighingtest::FakeProtocolRepository>());
  EXPECT_EQ(routes.serve("GET", "/api/v1/scan/captures/" + kCaptureID, "").Code, 503);
  EXPECT_EQ(routes.weigh(captured()).Code, 503);
}

// The capture routes over the real journal with its receipts.
class WeighingCaptureStore : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // If the base set-up skipped or failed, the store may not be usable, so nothing is built on
    // it.
    if (IsSkipped() || HasFatalFailure()) return;
    routes_ = std::make_unique<weightRoutes>("st-1", std::make_shared<repository::weighing::Repository>(store_));
    // The fixture was built for its own pharmacy. The database rows belong to the tenant of the
    // store test, so requests must run as that one.
    routes_->pharmacy = tenant_;
    // The constructor entered the weighing orders under the previous tenant, where requests of
    // this tenant would not find them.
    for (const char* n : {"A-1", "A-2"}) routes_->weighingOrders->Put(tenant_, weighingOrder(n));
  }
  // Built on the heap because it is created only in SetUp and must keep its address for the test
  // mode callback.
  std::unique_ptr<weightRoutes> routes_;
};

TEST_F(WeighingCaptureStore, OneFilingPerCaptureBoundToItsUser) {
  std::optional<http::ResponseRecorder> answers[2];
  {
    // Both threads send the same capture at once and are joined at the end of this block, before
    // the answers are read. One files and the other must be answered from the stored receipt, so
    // both see revision 1 and the journal holds one entry.
    std::jthread a([&] { answers[0] = routes_->weigh(captured()); });
    std::jthread b([&] { answers[1] = routes_->weigh(captured()); });
  }
  for (const auto& rec : answers) {
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->Code, 201) << rec->Body;
    EXPECT_EQ(parsed(*rec).Find("record")->Find("revision")->Text(), "1");
  }
  EXPECT_EQ(routes_->filed(), 1u);

  const std::string receipt = "/api/v1/scan/captures/" + kCaptureID;
  EXPECT_EQ(routes_->serve("GET", receipt, "").Code, 200);
  // The receipt exists, but the key includes the user. Another user gets the conflict for reading,
  // cancelling and repeating alike.
  auto foreign = routes_->serve("GET", receipt, "", "user-2");
  EXPECT_EQ(foreign.Code, 403) << foreign.Body;
  EXPECT_EQ(ErrorCode(foreign), "authz.forbidden");
  EXPECT_EQ(
      routes_
          ->serve("POST", receipt + "/cancel", R"({"requestDigest":")" + digestOf(captured()) + R"("})", "user-2", "")
          .Code,
      403);
  EXPECT_EQ(routes_->weigh(captured(), "user-2").Code, 403);

  const std::string id(32, 'e');
  const std::string body = weight(R"(,"captureId":")" + id + R"(")", "A-2");
  // Cancels before the weighing arrives, now with the cancellation kept by the real store. The
  // later weighing must be refused and the count stay at one.
  auto cancelled = routes_->serve("POST", "/api/v1/scan/captures/" + id + "/cancel",
                                  R"({"requestDigest":")" + digestOf(body) + R"("})", "user-1", "");
  ASSERT_EQ(cancelled.Code, 200) << cancelled.Body;
  EXPECT_EQ(routes_->weigh(body).Code, 403);
  EXPECT_EQ(routes_->filed(), 1u);
}

// The keys of the timing line's attributes.
std::vector<std::string> timingKeys(log::Recorder& rec) {
  // The recorder's lock guards its records against a log line written at the same time.
  std::lock_guard lock(rec.mu);
  std::vector<std::string> keys;
  for (const log::Record& r : rec.records) {
    // Keys of several timing lines would be joined into one list, so the callers use a new
    // recorder for each request they examine.
    if (r.message != "filling: completion timed") continue;
    for (const log::Attr& a : r.attrs) keys.push_back(a.key);
  }
  return keys;
}

TEST_F(WeighingCaptureStore, AnOrderHeldElsewhereIsNeitherFiledNorMoved) {
  // Copied so that the locks can be added while the fake order source and the room configuration
  // remain the same objects.
  auto orders = std::make_shared<OrdersDeps>(*routes_->deps.Orders);
  orders->Locks = std::make_shared<stations::LockRegistry>(stations::NewLockRegistry(
      repository::stations::NewOrderLocks(store_), []() -> Result<std::string> { return std::string("token"); }));
  // Derives the holder's details from the station identifier, so the refusal can be checked for
  // the station that holds the order.
  orders->LockIdentity = [](const Context&, const tenant::ID&, std::string_view id) {
    return LockIdentity{"Theke " + std::string(id), "u-2", "Ben"};
  };
  routes_->deps.Orders = orders;
  const std::string completion = R"(,"completion":{"status":"manufactured"})";

  auto r = http::NewRequest("POST", "/x", "");
  // The station is carried in the context. This request therefore acts as "st-b", while the
  // weighings below come without that station.
  const http::Request other = r.WithContext(station::WithID(Context(), "st-b"));
  const auto previous = log::Default();
  auto recorder = std::make_shared<log::Recorder>();
  // Runs the callback while "st-b" holds A-1, so both weighings inside it meet a held order.
  auto [held, err] = holdOrder(*orders, other, tenant_, orders::ParseOrderNumber("A-1").value(), "filling",
                               [&](const Context&) -> Error {
                                 // The default logger is shared by the whole process. It is
                                 // replaced for one request and put back at once, so the plain
                                 // weighing below adds nothing to the recorder.
                                 log::SetDefault(log::Logger(recorder));
                                 auto refused = routes_->weigh(weight(completion));
                                 log::SetDefault(previous);
                                 EXPECT_EQ(refused.Code, 409) << refused.Body;
                                 EXPECT_EQ(ErrorCode(refused), "station.order_held");
                                 EXPECT_NE(refused.Body.find(R"("stationId":"st-b")"), std::string::npos);
                                 // A weighing without a completion is refused as well: the hold
                                 // protects the journal and not just the status.
                                 auto plain = routes_->weigh(weight());
                                 EXPECT_EQ(plain.Code, 409) << plain.Body;
                                 return Error();
                               });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(held.Held());
  EXPECT_EQ(routes_->filed(), 0u);
  EXPECT_TRUE(routes_->source->writes.empty());
  // The timing line is written for a refused completion too, but ends after the preparation. The
  // keys for lock, status and protocol are missing because those steps did not run.
  EXPECT_EQ(timingKeys(*recorder), (std::vector<std::string>{"requestId", "mail", "prepare", "total"}));

  // Given back: the completion files and moves the order under its own lock.
  recorder = std::make_shared<log::Recorder>();
  log::SetDefault(log::Logger(recorder));
  auto rec = routes_->weigh(weight(completion));
  log::SetDefault(previous);
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  EXPECT_EQ(routes_->filed(), 1u);
  ASSERT_EQ(routes_->source->writes.size(), 1u);
  const std::vector<std::string> keys = timingKeys(*recorder);
  // Guards the range below, which takes the first seven keys. More keys may follow without failing
  // the test.
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
            (std::vector<std::string>{"requestId", "mail", "prepare", "total", "orderLock", "status", "protocol"}));
}

}  // namespace
}  // namespace veltrano::httpapi
