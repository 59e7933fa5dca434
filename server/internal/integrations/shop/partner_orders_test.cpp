#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "server/internal/domain/orders/reads.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/standin.h"

namespace veltrano::shop {
namespace {

using orders::Status;
using shoptest::Answer;
using shoptest::Seen;

// Make builds its clients for kPharmacy; kOther is there to trigger the tenant refusal.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");
// Both clocks return this instant, so read times can be compared exactly.
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// A file that cannot be opened gives an empty string, which fails the expectation and names the
// file instead of surfacing later as a decoding error.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VT_SHOP_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// The record is pasted in as raw JSON, so it must be a complete value and not a quoted string.
std::string OrderAnswer(const std::string& record) { return R"({"data":{"order":)" + record + "}}"; }

Answer A(int status, std::string body) { return Answer{status, std::move(body), {}}; }

bool HasCode(const Error& err, std::string_view code) { return apperr::HasCode(err, code); }

// A read model over fixed lists that records the mutations it runs.
class FakeReadModel final : public OrderReadModel {
 public:
  // A status without an entry reads as not present, which the client reports as a cold snapshot.
  // An entry with an empty vector would be a present list.
  std::map<Status, std::vector<Order>> lists;
  // When set, it wins over the lists for every status.
  Error readErr;
  bool adopted = false;
  bool pending = false;
  // Mutable because the interface's mutation method is const and still has to record its calls.
  mutable std::vector<StatusWrite> mutations;

  Result<ListRead> read(const Context&, const tenant::ID&, Status status) const override {
    if (readErr) return Fail(readErr);
    auto it = lists.find(status);
    if (it == lists.end()) return ListRead{};
    return ListRead{it->second, true};
  }
  // Runs the write once, on the caller's context, and records the change first, so that even a
  // failing write shows up in mutations. It does not re-read anything itself; adopted and pending
  // are whatever the test has set.
  MutationOutcome mutateOneOrder(const Context& ctx, const tenant::ID&, const std::string&, const WriteFunc& write,
                                 const StatusWrite& change) const override {
    mutations.push_back(change);
    MutationOutcome out;
    out.err = write(ctx);
    // A re-read that found the new status settles the write.
    if (adopted) out.err = Error();
    out.adopted = adopted;
    out.pending = pending;
    return out;
  }
};

class PartnerOrders : public ::testing::Test {
 protected:
  std::shared_ptr<Partner> Make(RehearsingFunc rehearsing = nullptr) {
    PartnerSettings s;
    s.Pharmacy = kPharmacy;
    s.Base = standin_.Origin() + "/api/v1";
    s.Key = "secret-key";
    s.Now = [] { return T0; };
    s.RefreshClock = [] { return T0; };
    s.HTTP = standin_.Client();
    s.ReadModel = model_;
    s.Rehearsing = std::move(rehearsing);
    auto p = NewPartner(std::move(s));
    EXPECT_TRUE(p) << p.error().Text();
    return *p;
  }
  shoptest::StandIn standin_;
  std::shared_ptr<FakeReadModel> model_ = std::make_shared<FakeReadModel>();
};

TEST_F(PartnerOrders, OrdersByStatusServesCachedRowsOnly) {
  std::vector<Order> eight;
  // Rows are filled with lines, a read time and a city on purpose, so that the checks below prove
  // these are removed and were not just empty from the start.
  for (int i = 1; i <= 8; ++i) {
    Order o;
    o.Number = std::to_string(i);
    Line l;
    l.Name = "Blüte";
    o.Lines = {l};
    o.LinesReadAt = T0;
    o.Delivery.City = "Kiel";
    eight.push_back(o);
  }
  model_->lists[Status::kInProcess] = eight;
  auto p = Make();

  // Limit 5 of 8 keeps the first five, and the numbers 1 to 5 show that the sequence is kept.
  auto rows = p->OrdersByStatus(Context(), kPharmacy, Status::kInProcess, time::Time(), 5);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 5u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].Number, std::to_string(i + 1));
    EXPECT_TRUE((*rows)[i].Lines.empty());
    EXPECT_TRUE((*rows)[i].LinesReadAt.IsZero());
    EXPECT_EQ((*rows)[i].Delivery, shipping::Address());
  }
  // Zero means no limit, so all eight rows come back.
  auto all = p->OrdersByStatus(Context(), kPharmacy, Status::kInProcess, time::Time(), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u);

  struct Case {
    std::string name;
    tenant::ID pharmacy;
    Status status;
    time::Time since;
    std::string code;
  };
  // Each case breaks one condition and leaves the others valid. The last one passes every argument
  // check and fails only because the model has no list for kNew.
  for (const auto& c : std::vector<Case>{
           {"other pharmacy", kOther, Status::kInProcess, time::Time(), "tenant.unknown"},
           {"status 0", kPharmacy, Status::kNone, time::Time(), "order.status_unknown"},
           {"status 13", kPharmacy, Status::kUnrecognized, time::Time(), "order.status_unknown"},
           {"since", kPharmacy, Status::kInProcess, T0, "order.filter_unsupported"},
           {"not listed yet", kPharmacy, Status::kNew, time::Time(), "data.snapshot_cold"},
       }) {
    auto got = p->OrdersByStatus(Context(), c.pharmacy, c.status, c.since, 0);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(HasCode(got.error(), c.code)) << c.name << ": " << got.error().Text();
  }
  // The store's error gets the internal code but stays reachable as the cause, so callers can
  // still test for it.
  model_->readErr = errors::New("store: broken");
  auto broken = p->OrdersByStatus(Context(), kPharmacy, Status::kInProcess, time::Time(), 0);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(HasCode(broken.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(broken.error(), model_->readErr));
  // Neither the served lists nor the refusals caused a request.
  EXPECT_EQ(standin_.Count(), 0u);
}

TEST_F(PartnerOrders, OrderReadsAndChecksOneOrder) {
  // The match is on the URI as sent, escapes included, so a number escaped differently would fall
  // through to the 404.
  standin_.Serve([](const Seen& s) {
    if (s.RequestURI == "/api/v1/orders/4711") return A(200, OrderAnswer(Fixture("order_items.json")));
    if (s.RequestURI == "/api/v1/orders/4712") return A(200, OrderAnswer(Fixture("order_positions.json")));
    if (s.RequestURI == "/api/v1/orders/A%2F1%20b") return A(200, OrderAnswer(Fixture("order_without_number.json")));
    if (s.RequestURI == "/api/v1/orders/9") return A(200, OrderAnswer(Fixture("order_quoted_pharmacy.json")));
    // Answers with the order numbered 4711 although "other" was asked for, which drives the
    // mismatch check.
    if (s.RequestURI == "/api/v1/orders/other") return A(200, OrderAnswer(Fixture("order_items.json")));
    // A null order and, on the next line, a missing one must both end as an unknown order.
    if (s.RequestURI == "/api/v1/orders/gone") return A(200, R"({"data":{"order":null}})");
    if (s.RequestURI == "/api/v1/orders/empty") return A(200, R"({"data":{}})");
    return A(404, "{}");
  });
  auto p = Make();

  // The spaces must be trimmed before the path is built, or the request would miss the handler's
  // "/orders/4711".
  auto items = p->Order(Context(), kPharmacy, " 4711 ");
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_EQ(items->Number, "4711");
  EXPECT_EQ(items->MethodReadAt, T0);
  EXPECT_EQ(items->DeliveryType, "DELIVERY");
  EXPECT_EQ(items->Carrier.ShippingMethod, "express");
  ASSERT_EQ(items->Lines.size(), 1u);  // items win over positions
  EXPECT_TRUE(items->OtherLines.empty());
  EXPECT_EQ(items->Shipments, (std::vector<OrderShipment>{{"00340434", "dhl"}}));
  EXPECT_EQ(items->Delivery.Phone, "0431 2");

  auto positions = p->Order(Context(), kPharmacy, "4712");
  ASSERT_TRUE(positions) << positions.error().Text();
  ASSERT_EQ(positions->Lines.size(), 1u);
  EXPECT_EQ(positions->Lines[0].Kind, inventory::Kind::kFlower);
  ASSERT_EQ(positions->OtherLines.size(), 1u);
  EXPECT_EQ(positions->OtherLines[0].PricePerGram, analytics::NewNum(80));
  EXPECT_TRUE(positions->ShipmentsKnown);
  // With this record the address comes from the billing side, and Source tells the reader so.
  EXPECT_EQ(positions->Delivery.Source, shipping::AddressSource::kBilling);
  EXPECT_EQ(positions->Delivery.Name, "Max Muster");
  EXPECT_EQ(positions->CreatedAt, time::Date(2026, 3, 2, 0, 0, 0));

  // An order that names no number is the one asked for; the number goes out as one escaped segment.
  auto unnumbered = p->Order(Context(), kPharmacy, "A/1 b");
  ASSERT_TRUE(unnumbered) << unnumbered.error().Text();
  EXPECT_EQ(unnumbered->Number, "A/1 b");
  EXPECT_TRUE(unnumbered->CreatedAt.IsZero());
  ASSERT_EQ(unnumbered->Lines.size(), 1u);
  // An amount the partner does not give stays unset rather than becoming zero.
  EXPECT_FALSE(unnumbered->Lines[0].Amount.IsSet());
  EXPECT_EQ(unnumbered->Lines[0].PricePerGram, analytics::NewNum(80));
  EXPECT_EQ(unnumbered->Lines[0].Slug, "extrakt-c");

  struct Case {
    std::string number;
    std::string code;  // empty: only the mark is checked
    // An empty Error skips the mark check, just as an empty code skips the code check.
    Error mark;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", "validation.required", Error()},
           {"other", "order.source_mismatch", Error()},
           {"gone", "", kErrOrderNotKnown},
           {"empty", "", kErrOrderNotKnown},
           {"9", "partner.unexpected_response", kErrNotPartnerAnswer},
       }) {
    auto got = p->Order(Context(), kPharmacy, c.number);
    ASSERT_FALSE(got) << c.number;
    if (!c.code.empty()) {
      EXPECT_TRUE(HasCode(got.error(), c.code)) << c.number << ": " << got.error().Text();
    }
    if (c.mark) {
      EXPECT_TRUE(errors::Is(got.error(), c.mark)) << c.number << ": " << got.error().Text();
    }
  }
  // The number is valid and would be answered, so only the tenant check can cause this error.
  auto other = p->Order(Context(), kOther, "4711");
  EXPECT_TRUE(errors::Is(other.error(), kErrOtherPharmacy));
}

TEST_F(PartnerOrders, OrderReadsOncePerMemo) {
  standin_.Always(A(200, OrderAnswer(Fixture("order_items.json"))));
  auto p = Make();
  // Reads are shared through this context; both calls have to receive the same one for the second
  // to be answered from the memo.
  const Context memo = orders::ReuseReads(Context());
  auto first = p->Order(memo, kPharmacy, "4711");
  ASSERT_TRUE(first) << first.error().Text();
  first->Lines.clear();  // the caller owns its copy
  auto again = p->Order(memo, kPharmacy, "4711");
  ASSERT_TRUE(again);
  // Still one line, although the first result was cleared: changing a returned order does not
  // reach the memo.
  EXPECT_EQ(again->Lines.size(), 1u);
  EXPECT_EQ(standin_.Count(), 1u);
  // A plain context has no memo, so the same number goes to the partner again and the count rises
  // to 2.
  ASSERT_TRUE(p->Order(Context(), kPharmacy, "4711"));
  EXPECT_EQ(standin_.Count(), 2u);
}

TEST_F(PartnerOrders, OrderBatch) {
  std::string answer;
  standin_.Serve([&](const Seen&) { return A(200, answer); });
  auto p = Make();

  const std::string record = Fixture("order_items.json");
  // The second entry has spaces around its null, to show that the raw text is trimmed before the
  // comparison.
  answer =
      R"({"data":{"orders":[{"orderNumber":"4711","order":)" + record + R"(},{"orderNumber":"4713","order": null }]}})";
  auto got = p->OrderBatch(Context(), kPharmacy, {"4711", "4713"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].OrderNumber, "4711");
  ASSERT_TRUE((*got)[0].Order.has_value());
  EXPECT_EQ((*got)[0].Order->Status, "confirmed");
  EXPECT_EQ((*got)[1].OrderNumber, "4713");
  EXPECT_FALSE((*got)[1].Order.has_value());
  auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].RequestURI, "/api/v1/orders/batch");
  EXPECT_EQ(seen[0].Body, R"({"orderNumbers":["4711","4713"]})");

  // Refused before anything is sent.
  const std::vector<std::string> fifty(50, "1");
  std::vector<std::string> fiftyOne(51, "1");
  for (const auto& numbers : std::vector<std::vector<std::string>>{
           {}, fiftyOne, {"4711", ""}, {std::string(81, 'x')}, {std::string("\xff")}}) {
    // The inputs are in turn no number, one too many, an empty number, 81 runes and a byte that is
    // not valid UTF-8. One bad number is enough to refuse the rest.
    auto bad = p->OrderBatch(Context(), kPharmacy, numbers);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(HasCode(bad.error(), "validation.malformed")) << bad.error().Text();
  }
  // Still the one request from the successful batch above.
  EXPECT_EQ(standin_.Count(), 1u);

  // Checked entry by entry; a decoding failure or another order carries no cause.
  struct Case {
    std::string name;
    std::vector<std::string> numbers;
    std::string answer;
    // True for the checks on the answer's shape: sequence, count and a missing order. False once
    // an entry has the right number and its order is being decoded or compared.
    bool refusedCause;
  };
  // The surrounding entry says 4711, so the outer check passes and only the number inside the
  // order gives it away.
  const std::string other = R"({"orderNumber":"9999"})";
  for (const auto& c : std::vector<Case>{
           {"swapped",
            {"4711", "4713"},
            R"({"data":{"orders":[{"orderNumber":"4713","order":null},{"orderNumber":"4711","order":null}]}})",
            true},
           {"short", {"4711", "4713"}, R"({"data":{"orders":[{"orderNumber":"4711","order":null}]}})", true},
           {"order missing", {"4711"}, R"({"data":{"orders":[{"orderNumber":"4711"}]}})", true},
           {"unreadable order",
            {"4711"},
            R"({"data":{"orders":[{"orderNumber":"4711","order":)" + Fixture("order_quoted_pharmacy.json") + "}]}}",
            false},
           {"another order", {"4711"}, R"({"data":{"orders":[{"orderNumber":"4711","order":)" + other + "}]}}", false},
       }) {
    answer = c.answer;
    auto bad = p->OrderBatch(Context(), kPharmacy, c.numbers);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_TRUE(HasCode(bad.error(), "partner.unexpected_response")) << c.name << ": " << bad.error().Text();
    EXPECT_EQ(errors::Is(bad.error(), kErrShopRefused), c.refusedCause) << c.name << ": " << bad.error().Text();
  }
  answer = R"({"data":{"orders":[)";
  // The comma goes before every entry but the first, which keeps the array valid JSON. All fifty
  // entries repeat the number "1": duplicates are allowed because entries are matched by position.
  for (std::size_t i = 0; i < fifty.size(); ++i)
    answer += std::string(i ? "," : "") + R"({"orderNumber":"1","order":null})";
  answer += "]}}";
  EXPECT_TRUE(p->OrderBatch(Context(), kPharmacy, fifty));
  // Eighty runes are the longest accepted number, one fewer than the refused case above.
  answer = R"({"data":{"orders":[{"orderNumber":")" + std::string(80, 'x') + R"(","order":null}]}})";
  EXPECT_TRUE(p->OrderBatch(Context(), kPharmacy, {std::string(80, 'x')}));
}

TEST_F(PartnerOrders, SetStatus) {
  Answer answer;
  standin_.Serve([&](const Seen&) { return answer; });
  auto p = Make();
  const auto write = [](Status from, Status to) {
    StatusWrite w;
    w.From = from;
    w.To = to;
    w.SendMail = true;  // never sent by this client
    return w;
  };

  // A full success: number and status match the request and updated is true. The body check below
  // also shows that SendMail is left out of the request.
  answer = A(200, R"({"data":{"orderNumber":"4711","reservationStatus":"inprocess","updated":true}})");
  auto done = p->SetStatus(Context(), kPharmacy, " 4711 ", write(Status::kConfirmed, Status::kInProcess));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->Updated);
  EXPECT_FALSE(done->CachePending);
  auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "PATCH");
  EXPECT_EQ(seen[0].RequestURI, "/api/v1/orders/4711/status");
  EXPECT_EQ(seen[0].Body, R"({"reservationStatus":"inprocess"})");
  ASSERT_EQ(model_->mutations.size(), 1u);
  // The mutation receives the caller's own change, not just the finished request.
  EXPECT_EQ(model_->mutations[0].To, Status::kInProcess);

  // The write succeeds while the model reports its cache as pending, so the outcome has both flags
  // set.
  model_->pending = true;
  auto pending = p->SetStatus(Context(), kPharmacy, "4711", write(Status::kConfirmed, Status::kInProcess));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->CachePending);
  model_->pending = false;

  // Refused before any request.
  for (Status to : {Status::kNew, Status::kConfirmed, Status::kCanceled, Status::kNone, Status::kUnrecognized}) {
    // kCanceled is in the list because cancelling has its own method. The settable check runs
    // before the transition check, so that is the code expected for each target.
    auto bad = p->SetStatus(Context(), kPharmacy, "4711", write(Status::kNew, to));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(HasCode(bad.error(), "order.status_not_settable")) << bad.error().Text();
    EXPECT_TRUE(errors::Is(bad.error(), orders::kErrWriteRefusedNotLost));
  }
  // kInProcess is settable in itself, so this refusal comes from the transition check on the pair.
  auto backwards = p->SetStatus(Context(), kPharmacy, "4711", write(Status::kComplete, Status::kInProcess));
  EXPECT_TRUE(HasCode(backwards.error(), "partner.transition_refused"));
  auto blank = p->SetStatus(Context(), kPharmacy, " ", write(Status::kNew, Status::kInProcess));
  EXPECT_TRUE(HasCode(blank.error(), "validation.required"));
  // Only the two successful writes above were sent; none of the refusals added a request.
  EXPECT_EQ(standin_.Count(), 2u);

  struct Case {
    std::string name;
    Answer answer;
    std::string code;
    // True where the caller may rely on the old status still standing. It is false for a 500 and
    // for answers about another order or status, since a write may have happened.
    bool notApplied;
    bool notKnown;
  };
  for (const auto& c : std::vector<Case>{
           {"422", A(422, "{}"), "partner.unexpected_response", true, false},
           {"404", A(404, "{}"), "partner.unexpected_response", true, false},
           {"500", A(500, "{}"), "partner.upstream", false, false},
           {"updated false",
            A(200, R"({"data":{"orderNumber":"4711","reservationStatus":"inprocess","updated":false}})"), "", true,
            true},
           {"other order", A(200, R"({"data":{"orderNumber":"4712","reservationStatus":"inprocess","updated":true}})"),
            "order.source_mismatch", false, false},
           {"other status", A(200, R"({"data":{"orderNumber":"","reservationStatus":"complete","updated":true}})"),
            "order.source_mismatch", false, false},
       }) {
    // The 4xx cases are declined by the partner and get the mark. With updated false there is no
    // HTTP error at all, yet the outcome counts both as not applied and as an unknown order.
    answer = c.answer;
    auto got = p->SetStatus(Context(), kPharmacy, "4711", write(Status::kConfirmed, Status::kInProcess));
    ASSERT_FALSE(got) << c.name;
    if (!c.code.empty()) {
      EXPECT_TRUE(HasCode(got.error(), c.code)) << c.name << ": " << got.error().Text();
    }
    EXPECT_EQ(errors::Is(got.error(), kErrStatusWriteNotApplied), c.notApplied) << c.name << ": " << got.error().Text();
    EXPECT_EQ(errors::Is(got.error(), kErrOrderNotKnown), c.notKnown) << c.name;
  }

  // A write whose answer failed counts as updated when the mutation's re-read found the new status.
  model_->adopted = true;
  model_->pending = true;
  // The 502 makes the write fail, so the flag in SetStatus stays false. The fake then clears the
  // error because adopted is set, and Updated comes from adopted alone; pending carries over to
  // CachePending.
  answer = A(502, "{}");
  auto adopted = p->SetStatus(Context(), kPharmacy, "4711", write(Status::kConfirmed, Status::kInProcess));
  ASSERT_TRUE(adopted) << adopted.error().Text();
  EXPECT_TRUE(adopted->Updated);
  EXPECT_TRUE(adopted->CachePending);
}

TEST_F(PartnerOrders, CancelOrder) {
  Answer answer = A(200, R"({"data":{"orderNumber":"4711","reservationStatus":"canceled","updated":true}})");
  standin_.Serve([&](const Seen&) { return answer; });
  // The hook reads this by reference on each cancellation, so one client can switch between
  // rehearsing and writing.
  bool rehearse = false;
  auto p = Make([&](const Context&, const tenant::ID&) -> Result<bool> { return rehearse; });
  // An empty text leaves the target's number at its default, which CancelOrder refuses as
  // malformed.
  const auto target = [](std::string n) {
    orders::CancelTarget t;
    if (!n.empty()) t.Number = *orders::ParseOrderNumber(n);
    return t;
  };

  // An Error is true when it holds a failure, so EXPECT_FALSE means success here. The client is
  // not const, so the call also runs through the forwarding overload.
  EXPECT_FALSE(p->CancelOrder(Context(), kPharmacy, target("4711"), {}));
  auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, R"({"reservationStatus":"canceled"})");

  Error empty = p->CancelOrder(Context(), kPharmacy, target(""), {});
  // Callers can get at the typed OrderError, not just at a code, so its type has to survive the
  // conversion.
  ASSERT_NE(errors::As<orders::OrderError>(empty), nullptr);
  EXPECT_EQ(errors::As<orders::OrderError>(empty)->Code, "validation.malformed");
  orders::CancelOptions mail;
  mail.SendBcc = true;
  Error mails = p->CancelOrder(Context(), kPharmacy, target("4711"), mail);
  EXPECT_TRUE(HasCode(mails, "order.mail_unsupported"));
  EXPECT_TRUE(errors::Is(mails, kErrCannotNotify));
  // The rehearsal returns success like a real cancellation; only the request count, still 1, shows
  // that nothing was written.
  rehearse = true;
  EXPECT_FALSE(p->CancelOrder(Context(), kPharmacy, target("4711"), {}));
  EXPECT_EQ(standin_.Count(), 1u);
  rehearse = false;

  // Number and status are missing, which the mismatch checks let pass, so only the false flag
  // decides.
  answer = A(200, R"({"data":{"updated":false}})");
  Error notPossible = p->CancelOrder(Context(), kPharmacy, target("4711"), {});
  EXPECT_TRUE(HasCode(notPossible, "order.cancel_not_possible"));
  EXPECT_TRUE(errors::Is(notPossible, kErrOrderNotKnown));
  // A 4xx is the partner declining, so the cancellation is marked as not applied.
  answer = A(409, "{}");
  EXPECT_TRUE(errors::Is(p->CancelOrder(Context(), kPharmacy, target("4711"), {}), kErrStatusWriteNotApplied));
}

TEST_F(PartnerOrders, CreateShipment) {
  standin_.Always(A(409, R"({"message":"shipment exists"})"));
  auto p = Make();
  // A conflict is handed back as a result with its status and body unchanged, because the partner
  // did answer. The request body also goes out exactly as given.
  auto conflict = p->CreateShipment(Context(), kPharmacy, " 4711 ", R"({"carrier":"DHL"})");
  ASSERT_TRUE(conflict) << conflict.error().Text();
  EXPECT_EQ(conflict->Status, 409);
  EXPECT_EQ(conflict->Body, R"({"message":"shipment exists"})");
  auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].RequestURI, "/api/v1/orders/4711/shipments");
  EXPECT_EQ(seen[0].Body, R"({"carrier":"DHL"})");
  EXPECT_EQ(seen[0].Header.Get("API-KEY"), "secret-key");

  // A foreign tenant and a blank number both fail before a request is built, so a caller may retry
  // without risking a second shipment.
  for (const auto& [pharmacy, number] :
       std::vector<std::pair<tenant::ID, std::string>>{{kOther, "4711"}, {kPharmacy, "  "}}) {
    auto bad = p->CreateShipment(Context(), pharmacy, number, "{}");
    ASSERT_FALSE(bad);
    const auto* mark = errors::As<ShipmentNotSentMark>(bad.error());
    ASSERT_NE(mark, nullptr) << bad.error().Text();
    EXPECT_TRUE(mark->ShipmentNotSent());
  }
  EXPECT_EQ(standin_.Count(), 1u);

  // A request that may have left is not marked.
  http::httptest::HostileListener peer(http::httptest::HostileListener::Kind::kResetting);
  PartnerSettings s;
  s.Pharmacy = kPharmacy;
  s.Base = "http://" + peer.addr() + "/api";
  s.Key = "k";
  s.Now = [] { return T0; };
  auto lost = (*NewPartner(std::move(s)))->CreateShipment(Context(), kPharmacy, "4711", "{}");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(HasCode(lost.error(), "partner.unreachable"));
  // Without the mark the caller has to assume that the shipment may have been created.
  EXPECT_EQ(errors::As<ShipmentNotSentMark>(lost.error()), nullptr);
}

}  // namespace
}  // namespace veltrano::shop
