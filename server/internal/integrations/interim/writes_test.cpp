/*
 * Drives the order writes of the interim transport against a fake session and checks both what
 * comes back and what was sent. The fixture scripts two routes: the order lookup, which answers
 * with rows, and the dashboard, which takes a write and echoes its status. The tests then vary an
 * answer, the clock or the dry-run flag and count lookups apart from writes. The rules they hold
 * fast: a write needs an order ID, given or looked up, a refusal before the write leaves the
 * dashboard untouched, and a dashboard answer must match what was written.
 */
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::interim {
namespace {

using testing::FakeSession;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const std::string kAccount = "/api/account/dashboard/order";

// A session that also renders mails, recording what it was given.
class MailSession : public FakeSession, public orderMailRenderer {
 public:
  Result<OrderMail> RenderOrderMail(const Context&, const RawRow& row, const std::string& templateID,
                                    const std::optional<std::string>&, const std::optional<std::string>&,
                                    const std::optional<std::map<std::string, std::string>>& values) override {
    std::lock_guard lock(mu);
    rendered.push_back(templateID);
    hadValues = values.has_value();
    // The subject carries the row's order number, so "Betreff A-1" in a written body proves that
    // the looked-up row reached the renderer.
    return OrderMail{"Betreff " + row.at("orderNumber").Text(), "Text"};
  }
  std::vector<std::string> rendered;
  bool hadValues = false;
};

// The id is pasted in as raw JSON, so the caller picks its type: "\"17\"" becomes a string, "17" a
// number.
std::string rowOf(const std::string& id, const std::string& status = "confirmed") {
  return R"({"orderNumber":"A-1","id":)" + id + R"(,"reservationStatus":")" + status + R"("})";
}
// total is independent of the rows, so a caller that passes two rows must pass 2 as well for the
// answer to be consistent.
std::string lookupAnswer(const std::string& rows, std::int64_t total = 1) {
  return R"({"error":false,"data":{"data":[)" + rows + R"(],"meta":{"pagination":{"pageCount":1,"total":)" +
         std::to_string(total) + "}}}}";
}

struct Fixture {
  std::shared_ptr<MailSession> mailSession = std::make_shared<MailSession>();
  // Both pointers share one object, which is why mails rendered through the transport can be read
  // from mailSession.
  std::shared_ptr<FakeSession> session = mailSession;
  time::Time now = time::Date(2026, 3, 31, 8, 0, 0);
  std::shared_ptr<Interim> transport;

  explicit Fixture(bool dryRun = false, bool renders = true) {
    // A plain FakeSession cannot render. mailSession is then a separate object that the transport
    // never gets.
    if (!renders) session = std::make_shared<FakeSession>();
    // The clock reads now through this, so a test moves time by assigning to now, and a Fixture
    // must not be copied or moved.
    transport = *NewInterim(
        kPharmacy, session, [this] { return now; }, dryRun);
    session->OnText("orders/orders", lookupAnswer(rowOf("\"17\"")));
    // The dashboard echoes the written status.
    session->On(kAccount, [](const std::string& body) -> Result<std::string> {
      json::Value v = *json::Parse(body);
      // Notes and status writes share one route; the notesUpdate key tells them apart. A status
      // write gets its own status back, since an answer with another status counts as unconfirmed.
      if (v.Find("notesUpdate") != nullptr) return std::string(R"({"ok":true})");
      return R"({"message":{"data":{"id":"17","reservation":")" + v.Find("status")->Text() + R"("}}})";
    });
  }
  // Lookups are the recorded calls of kind "view".
  std::size_t lookups() const {
    std::size_t n = 0;
    for (const auto& c : session->Calls()) n += c.kind == "view";
    return n;
  }
  // Whatever is not a lookup counts as a write, so 0 means that the dashboard received nothing.
  std::size_t writes() const { return session->Calls().size() - lookups(); }
};

// With an empty id the transport has to find the order by its number first.
shop::StatusWrite toStatus(orders::Status s, std::string id = "", bool mail = false) {
  shop::StatusWrite w;
  w.To = s;
  w.ID = std::move(id);
  w.SendMail = mail;
  if (mail) w.MailTemplateID = "t-1";
  return w;
}

TEST(InterimWrites, GivenIdAndNoMailWritesOnceWithoutLookup) {
  Fixture f;
  auto got = f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kInProcess, "17"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Updated);
  EXPECT_TRUE(got->ViaDashboard);
  EXPECT_FALSE(got->Simulated);
  EXPECT_FALSE(got->CachePending);
  ASSERT_EQ(f.session->Calls().size(), 1u);
  // The body is compared as a whole, so key order matters too, and the mail fields are sent empty
  // rather than left out.
  EXPECT_EQ(f.session->Calls()[0].body,
            R"({"status":"inprocess","order_id":"17","type":"reservation","sendMailToCustomer":false,)"
            R"("sendBccToPharmacy":false,"mailSubject":"","mailTxt":""})");
}

TEST(InterimWrites, MailUsesAFreshKeptLookupOnce) {
  Fixture f;
  // An Error is true when it is set, so ASSERT_FALSE means success here. The call leaves behind
  // the lookup that the next mail write may use.
  ASSERT_FALSE(f.transport->PrepareOrderMail(Context(), kPharmacy, "A-1"));
  EXPECT_EQ(f.lookups(), 1u);
  // Exactly 60 s is still fresh; the case further down adds one nanosecond and crosses the limit.
  f.now = f.now + std::chrono::seconds(60);
  auto got = f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kInProcess, "17", true));
  ASSERT_TRUE(got) << got.error().Text();
  // Still one: the write took the kept lookup instead of asking again.
  EXPECT_EQ(f.lookups(), 1u);
  EXPECT_EQ(f.mailSession->rendered, (std::vector<std::string>{"t-1"}));
  EXPECT_TRUE(f.mailSession->hadValues);
  EXPECT_NE(f.session->Calls().back().body.find(R"("mailSubject":"Betreff A-1","mailTxt":"Text")"), std::string::npos);

  // Used up: the next write looks the order up again; and a lookup a moment over 60 s old is not used.
  ASSERT_TRUE(f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kInProcess, "17", true)));
  EXPECT_EQ(f.lookups(), 2u);
  ASSERT_FALSE(f.transport->PrepareOrderMail(Context(), kPharmacy, "A-1"));
  f.now = f.now + std::chrono::seconds(60) + std::chrono::nanoseconds(1);
  ASSERT_TRUE(f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kInProcess, "17", true)));
  // Two lookups so far, plus one by PrepareOrderMail, plus one by the write that found it too old,
  // makes four.
  EXPECT_EQ(f.lookups(), 4u);
}

// Each case must fail before the dashboard is asked. The error must also tell the caller whether a
// requested mail stayed unsent, or that the status was not applied.
TEST(InterimWrites, RefusalsBeforeTheWriteSayNothingWasWritten) {
  struct Case {
    std::string name;
    bool renders;
    std::string lookup;  // empty: the fixture's
    shop::StatusWrite write;
    std::string code;
    bool mailUnsent;
  };
  // The mailUnsent flag is true exactly for the cases that ask for a mail. "another id" gives 17
  // while the shop lists 18; "found without id" gives none and finds an empty one.
  const std::vector<Case> cases = {
      {"confirmed", true, "", toStatus(orders::Status::kConfirmed, "17"), "order.status_not_settable", false},
      {"canceled", true, "", toStatus(orders::Status::kCanceled, "17"), "order.status_not_settable", false},
      {"no renderer", false, "", toStatus(orders::Status::kInProcess, "17", true), "order.mail_unsupported", true},
      {"listed twice", true, lookupAnswer(rowOf("\"17\"") + "," + rowOf("\"17\""), 2),
       toStatus(orders::Status::kInProcess, "17", true), "partner.unexpected_response", true},
      {"another id", true, lookupAnswer(rowOf("18")), toStatus(orders::Status::kInProcess, "17", true),
       "order.source_mismatch", true},
      {"found without id", true, lookupAnswer(rowOf("\"\"")), toStatus(orders::Status::kInProcess),
       "order.cancel_not_possible", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false, c.renders);
    // Replaces the lookup answer set by the fixture's constructor.
    if (!c.lookup.empty()) f.session->OnText("orders/orders", c.lookup);
    auto got = f.transport->SetStatus(Context(), kPharmacy, "A-1", c.write);
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
    EXPECT_EQ(customermail::IsUnsent(got.error()), c.mailUnsent);
    EXPECT_EQ(f.writes(), 0u);
    // Of the cases above only "found without id" gets here: the others are refused for their
    // status or carry the unsent-mail mark instead.
    if (c.code != "order.status_not_settable" && !c.mailUnsent) {
      EXPECT_TRUE(errors::Is(got.error(), shop::kErrStatusWriteNotApplied));
    }
  }
}

TEST(InterimWrites, AnswersThatDoNotConfirmAndUnknownOrders) {
  Fixture f;
  // The write asks for inprocess and the answer says delivered, so the transport must not report
  // success.
  f.session->OnText(kAccount, R"({"message":{"data":{"id":"17","reservation":"delivered"}}})");
  auto other = f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kInProcess, "17"));
  EXPECT_TRUE(apperr::HasCode(other.error(), "partner.unexpected_response"));
  EXPECT_TRUE(errors::Is(other.error(), shop::kErrShopRefused));

  f.session->answers.erase(kAccount);  // neither route knows the order
  auto unknown = f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kInProcess, "17"));
  EXPECT_TRUE(apperr::HasCode(unknown.error(), "order.not_found"));
  EXPECT_TRUE(errors::Is(unknown.error(), shop::kErrOrderNotKnown));
}

// A dry run reports success without a single request. The transport marks its outcome as
// simulated, while the writer on top of it returns a result without that mark.
TEST(InterimWrites, DryRunSimulatesWithoutRequestsAndTheWriterLeavesSimulatedOut) {
  Fixture f(true);
  auto outcome = f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kDelivered, "17"));
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_TRUE(outcome->Simulated);
  EXPECT_TRUE(outcome->Updated);
  // A rehearsed mail is not rendered.
  auto mailed = f.transport->SetStatus(Context(), kPharmacy, "A-1", toStatus(orders::Status::kDelivered, "17", true));
  ASSERT_TRUE(mailed) << mailed.error().Text();
  EXPECT_TRUE(f.mailSession->rendered.empty());

  auto result = f.transport->Writer()->SetStatus(Context(), kPharmacy, *orders::ParseOrderNumber("A-1"),
                                                 orders::Status::kDelivered, orders::WriteOptions{.ShopID = "17"});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->Updated);
  EXPECT_TRUE(result->Changed);
  EXPECT_TRUE(result->ViaDashboard);
  // Same kind of write as above, where the transport's own outcome had Simulated set.
  EXPECT_FALSE(result->Simulated);
  EXPECT_EQ(result->Status, orders::Status::kDelivered);

  EXPECT_FALSE(f.transport->CancelOrder(Context(), kPharmacy, {*orders::ParseOrderNumber("A-1"), "17"}, {}));
  EXPECT_TRUE(apperr::HasCode(f.transport->SetInternalNote(Context(), kPharmacy, "A-1", "x"),
                              "order.internal_note_unsupported"));
  // Checked last, so it covers the two status writes, the writer, the cancellation and the note
  // together.
  EXPECT_TRUE(f.session->Calls().empty());
}

TEST(InterimWrites, CancellationWritesCanceled) {
  Fixture f;
  // The empty shop ID forces a lookup, hence two calls below: the lookup and then the write. The
  // template is rendered for the pharmacy's copy although the customer gets no mail.
  EXPECT_FALSE(f.transport->CancelOrder(Context(), kPharmacy, {*orders::ParseOrderNumber("A-1"), ""},
                                        orders::CancelOptions{.SendBcc = true, .MailTemplateID = "storno"}));
  // A cancellation passes no values to the renderer, unlike a status write with mail. That it did
  // render shows in the subject below.
  EXPECT_FALSE(f.mailSession->hadValues);
  const auto calls = f.session->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, R"({"status":"canceled","order_id":"17","type":"reservation","sendMailToCustomer":false,)"
                           R"("sendBccToPharmacy":true,"mailSubject":"Betreff A-1","mailTxt":"Text"})");
  // With neither number nor ID there is nothing to look up, and the error is an OrderError with a
  // validation code.
  const Error empty = f.transport->CancelOrder(Context(), kPharmacy, {}, {});
  auto* oe = errors::As<orders::OrderError>(empty);
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->Code, "validation.malformed");
}

TEST(InterimWrites, InternalNotes) {
  {
    Fixture f;
    ASSERT_FALSE(f.transport->SetInternalNote(Context(), kPharmacy, "A-1", "Rückruf \"morgen\""));
    const auto calls = f.session->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The lookup gave the id as the string "17", but a note sends it as the number 17. The status
    // is the row's current one, so saving a note does not change it; quotes in the note are
    // escaped.
    EXPECT_EQ(calls[1].body,
              R"({"notesUpdate":"Rückruf \"morgen\"","order_id":17,"status":"confirmed","type":"reservation"})");
  }
  struct Case {
    std::string name, row, answer, code;
  };
  // The first two ids cannot be sent as an order number: "17a" is not numeric and 0 is refused.
  // "other row" fails later, when the dashboard answers for 18 after a write to 17.
  const std::vector<Case> cases = {
      {"letters", rowOf("\"17a\""), "", "order.source_mismatch"},
      {"zero", rowOf("0"), "", "order.source_mismatch"},
      {"unknown status", rowOf("17", "archived"), "", "order.status_unknown"},
      {"other row", rowOf("17"), R"({"ok":true,"data":{"id":"18"}})", "partner.unexpected_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.session->OnText("orders/orders", lookupAnswer(c.row));
    // An empty answer keeps the fixture's dashboard, which these cases must not reach.
    if (!c.answer.empty()) f.session->OnText(kAccount, c.answer);
    const Error err = f.transport->SetInternalNote(Context(), kPharmacy, "A-1", "x");
    EXPECT_TRUE(apperr::HasCode(err, c.code)) << err.Text();
    // Only the case with its own answer gets as far as writing, so it expects one write and the
    // others none.
    EXPECT_EQ(f.writes(), c.answer.empty() ? 0u : 1u);
  }
  Fixture f;
  EXPECT_TRUE(apperr::HasCode(f.transport->SetInternalNote(Context(), kPharmacy, "", "x"), "validation.required"));
}

// Two callers ask for the same order and may share one lookup. When that lookup ends because the
// first caller's context did, the second must get its order from a new lookup and not inherit the
// error.
TEST(InterimWrites, SharedLookupEndedByAnotherCallersDeadlineRunsAgain) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  int calls = 0;
  f.session->On("orders/orders", [&](const std::string&) -> Result<std::string> {
    std::unique_lock lock(mu);
    if (++calls == 1) {
      started = true;
      cv.notify_all();
      // Waiting gives up mu, so the main thread can see started and the releaser can set release.
      cv.wait(lock, [&] { return release; });
      return Fail(kDeadlineExceeded);  // the first caller's context ran out
    }
    return lookupAnswer(rowOf("\"17\""));
  });
  const auto number = *orders::ParseOrderNumber("A-1");
  // Holds a failure until the thread assigns it; it may be read only after other has been joined.
  Result<targetedOrder> first = Fail(Error());
  auto [otherCtx, cancelOther] = WithCancel(Context());
  std::thread other([&, octx = otherCtx] { first = f.transport->targeted(octx, kPharmacy, number); });
  {
    std::unique_lock lock(mu);
    // Makes sure the first lookup is running before the second caller asks.
    cv.wait(lock, [&] { return started; });
  }
  // Runs on its own thread because the main thread may be blocked in targeted until release is
  // set. It cancels first, so the first caller's context has ended by the time the lookup fails.
  std::thread releaser([&, cancel = cancelOther] {
    cancel();
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  auto mine = f.transport->targeted(Context(), kPharmacy, number);
  releaser.join();
  other.join();
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->order.ID, "17");
  // The first caller keeps its own error; the rerun serves only the second.
  EXPECT_TRUE(errors::Is(first.error(), kDeadlineExceeded));
}

}  // namespace
}  // namespace veltrano::interim
