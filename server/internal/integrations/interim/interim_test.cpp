/*
 * Checks the transport against an in-process session: construction, the choice between the two
 * write routes, the judging of errors and write answers, rehearsal, and order lookup by number.
 * The tests call the transport's public inner methods directly and then look at the results, the
 * recorded calls and the route flag. Where one fixture serves several steps, the steps depend on
 * their order, because recorded calls and the flag carry over while answers are replaced.
 */
#include "server/internal/integrations/interim/interim.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::interim {
namespace {

using testing::FakeSession;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");
const time::Time kNow = time::Date(2026, 3, 31, 8, 0, 0);

// These must match the paths in writeOrder letter for letter, placeholder included, because the
// fake looks routes up as plain strings and fills nothing in.
constexpr std::string_view kAccount = "/api/account/dashboard/order";
constexpr std::string_view kView = "/api/v1/views/orders/update/{pharmacyId}";

// The session is shared with the transport, so a test can change answers after construction.
// NewInterim's result is dereferenced unchecked, which holds because owner, session and clock are
// given here.
struct Fixture {
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<Interim> transport;
  explicit Fixture(bool dryRun = false, Rehearsing rehearsing = nullptr) {
    transport = *NewInterim(
        kPharmacy, session, [] { return kNow; }, dryRun, std::move(rehearsing));
  }
  // The body is arbitrary: the fake's fixed answers ignore it, and the tests that use this look at
  // routing.
  Result<json::RawMessage> write() const { return transport->writeOrder(Context(), json::RawMessage(R"({"a":1})")); }
};

TEST(InterimConstruction, ChecksOwnerSessionAndClockInOrder) {
  auto session = std::make_shared<FakeSession>();
  const shop::Clock clock = [] { return kNow; };
  // The later arguments are left null as well, so the error that comes back shows which check ran
  // first.
  EXPECT_TRUE(errors::Is(NewInterim(tenant::ID(), nullptr, nullptr, false).error(), kErrNeedOwner));
  EXPECT_TRUE(errors::Is(NewInterim(kPharmacy, nullptr, nullptr, false).error(), kErrNeedSession));
  EXPECT_TRUE(errors::Is(NewInterim(kPharmacy, session, nullptr, false).error(), kErrNeedClock));
  auto ok = NewInterim(kPharmacy, session, clock, true);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE((*ok)->DryRun());
}

TEST(InterimRoutes, FallBackOnlyOnAMissingRouteAndTurnOnlyWhenTheOtherSucceeds) {
  Fixture f;
  f.session->OnText(std::string(kAccount), R"({"ok":true})");
  ASSERT_TRUE(f.write());
  EXPECT_EQ(f.session->Routes(), (std::vector<std::string>{std::string(kAccount)}));

  // The account route is gone, the view route works: the view route goes first from now on.
  f.session->answers.clear();
  f.session->OnText(std::string(kView), R"({"ok":true})");
  ASSERT_TRUE(f.write());
  ASSERT_TRUE(f.write());
  // Three writes make four calls: the first is answered by the account route, the second tries
  // account and then view, and the third goes straight to view.
  EXPECT_EQ(f.session->Routes(), (std::vector<std::string>{std::string(kAccount), std::string(kAccount),
                                                           std::string(kView), std::string(kView)}));
  EXPECT_TRUE(f.transport->routes.november.load());

  // And back again after the opposite fall-back.
  f.session->answers.clear();
  f.session->OnText(std::string(kAccount), R"({"ok":true})");
  // The flag now puts the view route first; it is missing, the account route succeeds, and so the
  // flag turns back.
  ASSERT_TRUE(f.write());
  EXPECT_FALSE(f.transport->routes.november.load());
}

TEST(InterimRoutes, OtherErrorsAndFailedSecondAttemptsLeaveTheFlag) {
  {
    Fixture f;
    f.session->OnError(std::string(kAccount), apperr::New("partner.rate_limited"));
    f.session->OnText(std::string(kView), R"({"ok":true})");
    auto got = f.write();
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), "partner.rate_limited"));
    // One call proves that the view route was not tried, although it would have answered.
    EXPECT_EQ(f.session->Calls().size(), 1u);
    EXPECT_FALSE(f.transport->routes.november.load());
  }
  {
    // The account route has no answer and so counts as missing. The view route is tried next, its
    // error is the one returned, and the flag stays because no attempt succeeded.
    Fixture f;
    f.session->OnError(std::string(kView), apperr::New("partner.unreachable"));
    auto got = f.write();
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), "partner.unreachable"));
    EXPECT_EQ(f.session->Calls().size(), 2u);
    EXPECT_FALSE(f.transport->routes.november.load());
  }
}

TEST(InterimJudges, MissingRoutesAndUnknownOrders) {
  const Error resource = apperr::New("resource.not_found");
  const Error document = apperr::New("document.not_found");
  // The %w keeps the application error in the chain, so the judge must find it beneath the plain
  // outer error.
  const Error wrapped = errors::Errorf("session: %w", resource);
  EXPECT_TRUE(routeNotFound(resource));
  EXPECT_TRUE(routeNotFound(wrapped));
  EXPECT_FALSE(routeNotFound(document));
  // The first application error decides.
  EXPECT_FALSE(routeNotFound(apperr::New("partner.forbidden").Wrap(resource)));
  EXPECT_TRUE(documentRouteMissing(document));
  EXPECT_TRUE(documentRouteMissing(resource));
  EXPECT_TRUE(documentRouteMissing(errors::Errorf("%w: 9 carries no invoice", kErrNoSuchDocument)));
  EXPECT_FALSE(documentRouteMissing(apperr::New("partner.rate_limited")));

  const Error unknown = unknownOrderOnWrite(resource);
  EXPECT_TRUE(apperr::HasCode(unknown, "order.not_found"));
  // The single wrapped cause has to match both sentinels: the write was not applied, and the order
  // is not known.
  EXPECT_TRUE(errors::Is(unknown, shop::kErrStatusWriteNotApplied));
  EXPECT_TRUE(errors::Is(unknown, shop::kErrOrderNotKnown));
  const Error other = apperr::New("partner.forbidden");
  EXPECT_TRUE(errors::Is(unknownOrderOnWrite(other), other));
  EXPECT_FALSE(apperr::HasCode(unknownOrderOnWrite(other), "order.not_found"));
}

// Uses EXPECT, not ASSERT, because the function returns a value; on a decoding failure the case is
// reported with its text and the test goes on.
template <class A>
A answerOf(const std::string& text) {
  A a;
  EXPECT_FALSE(json::Unmarshal(text, a)) << text;
  return a;
}

TEST(InterimJudges, StatusAnswers) {
  struct Case {
    std::string answer;
    std::string status;
    bool confirmed;
  };
  // The id is a JSON number here and is compared as the text "17"; a later case sends it as a
  // string and must give the same result.
  const std::string row17 = R"({"message":{"data":{"id":17,"reservation":"confirmed"}}})";
  // The first case confirms although its row names order 99 and status "new", because "ok"
  // outranks the row. The cases without flags depend on the echoed row, from "message" first and
  // then from "data".
  const std::vector<Case> cases = {
      {R"({"ok":true,"data":{"id":"99","reservation":"new"}})", "confirmed", true},
      {R"({"ok":false})", "confirmed", false},
      {R"({"error":true})", "confirmed", false},
      {R"({"ok":true,"error":true})", "confirmed", true},
      {row17, "confirmed", true},
      {row17, "inprocess", false},
      {R"({"message":{"data":{"id":"17","reservation":"confirmed"}}})", "confirmed", true},
      {R"({"message":{"data":{"id":"18","reservation":"confirmed"}}})", "confirmed", false},
      {R"({"data":{"reservation":"confirmed"}})", "confirmed", true},
      {R"({"data":{"id":17,"reservation":"confirmed"}})", "confirmed", true},
      {R"({"message":"saved","data":{"id":17,"reservation":"confirmed"}})", "confirmed", true},
      {R"({"message":{"data":null},"data":{"id":17,"reservation":"confirmed"}})", "confirmed", true},
      {R"({})", "confirmed", false},
      {R"({"data":[1]})", "confirmed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerOf<dashboardWriteAnswer>(c.answer).confirms(c.status, "17"), c.confirmed)
        << c.answer << " " << c.status;
  }
}

TEST(InterimJudges, NoteAnswers) {
  struct Case {
    std::string answer;
    bool refused;
  };
  // The first case is the contrast to the status answers: "ok":true does not save a note whose row
  // names another order. A row without an id, or no row at all, refuses nothing.
  const std::vector<Case> cases = {
      {R"({"ok":true,"data":{"id":"18"}})", true},
      {R"({"ok":true})", false},
      {R"({"ok":true,"data":{"id":17}})", false},
      {R"({"ok":false})", true},
      {R"({"error":true})", true},
      {R"({"data":{"reservation":"new"}})", false},
      {R"({"message":{"data":{"id":"18"}}})", true},
      {R"({})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(answerOf<dashboardNoteAnswer>(c.answer).refuses("17"), c.refused) << c.answer;
}

TEST(InterimRehearsal, DryRunWinsAndRehearsingDecidesOtherwise) {
  int asked = 0;
  const Rehearsing yes = [&asked](const Context&, const tenant::ID&) -> Result<bool> {
    ++asked;
    return true;
  };
  EXPECT_TRUE(*Fixture(true, yes).transport->rehearses(Context(), kPharmacy));
  // Still zero although the callback was supplied: the dry run answered first.
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(*Fixture(false).transport->rehearses(Context(), kPharmacy));
  EXPECT_TRUE(*Fixture(false, yes).transport->rehearses(Context(), kPharmacy));
  EXPECT_EQ(asked, 1);
  const Rehearsing broken = [](const Context&, const tenant::ID&) -> Result<bool> {
    return Fail(apperr::New("internal.error"));
  };
  // Not dereferenced, unlike the checks above: this expects a failed result, not a successful one
  // holding false.
  EXPECT_FALSE(Fixture(false, broken).transport->rehearses(Context(), kPharmacy));
}

// The extra text is spliced in before "data", so it must be empty or end in a comma. Passing ""
// leaves out the "error" member.
std::string targetedAnswer(const std::string& rows, const std::string& extra = R"("error":false,)",
                           const std::string& pagination = R"({"pageCount":1,"total":1})") {
  return "{" + extra + R"("data":{"data":[)" + rows + R"(],"meta":{"pagination":)" + pagination + "}}}";
}

TEST(InterimTargeted, AsksTheOrderViewByNumberAndKeepsTheRowOnlyWhenExactlyOne) {
  Fixture f;
  // "extra" is there to show that the raw row keeps members beyond those the test reads from the
  // typed order.
  const std::string row = R"({"orderNumber":"A-1","id":17,"reservationStatus":"new","extra":{"k":1}})";
  f.session->OnText("orders/orders", targetedAnswer(row));
  auto number = *orders::ParseOrderNumber("A-1");
  auto got = f.transport->lookupTargeted(Context(), kPharmacy, number);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->order.Number, "A-1");
  EXPECT_EQ(got->order.ID, "17");
  ASSERT_TRUE(got->row.has_value());
  EXPECT_TRUE(got->row->contains("extra"));
  ASSERT_EQ(f.session->Calls().size(), 1u);
  // Compares the exact text, so member order counts too. The page size 15 comes from
  // shop::kMaxTargetedRows, and a change there has to be repeated here.
  EXPECT_EQ(
      f.session->Calls()[0].body,
      R"({"pagination":{"page":1,"pageSize":15},"filters":{"items":[{"field":"orderNr","operator":"=","value":"A-1"}]}})");

  struct Case {
    std::string name, answer;
  };
  // These answers still lead to order A-1 but fail the proof that it is the sole match: two rows
  // with total 2, one row with total 2, no total, or no "error" member. The order must be returned
  // without its raw row.
  const std::vector<Case> notProven = {
      {"two rows", targetedAnswer(row + "," + row, R"("error":false,)", R"({"pageCount":1,"total":2})")},
      {"total 2", targetedAnswer(row, R"("error":false,)", R"({"pageCount":1,"total":2})")},
      {"no total", targetedAnswer(row, R"("error":false,)", R"({"pageCount":1})")},
      {"no error member", targetedAnswer(row, "")},
  };
  for (const Case& c : notProven) {
    // Registering the route again replaces the previous answer.
    f.session->OnText("orders/orders", c.answer);
    auto picked = f.transport->lookupTargeted(Context(), kPharmacy, number);
    ASSERT_TRUE(picked) << c.name << ": " << picked.error().Text();
    EXPECT_EQ(picked->order.Number, "A-1") << c.name;
    EXPECT_FALSE(picked->row.has_value()) << c.name;
  }
}

TEST(InterimTargeted, OrderReadsThroughTheLookupAndRefusesUndecodableRows) {
  Fixture f;
  auto number = *orders::ParseOrderNumber("A-1");
  f.session->OnText("orders/orders", targetedAnswer(R"({"orderNumber":"A-1","id":"17"})"));
  // The blanks around the number are deliberate: parsing must accept them and still find A-1.
  auto got = f.transport->Order(Context(), kPharmacy, " A-1 ");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, "17");

  // A well-formed but empty page has to surface as an unknown order, not as an unexpected answer.
  f.session->OnText("orders/orders", targetedAnswer("", R"("error":false,)", R"({"pageCount":0,"total":0})"));
  EXPECT_TRUE(errors::Is(f.transport->Order(Context(), kPharmacy, "A-1").error(), shop::kErrOrderNotKnown));

  // Neither "error" nor total is sent; a page count of 2 alone must set HasMore.
  f.session->OnText("orders/orders", targetedAnswer(R"({"orderNumber":"A-1"})", "", R"({"pageCount":2})"));
  auto page = f.transport->OrderPage(Context(), kPharmacy, number);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->HasMore);

  // Valid as a wire order but not an object, and the other way round.
  for (const std::string& row : {std::string(R"("A-1")"), std::string(R"({"pharmacyId":"x"})")}) {
    f.session->OnText("orders/orders", targetedAnswer(row));
    auto bad = f.transport->OrderPage(Context(), kPharmacy, number);
    ASSERT_FALSE(bad) << row;
    EXPECT_TRUE(apperr::HasCode(bad.error(), "partner.unexpected_response")) << row;
    EXPECT_TRUE(errors::Is(bad.error(), shop::kErrShopRefused)) << row;
  }

  // The count is compared again at the end, which shows that a foreign or zero pharmacy is refused
  // before the session is called.
  const auto before = f.session->Calls().size();
  auto foreign = f.transport->Order(Context(), kOther, "A-1");
  EXPECT_TRUE(apperr::HasCode(foreign.error(), "tenant.unknown"));
  EXPECT_TRUE(errors::Is(foreign.error(), shop::kErrOtherPharmacy));
  EXPECT_TRUE(apperr::HasCode(f.transport->OrderPage(Context(), tenant::ID(), number).error(), "tenant.unknown"));
  EXPECT_EQ(f.session->Calls().size(), before);
}

}  // namespace
}  // namespace veltrano::interim
