// The protocol routes over the real journal and its list rows in PostgreSQL, the weighing service, the
// approvals queue and the qualified-signature flow; station operators and the password check are fakes.
#include "server/internal/httpapi/weighing_protocols.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/http/mux.h"
#include "base/panic.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"
#include "server/internal/domain/weighing/weighingtest/release.h"
#include "server/internal/httpapi/releasetest_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::httpapi {
namespace {

namespace fixture = store::postgres::fixture;
namespace wt = weighing::weighingtest;
using repository::weighing::testing::InternalRelease;
using repository::weighing::testing::ScaleRecord;

// The attribute keys of one record.
std::vector<std::string> keysOf(const log::Record& r) {
  std::vector<std::string> out;
  for (const auto& a : r.attrs) out.push_back(a.key);
  return out;
}

// Sends the default logger's records to a Levels handler for the life of the object.
struct capturedLog {
  // The sink is shared with the logger built in the constructor, so a test can read and clear its
  // records while logging goes on.
  std::shared_ptr<Levels> sink = std::make_shared<Levels>();
  // Member initialisers run before the constructor body, so this holds the logger in force before
  // the swap, and the destructor can put that one back.
  log::Logger previous = log::Default();
  capturedLog() { log::SetDefault(log::Logger(sink)); }
  ~capturedLog() { log::SetDefault(previous); }
};

// The token's text picks the outcome. "expired" gives a refusal that carries a code, "forged"
// gives a plain error without one, and any other token is Erika Muster. SingleRelease needs both
// kinds of refusal, because the route passes a coded one on and turns a plain one into its own
// 403.
class stationOperators final : public WeighingStationOperators {
 public:
  Result<std::string> StationOperator(const Context&, const tenant::ID&, std::string_view token) override {
    // Counted before the token is looked at, so a refused token counts as asked too. A count of 0
    // then means the route refused the request by itself.
    ++calls;
    if (token == "expired") return Fail(apperr::Unauthenticated("auth.session_expired"));
    if (token == "forged") return Fail(errors::New("staff token: bad signature"));
    return std::string("Erika Muster");
  }
  std::atomic<int> calls = 0;
};

// Accepts the single password "geheim" and takes the approver from the session, not from the
// request. Wrong passwords are counted as well, which lets a test tell "not asked" from "asked and
// refused".
class passwordCheck final : public ReleaseAuthenticator {
 public:
  Result<ReleaseApprover> Confirm(const Context&, const auth::Session& s, std::string_view password) override {
    ++calls;
    if (password != "geheim") return Fail(apperr::Unauthenticated("auth.invalid_credentials"));
    return approverOf(s);
  }
  std::atomic<int> calls = 0;
};

// Passes the chain check on to the repository that file() writes to, so the route verifies the
// records the test has just filed.
class repositoryChain final : public WeighingProtocolChain {
 public:
  explicit repositoryChain(std::shared_ptr<repository::weighing::Repository> repo) : repo_(std::move(repo)) {}
  Result<weighing::ChainState> VerifyProtocolChain(const Context& ctx, const tenant::ID& t) override {
    return repo_->VerifyProtocolChain(ctx, t);
  }

 private:
  std::shared_ptr<repository::weighing::Repository> repo_;
};

// A ticket is the message in square brackets. Verifying rebuilds that text and compares it, so a
// ticket fits only the exact message it was issued for, with no key involved.
class bracketTickets final : public qes::TicketSigner {
 public:
  Result<std::string> SignTicket(std::string_view message) override {
    // Lets a test show that a refused prepare stops before a ticket is issued.
    ++issued;
    return "[" + std::string(message) + "]";
  }
  Result<bool> VerifyTicket(std::string_view message, std::string_view ticket) override {
    return ticket == "[" + std::string(message) + "]";
  }
  std::atomic<int> issued = 0;
};

// The fake signer, with a hook that sees each release's facts before it is signed.
class hookedSigner final : public weighing::ReleaseSigner {
 public:
  Result<weighing::Release> SignProtocol(const weighing::ReleaseFacts& facts) override {
    // The hook runs first and may throw. The inner signer then never sees the facts, and they are
    // missing from its Signed() list.
    if (before) before(facts);
    return inner.SignProtocol(facts);
  }
  std::function<void(const weighing::ReleaseFacts&)> before;
  wt::FakeReleaseSigner inner;
};

// The time base of the journal rows. file() adds minutes to it, at most 40 in these tests, while
// the fake clock stands eight hours later at 16:00, so the rows lie in the clock's past.
const time::Time kStart = time::Date(2026, 3, 2, 8, 0, 0);

// Mounts the protocol routes on a mux over the real repository, with fakes for orders, payloads,
// signer, station operators and password. Tests file rows straight into the journal with file(),
// send requests with serve(), and steer the outcome by changing the fakes, testMode or single
// fields of deps.
class ProtocolRoutes : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the wiring below would go on with a store that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    repo = std::make_shared<repository::weighing::Repository>(store_);
    weighing::Deps d;
    d.Orders = d.ScanOrders = d.Partner = std::make_shared<wt::FakeOrderSource>();
    d.Protocols = repo;
    d.Clock = clock;
    d.Releases = signer;
    d.Payloads = std::make_shared<wt::FakeReleasePayloads>();
    deps->Service = weighing::Service::New(d).value();
    // Reads the flag at the time of each call, so a test can switch rehearsal mode on and off
    // between two requests without building the service again.
    deps->TestMode = [this](const Context&, const tenant::ID&) -> Result<bool> { return testMode.load(); };
    deps->Stations = stations;
    deps->Chain = std::make_shared<repositoryChain>(repo);
    deps->Identify = identify;
    deps->Tickets =
        std::const_pointer_cast<qes::Handshake>(qes::NewHandshake(tickets, {qes::WithClock(clock)}).value());
    deps->Reauth = password;
    deps->Approvals = auth::NewThrottle(auth::Kind::Password).value();
    deps->Queue = std::make_shared<approvals::Queue>();
    // The session belongs to the same tenant that file() writes under; otherwise the routes would
    // look into another pharmacy's journal.
    session = releaseSession("user-1", tenant_.String());
    remount();
  }

  // Each handler is given the shared deps object itself. Clearing a field later, as
  // HistoryAndChain does with Service, therefore reaches the mounted routes without a second call.
  void remount() {
    mux = std::make_unique<http::ServeMux>();
    for (auto pattern : weighingProtocolPatterns()) mux->HandleFunc(pattern, weighingProtocolRoute(pattern, deps));
  }

  // Files a scale record of order at kStart plus minute minutes.
  weighing::Record file(std::string_view order, int minute, std::string customer = "Max Muster",
                        std::optional<weighing::Release> release = std::nullopt) {
    auto r = ScaleRecord(order);
    r.RecordedAt = kStart + std::chrono::minutes(minute);
    // Splits at the first space: "Ärger Anna" becomes "Ärger" and "Anna". Without a space the
    // whole text is the first part and the second stays empty, so "" gives a customer with no name
    // at all.
    const auto space = customer.find(' ');
    r.Customer = {customer.substr(0, space), space == std::string::npos ? "" : customer.substr(space + 1)};
    // The released record goes in with the revision that is latest at this point, so callers file
    // the order once without a release before they file it with one.
    if (release) {
      r.Release = *release;
      r.Revision = repo->Latest(Context(), tenant_, r.Order).value().Revision;
    }
    auto filed = repo->Append(Context(), tenant_, r, true);
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(filed.has_value()) << filed.error().Text();
    // Falls back to an empty record, so a failed append is reported as a test failure and does not
    // end in a bad access here.
    return filed.value_or(weighing::Record());
  }

  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "") {
    return serveReleaseRequest(*mux, method, target, std::move(body), session);
  }

  // These members are built with the fixture object, before SetUp wires them into deps. The tests
  // keep the handles to read counters and set hooks after the routes are mounted.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kStart + std::chrono::hours(8));
  std::shared_ptr<hookedSigner> signer = std::make_shared<hookedSigner>();
  std::shared_ptr<stationOperators> stations = std::make_shared<stationOperators>();
  std::shared_ptr<recordingIdentifier> identify = std::make_shared<recordingIdentifier>();
  std::shared_ptr<passwordCheck> password = std::make_shared<passwordCheck>();
  std::shared_ptr<bracketTickets> tickets = std::make_shared<bracketTickets>();
  std::shared_ptr<repository::weighing::Repository> repo;
  std::shared_ptr<WeighingDeps> deps = std::make_shared<WeighingDeps>();
  std::atomic<bool> testMode = false;
  auth::Session session;
  std::unique_ptr<http::ServeMux> mux;
};

// Collects the order numbers in the sequence they appear in the answer, joined by blanks, so one
// string comparison checks both the rows and their order.
std::string orders(const std::string& body) {
  std::string out;
  for (auto pos = body.find(R"("orderNumber":")"); pos != std::string::npos;
       pos = body.find(R"("orderNumber":")", pos + 1)) {
    // The searched text, from its opening quote to the quote that starts the value, is 15
    // characters long: 11 for the name, three quotes and a colon. The value ends at the next
    // quote, so an order number with an escaped quote would be cut short.
    const auto from = pos + 15;
    if (!out.empty()) out += ' ';
    out += body.substr(from, body.find('"', from) - from);
  }
  return out;
}

// The search resumes one character after each hit, so overlapping hits would count separately. The
// member names searched for here cannot overlap themselves.
int countOf(const std::string& body, std::string_view needle) {
  int n = 0;
  for (auto pos = body.find(needle); pos != std::string::npos; pos = body.find(needle, pos + 1)) ++n;
  return n;
}

// 25 revisions: P-01 to P-23 once each a minute apart, then P-01 again released and P-02 again unreleased.
TEST_F(ProtocolRoutes, ListParameters) {
  // The padding gives P-01 to P-09 a common "P-0" start, which the query case relies on: nine
  // orders plus the second revisions of P-01 and P-02 make its 11 rows.
  for (int i = 1; i <= 23; ++i) file(Sprintf("P-%s%d", i < 10 ? "0" : "", i), i);
  file("P-01", 30, "Max Muster", InternalRelease("Dr. Weber", kStart + std::chrono::minutes(31)));
  file("P-02", 40);
  struct Case {
    std::string query;
    int status;
    std::string parameter;  // the refused parameter
    int rows = 0;
    std::string tail;  // the answer from "count" on
  };
  // Only an order's latest revision is pending or released. P-02 to P-23 make 22 pending and P-01
  // makes 1 released; the two superseded first revisions appear in "all" alone, so 22 + 1 + 2 =
  // 25.
  const std::string all = R"("summary":{"all":25,"pending":22,"released":1})";
  // The limit cuts before summary and paging: limit=20 leaves two pages of ten, so page 3 is empty
  // yet still 200. The release filter changes "count" but not the summary. Of a repeated limit the
  // first value counts, of a repeated page the last. The refusals with several faults drop the
  // leading one row by row, which pins the order of the checks. group=Order is not refused; it
  // just does not group.
  const std::vector<Case> cases = {
      {"", 200, "", 25, R"("count":25,)" + all + "}"},
      {"limit=0", 400, "limit", 0, ""},
      {"limit=501", 400, "limit", 0, ""},
      {"limit=abc", 400, "limit", 0, ""},
      {"limit=", 400, "limit", 0, ""},
      {"limit=%205%20", 200, "", 5, R"("count":5,"summary":{"all":5,"pending":4,"released":1}})"},
      {"limit=5&limit=7", 200, "", 5, R"("count":5,"summary":{"all":5,"pending":4,"released":1}})"},
      {"limit=all", 200, "", 25, R"("count":25,)" + all + "}"},
      {"sort=Customer", 400, "sort", 0, ""},
      {"order=desc", 400, "order", 0, ""},
      {"sort=customer&order=down", 400, "order", 0, ""},
      {"release=open", 400, "release", 0, ""},
      {"size=101", 400, "size", 0, ""},
      {"page=0", 400, "page", 0, ""},
      {"page=", 400, "page", 0, ""},
      {"limit=0&order=desc&release=open&page=0", 400, "limit", 0, ""},
      {"order=desc&release=open&page=0", 400, "order", 0, ""},
      {"release=open&page=0", 400, "release", 0, ""},
      {"size=10", 200, "", 10, R"("count":25,)" + all + R"(,"page":1,"size":10})"},
      {"page=3&size=10", 200, "", 5, R"("count":25,)" + all + R"(,"page":3,"size":10})"},
      {"page=1&page=3", 200, "", 5, R"("count":25,)" + all + R"(,"page":3,"size":10})"},
      {"page=4", 200, "", 0, R"("count":25,)" + all + R"(,"page":4,"size":10})"},
      {"limit=20&page=3", 200, "", 0,
       R"("count":20,"summary":{"all":20,"pending":19,"released":1},"page":3,"size":10})"},
      {"release=pending", 200, "", 22, R"("count":22,)" + all + "}"},
      {"release=released", 200, "", 1, R"("count":1,)" + all + "}"},
      {"release=%20all%20", 200, "", 25, R"("count":25,)" + all + "}"},
      {"query=%20P-0", 200, "", 11, R"("count":11,"summary":{"all":11,"pending":8,"released":1}})"},
      {"group=order", 200, "", 23, R"("count":23,"summary":{"all":23,"pending":22,"released":1}})"},
      {"group=Order", 200, "", 25, R"("count":25,)" + all + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rec = serve("GET", "/api/v1/protocols?" + c.query);
    ASSERT_EQ(rec.Code, c.status) << rec.Body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorCode(rec), "request.invalid_parameter");
      EXPECT_EQ(ErrorParams(rec.Body), R"({"parameter":")" + c.parameter + R"("})");
      continue;
    }
    EXPECT_EQ(countOf(rec.Body, R"("orderNumber":)"), c.rows);
    // The first 7 characters of the tail are "count" with its quotes. They are swapped for the
    // same text behind a comma, which requires a member before it. substr throws on a shorter
    // text, so a case with status 200 must have a tail.
    EXPECT_TRUE(rec.Body.ends_with(",\"count\"" + c.tail.substr(7) + "\n")) << rec.Body;
  }
  // Newest first; the released revision shows its release, the unreleased older one is neither.
  auto rec = serve("GET", "/api/v1/protocols?limit=3");
  // Recorded at minutes 40, 30 and 23. The sequence follows the time of recording, not the order
  // number.
  EXPECT_EQ(orders(rec.Body), "P-02 P-01 P-23");
  EXPECT_NE(rec.Body.find(R"("released":true,"release":{"type":"internal-release","signedBy":"Dr. Weber")"),
            std::string::npos)
      << rec.Body;
  // A grouped row opens with its number of revisions. P-02 was filed twice, so its one row shows
  // the count 2 and stands for revision 2.
  rec = serve("GET", "/api/v1/protocols?group=order&limit=2");
  EXPECT_NE(rec.Body.find(R"({"revisionCount":2,"orderNumber":"P-02","revision":2,"isLatest":true)"), std::string::npos)
      << rec.Body;
}

// Ungrouped, the service keeps the newest rows and they are sorted; grouped, every order is sorted and
// then cut. Rows a column cannot compare stay last in both directions.
TEST_F(ProtocolRoutes, LimitAndSortingOrder) {
  file("L-1", 1, "Ärger Anna");
  file("L-2", 2, "Zander Zoe");
  file("L-3", 3, "Bauer Ben");
  file("L-4", 4, "Adler Alf");
  // An order without a customer name is the row the customer column cannot compare.
  file("L-5", 5, "");
  // With limit=2 ungrouped, the newest rows L-5 and L-4 are kept first and then sorted, so L-4
  // leads and the nameless L-5 follows. Grouped, all five are sorted first and the cut leaves
  // Adler and Ärger. Ärger has to sort between Adler and Bauer; a comparison by bytes would put it
  // behind Zander.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sort=customer&limit=2", "L-4 L-5"},
      {"sort=customer&limit=2&group=order", "L-4 L-1"},
      {"sort=customer&order=desc&limit=3&group=order", "L-2 L-3 L-1"},
      {"sort=customer&order=desc", "L-2 L-3 L-1 L-4 L-5"},
      {"sort=orderNumber&order=desc&limit=all", "L-5 L-4 L-3 L-2 L-1"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    auto rec = serve("GET", "/api/v1/protocols?" + query);
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(orders(rec.Body), want);
  }
}

TEST_F(ProtocolRoutes, HistoryAndChain) {
  file("H-1", 1);
  file("H-1", 2, "Max Muster", InternalRelease("Dr. Weber", kStart + std::chrono::minutes(3)));
  // The blank in front of the number is trimmed before the lookup, and the answer carries the
  // trimmed number. Revisions are listed oldest first.
  auto rec = serve("GET", "/api/v1/protocols/%20H-1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_TRUE(rec.Body.starts_with(R"({"orderNumber":"H-1","revisions":[{"orderNumber":"H-1","revision":1,)"))
      << rec.Body;
  EXPECT_TRUE(rec.Body.ends_with("],\"count\":2}\n")) << rec.Body;

  rec = serve("GET", "/api/v1/protocols/H-9");
  EXPECT_EQ(rec.Code, 404);
  EXPECT_EQ(ErrorCode(rec), "weighing.protocol_not_found");
  EXPECT_EQ(ErrorParams(rec.Body), R"({"orderNumber":"H-9"})");

  rec = serve("GET", "/api/v1/protocol-chain");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // The expected head is read from the repository because it depends on the records just filed. An
  // intact chain still writes "brokenAt", as null.
  auto state = repo->VerifyProtocolChain(Context(), tenant_).value();
  ASSERT_EQ(state.Head.size(), 64u);
  EXPECT_EQ(rec.Body, R"({"valid":true,"count":2,"brokenAt":null,"head":")" + state.Head + "\"}\n");

  // The chain check needs no weighing service, only its verifier.
  deps->Service = nullptr;
  EXPECT_EQ(serve("GET", "/api/v1/protocol-chain").Code, 200);
  deps->Chain = nullptr;
  EXPECT_EQ(serve("GET", "/api/v1/protocol-chain").Code, 503);
  EXPECT_EQ(serve("GET", "/api/v1/protocols").Code, 503);
}

TEST_F(ProtocolRoutes, SingleRelease) {
  file("S-1", 1);
  file("S-2", 2);
  file("S-2", 3, "Max Muster", InternalRelease("Dr. Weber", kStart + std::chrono::minutes(3)));
  struct Case {
    std::string name, order, body;
    int status;
    std::string code;
    int asked;  // station operator calls
  };
  // A missing or blank token and an undeclared member are refused before the station is asked. The
  // state of the order is judged only after the token has named an operator, so S-9 and S-2 each
  // cost one call.
  const std::vector<Case> cases = {
      {"signedBy alone", "S-1", R"({"signedBy":"Dr. Weber"})", 403, "authz.station_token_invalid", 0},
      {"blank token", "S-1", R"({"stationToken":"  "})", 403, "authz.station_token_invalid", 0},
      {"a coded refusal passes", "S-1", R"({"stationToken":"expired"})", 401, "auth.session_expired", 1},
      {"any other refusal", "S-1", R"({"stationToken":"forged"})", 403, "authz.station_token_invalid", 1},
      {"not recorded", "S-9", R"({"stationToken":"good"})", 409, "weighing.not_recorded", 1},
      {"already released", "S-2", R"({"stationToken":"good"})", 409, "weighing.already_released", 1},
      {"undeclared member", "S-1", R"({"stationToken":"good","x":1})", 400, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since the fake is shared by the whole table.
    stations->calls = 0;
    auto rec = serve("POST", "/api/v1/protocols/" + c.order + "/release", c.body);
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    // An empty code means the case checks the status alone.
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(rec), c.code);
    }
    EXPECT_EQ(stations->calls, c.asked);
  }
  // None of the refused requests may have filed a revision, so the order still has just its first.
  EXPECT_EQ(repo->History(Context(), tenant_, weighing::ParseOrderNumber("S-1").value())->size(), 1u);

  testMode = true;
  auto rec = serve("POST", "/api/v1/protocols/S-1/release", R"({"stationToken":"good"})");
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "weighing.rehearsal");
  testMode = false;

  // The name in the body differs from the operator on purpose: the release must carry Erika
  // Muster, whom the token stands for. It is filed as revision 2, on top of the record it
  // releases.
  rec = serve("POST", "/api/v1/protocols/S-1/release", R"({"signedBy":"Someone Else","stationToken":"good"})");
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("revision":2,)"), std::string::npos);
  EXPECT_NE(rec.Body.find(R"("type":"internal-release",)"), std::string::npos);
  EXPECT_NE(rec.Body.find(R"("signedBy":"Erika Muster")"), std::string::npos) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("recorded":true,"simulated":false)"), std::string::npos);
}

// Builds the request body. The numbers are marshalled, so blanks and special characters arrive
// intact. The proof is pasted in as raw JSON members and replaces the password as a whole, so a
// case that passes only a method sends no password.
std::string collective(std::vector<std::string> numbers, std::string proof = R"("password":"geheim")") {
  std::string list;
  for (const auto& n : numbers) list += (list.empty() ? "" : ",") + json::Marshal(n).value();
  return R"({"orderNumbers":[)" + list + "]," + proof + "}";
}

TEST_F(ProtocolRoutes, CollectiveReleaseFieldsAndOrder) {
  file("C-1", 1);
  std::vector<std::string> many;
  // C-0 to C-20, one more than the 20 a run may hold.
  for (int i = 0; i < 21; ++i) many.push_back(Sprintf("C-%d", i));
  struct Case {
    std::string name, body, fields;
  };
  // Numbers are trimmed before they are compared, so "C-1" and " C-1 " are duplicates. The qes
  // case sends no password either, yet only the method is reported. With several problems the
  // password comes before the order numbers.
  const std::vector<Case> cases = {
      {"21 numbers", collective(many),
       R"([{"field":"orderNumbers","code":"validation.out_of_range","params":{"max":20,"min":1}}])"},
      {"none", collective({}),
       R"([{"field":"orderNumbers","code":"validation.out_of_range","params":{"max":20,"min":1}}])"},
      {"duplicate with blanks", collective({"C-1", " C-1 "}),
       R"([{"field":"orderNumbers","code":"validation.not_unique"}])"},
      {"129 characters", collective({"C-1", std::string(129, 'x')}),
       R"([{"field":"orderNumbers","code":"validation.too_long","params":{"limit":128}}])"},
      {"blank entry", collective({"C-1", " "}), R"([{"field":"orderNumbers","code":"validation.malformed"}])"},
      {"qes is not a method here", collective({"C-1"}, R"("method":"qes")"),
       R"([{"field":"method","code":"validation.malformed"}])"},
      {"every problem at once", collective({"C-1", "C-1"}, R"("password":"")"),
       R"([{"field":"password","code":"validation.required"},{"field":"orderNumbers","code":"validation.not_unique"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve("POST", "/api/v1/protocols/releases", c.body);
    EXPECT_EQ(rec.Code, 422) << rec.Body;
    // The expected list includes its closing bracket, so one additional field problem would fail
    // the case.
    EXPECT_NE(rec.Body.find(R"("fields":)" + c.fields), std::string::npos) << rec.Body;
  }
  // Field problems are answered without spending a password check.
  EXPECT_EQ(password->calls, 0);

  // A rehearsal answers before the password is checked.
  testMode = true;
  auto rec = serve("POST", "/api/v1/protocols/releases", collective({"C-1"}, R"("password":"falsch")"));
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "weighing.rehearsal");
  EXPECT_EQ(password->calls, 0);
  testMode = false;
  rec = serve("POST", "/api/v1/protocols/releases", collective({"C-1"}, R"("password":"falsch")"));
  EXPECT_EQ(rec.Code, 401);
  EXPECT_EQ(password->calls, 1);
  // A wrong password ends the run before the first entry, so nothing has reached the signer in
  // this test.
  EXPECT_EQ(signer->inner.Signed().size(), 0u);

  // Missing collaborators answer before the body is read.
  deps->Queue = nullptr;
  rec = serve("POST", "/api/v1/protocols/releases", "not json");
  EXPECT_EQ(rec.Code, 503);
}

TEST_F(ProtocolRoutes, CollectiveReleaseOutcomes) {
  file("C-1", 1);
  file("C-2", 2);
  // Catches everything sent to the default logger until the test ends, so the checks below pick
  // their records by message.
  capturedLog logged;
  // C-9 has no record and stands in the middle, which shows that a failed entry does not stop the
  // ones after it. Outcomes keep the submitted sequence and carry the trimmed number.
  auto rec = serve("POST", "/api/v1/protocols/releases", collective({"C-1", " C-9 ", "C-2"}));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, R"({"ok":false,"partial":true,"method":"internal","signedCount":2,"failedCount":1,"outcomes":[)"
                      R"({"orderNumber":"C-1","ok":true},)"
                      R"({"orderNumber":"C-9","ok":false,"error":{"code":"weighing.not_recorded",)"
                      R"("params":{"orderNumber":"C-9"},"number":"VT-6038"}},{"orderNumber":"C-2","ok":true}]})"
                      "\n");
  // The signer's name is that of the approver the password check confirmed, the same for every
  // entry.
  for (const auto& facts : signer->inner.Signed()) EXPECT_EQ(facts.SignedBy, "Dr. Anna Beispiel");
  std::size_t line = 0;
  for (; line < logged.sink->records.size(); ++line)
    if (logged.sink->records[line].message == "collective release: entry failed") break;
  // The loop above stops at the first matching record. If there was none, line equals the size,
  // and this assertion ends the test before the index is used.
  ASSERT_LT(line, logged.sink->records.size());
  EXPECT_EQ(logged.sink->records[line].level, log::Level::Warn);
  EXPECT_EQ(keysOf(logged.sink->records[line]), (std::vector<std::string>{"requestId", "identifier", "code", "error"}));

  // Every entry failing is still 200, not partial; an entry that unwinds fails alone as approval.failed.
  signer->before = [](const weighing::ReleaseFacts& facts) {
    // Only C-3 unwinds. C-1 fails in the same run for an ordinary reason, since the first run has
    // already released it.
    if (facts.Order == "C-3") throw Panic("signer exploded");
  };
  file("C-3", 3);
  // Drops the warning of the first run, so the levels collected below belong to the second run
  // alone.
  logged.sink->records.clear();
  rec = serve("POST", "/api/v1/protocols/releases", collective({"C-1", "C-3"}));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_TRUE(rec.Body.starts_with(R"({"ok":false,"partial":false,"method":"internal","signedCount":0,)"
                                   R"("failedCount":2,"outcomes":[{"orderNumber":"C-1","ok":false,)"
                                   R"("error":{"code":"weighing.already_released")"))
      << rec.Body;
  EXPECT_NE(rec.Body.find(R"({"orderNumber":"C-3","ok":false,"error":{"code":"approval.failed"}})"), std::string::npos)
      << rec.Body;
  std::vector<log::Level> levels;
  std::vector<std::string> last_keys;
  for (std::size_t i = 0; i < logged.sink->records.size(); ++i) {
    if (logged.sink->records[i].message != "collective release: entry failed") continue;
    levels.push_back(logged.sink->records[i].level);
    // Overwritten by each match, so it ends up with the keys of C-3, the last entry. An entry that
    // unwound is logged with a stack in addition to the usual keys.
    last_keys = keysOf(logged.sink->records[i]);
  }
  EXPECT_EQ(levels, (std::vector<log::Level>{log::Level::Warn, log::Level::Error}));
  EXPECT_EQ(last_keys, (std::vector<std::string>{"requestId", "identifier", "code", "error", "stack"}));
  // The failed signing left no trace in the journal: C-3 still has only the revision filed above.
  EXPECT_EQ(repo->History(Context(), tenant_, weighing::ParseOrderNumber("C-3").value())->size(), 1u);
}

// The second run of the pharmacy starts its entries only after the first has finished all of its own.
TEST_F(ProtocolRoutes, CollectiveRunsOfOnePharmacyDoNotInterleave) {
  for (int i = 1; i <= 3; ++i) {
    file(Sprintf("A-%d", i), i);
    file(Sprintf("B-%d", i), 10 + i);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> signed_orders;
  bool second_started = false;
  signer->before = [&](const weighing::ReleaseFacts& facts) {
    std::unique_lock lock(mu);
    // Read before the push, so it is true for just the first release of the whole test.
    const bool first_entry = signed_orders.empty();
    signed_orders.push_back(facts.Order);
    cv.notify_all();
    // Give the second run every chance to cut in while the first is inside its first entry.
    if (first_entry) cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return signed_orders.size() > 1; });
  };
  auto first = std::async(std::launch::async, [&] {
    return serve("POST", "/api/v1/protocols/releases", collective({"A-1", "A-2", "A-3"}));
  });
  {
    std::unique_lock lock(mu);
    // The second run is started only once the first is inside its first entry. This fixes which
    // run is first and makes the expected sequence certain.
    cv.wait(lock, [&] { return !signed_orders.empty(); });
    second_started = true;
  }
  auto second = std::async(std::launch::async, [&] {
    return serve("POST", "/api/v1/protocols/releases", collective({"B-1", "B-2", "B-3"}));
  });
  // Both futures are collected before signed_orders is compared, so no thread is still writing
  // when it is read without the lock.
  EXPECT_EQ(first.get().Code, 200);
  EXPECT_EQ(second.get().Code, 200);
  EXPECT_TRUE(second_started);
  EXPECT_EQ(signed_orders, (std::vector<std::string>{"A-1", "A-2", "A-3", "B-1", "B-2", "B-3"}));
}

TEST_F(ProtocolRoutes, QualifiedSignature) {
  file("Q-1", 1);
  file("Q-2", 2);
  file("Q-2", 3, "Max Muster", InternalRelease("Dr. Weber", kStart + std::chrono::minutes(3)));
  auto rec = serve("POST", "/api/v1/protocols/Q-2/qes/prepare");
  EXPECT_EQ(rec.Code, 409);
  EXPECT_EQ(ErrorCode(rec), "weighing.already_released");
  // A released order is refused before the handshake issues a ticket.
  EXPECT_EQ(tickets->issued, 0);

  rec = serve("POST", "/api/v1/protocols/Q-1/qes/prepare");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  preparedView p;
  // Unmarshal returns an error value, so false means the body was read.
  ASSERT_FALSE(json::Unmarshal(rec.Body, p));
  EXPECT_EQ(p.subject, "protokoll:Q-1");
  // The moment is the weighing service's clock.
  EXPECT_EQ(p.signedAt, qes::FormatMoment(clock->Now()));
  // Quotes and escapes the text as a JSON string, so a payload that contains quotes itself can be
  // embedded in the next body.
  const auto quoted = [](const std::string& s) { return json::Marshal(s).value(); };
  // Moment, payload and ticket go back exactly as prepare returned them, since a ticket is valid
  // only for the message it was issued for.
  const std::string finish = R"({"signedAt":)" + quoted(p.signedAt) + R"(,"payload":)" + quoted(p.payload) +
                             R"(,"ticket":)" + quoted(p.ticket) +
                             R"(,"signature":{"value":"c2ln","algorithm":"ECDSA-SHA256",)"
                             R"("certificate":{"subject":"CN=Dr. Anna Beispiel","serial":"0A"}}})";
  rec = serve("POST", "/api/v1/protocols/Q-1/qes/finish", finish);
  ASSERT_EQ(rec.Code, 201) << rec.Body;
  EXPECT_NE(rec.Body.find(R"("release":{"type":"qes-hba","algorithm":"ECDSA-SHA256","value":"c2ln",)"
                          R"("signedBy":"Dr. Anna Beispiel","signedAt":")"),
            std::string::npos)
      << rec.Body;
  EXPECT_NE(rec.Body.find(R"("container":"raw-pkcs11","certificate":{"subject":"CN=Dr. Anna Beispiel","serial":"0A"})"),
            std::string::npos)
      << rec.Body;
  // The same submission again finds the order released.
  rec = serve("POST", "/api/v1/protocols/Q-1/qes/finish", finish);
  EXPECT_EQ(ErrorCode(rec), "weighing.already_released");

  deps->Tickets = nullptr;
  EXPECT_EQ(serve("POST", "/api/v1/protocols/Q-1/qes/prepare").Code, 503);
}

// ---- The collective helpers on their own ----

TEST(CollectiveEntryFailure, LevelsAndProblem) {
  struct Case {
    std::string name;
    bool ok;
    Error cause;
    std::string problem;  // "" for none
    std::optional<log::Level> level;
  };
  // A cancellation is recognised through its wrapping and logged only as Info, although the client
  // still gets the general internal error. A coded conflict keeps its own code and is a warning.
  // An uncoded fault is logged as an error and its text stays out of the problem. A failure
  // without a cause is handled like a server fault.
  const std::vector<Case> cases = {
      {"succeeded", true, Error(), "", std::nullopt},
      {"cancelled", false, errors::Errorf("release: %w", kCanceled), R"({"code":"internal.error","number":"VT-9005"})",
       log::Level::Info},
      {"conflict", false, apperr::New("weighing.already_released"),
       R"({"code":"weighing.already_released","number":"VT-6036"})", log::Level::Warn},
      {"server fault", false, errors::New("store: broken"), R"({"code":"internal.error","number":"VT-9005"})",
       log::Level::Error},
      {"no cause", false, Error(), R"({"code":"internal.error","number":"VT-9005"})", log::Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capturedLog logged;
    http::ResponseRecorder w;
    auto problem = collectiveEntryFailure(w, http::NewRequest("POST", "/x"), weighingFault, "A-1", c.ok, c.cause);
    EXPECT_EQ(problem.text, c.problem);
    // A successful entry has neither a problem nor a log record; the other cases log exactly one.
    ASSERT_EQ(logged.sink->records.size(), c.level ? 1u : 0u);
    if (!c.level) continue;
    EXPECT_EQ(logged.sink->records[0].level, *c.level);
    if (c.name == "no cause") {
      // The cause is the last attribute when there is no stack. For a missing cause the helper
      // puts in an error of its own, so the log line still says what happened.
      const auto& err = logged.sink->records[0].attrs.back().value.AsError();
      EXPECT_EQ(err.Text(), "approvals: the entry failed without a cause");
    }
  }
}

}  // namespace
}  // namespace veltrano::httpapi
