/*
 * Pins down the status change against fake sources that record their reads and writes. The tests
 * follow a change from the refusals, which must leave no write behind, through the unchanged
 * status and the resend, to the options and remembered reads as the writer finds them. The write
 * step, the mail route and the bulk plan are then tested on their own. Errors are compared by
 * code, by identity through wrapping or by text, depending on what the caller is meant to rely on.
 */
#include "server/internal/domain/orders/writes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/domain/orders/reads.h"

namespace veltrano::orders {
namespace {

using testing::CodeOf;
using testing::FakeFromOrderSource;
using testing::FakeSource;
using testing::Num;
using testing::OrderIn;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Each row breaks one rule and leaves the rest at defaults that would pass: a valid tenant, number
// A-100 and target kInProcess. A row without setup meets an empty source.
TEST(ChangeStatus, RefusesBeforeWriting) {
  const Error kReadDown = errors::New("shop: unreachable");
  const Error kNoRelease = errors::New("release: no pharmacist release");
  // A row expects either code, with value, from and to, or exactly. The row that sets neither is
  // the invalid tenant, whose error comes from the tenant package.
  struct Case {
    std::string name{};
    tenant::ID tenant = kPharmacy;
    std::string number = "A-100";
    Status target = Status::kInProcess;
    std::function<void(FakeSource&, WriteOptions&)> setup{};
    std::string code{};   // the OrderError's code
    Error exactly{};      // or this error itself, through wrapping
    std::string value{};  // the OrderError's Value
    Status from = Status::kNone, to = Status::kNone;
    // False for rows refused on their input alone, before the source is asked for the order.
    bool reads = true;
  };
  // Captures by copy, because the returned setup runs in the loop below, long after the arguments
  // n, s and pending are gone.
  auto in = [](std::string n, Status s, bool pending = false) {
    return [=](FakeSource& src, WriteOptions&) { src.Put(OrderIn(n, s, pending)); };
  };
  // The rows follow the order of the checks in ChangeStatus. In "another number answered" the
  // stored A-1000 begins with the requested A-100, so a comparison by prefix would let it pass.
  // The rows for targets 0 and 13 expect an empty value, since those statuses have no name.
  const std::vector<Case> cases = {
      {.name = "no tenant", .tenant = tenant::ID(), .setup = in("A-100", Status::kConfirmed), .reads = false},
      {.name = "empty number", .number = "", .code = "validation.malformed", .reads = false},
      {.name = "target 0",
       .target = Status::kNone,
       .code = "order.status_unknown",
       .to = Status::kNone,
       .reads = false},
      {.name = "target 13",
       .target = Status::kUnrecognized,
       .code = "order.status_unknown",
       .to = Status::kUnrecognized,
       .reads = false},
      {.name = "target canceled",
       .target = Status::kCanceled,
       .code = "order.status_not_settable",
       .value = "canceled",
       .to = Status::kCanceled,
       .reads = false},
      {.name = "target confirmed",
       .target = Status::kConfirmed,
       .code = "order.status_not_settable",
       .value = "confirmed",
       .to = Status::kConfirmed,
       .reads = false},
      {.name = "unknown order", .code = "order.not_found", .value = "A-100"},
      {.name = "read fails",
       .setup = [&](FakeSource& src, WriteOptions&) { src.stored["A-100"] = Fail(kReadDown); },
       .exactly = kReadDown},
      {.name = "another number answered",
       .setup = [](FakeSource& src, WriteOptions&) { src.stored["A-100"] = OrderIn("A-1000", Status::kConfirmed); },
       .code = "order.source_mismatch",
       .value = "A-100"},
      {.name = "pending complete order", .setup = in("A-100", Status::kComplete, true), .code = "order.status_pending"},
      {.name = "backwards",
       .setup = in("A-100", Status::kPickupReady),
       .code = "order.status_transition_invalid",
       .value = "inprocess",
       .from = Status::kPickupReady,
       .to = Status::kInProcess},
      {.name = "resend to another status",
       .setup =
           [](FakeSource& src, WriteOptions& o) {
             // Resend alone would not do: without SendMail or SendBcc the flag is ignored, and
             // confirmed to inprocess would be an ordinary change.
             src.Put(OrderIn("A-100", Status::kConfirmed));
             o.Resend = true;
             o.SendMail = true;
           },
       .code = "order.status_transition_invalid",
       .value = "inprocess",
       .from = Status::kConfirmed,
       .to = Status::kInProcess},
      {.name = "failing release guard for 2 to 4",
       .target = Status::kManufactured,
       .setup =
           [&](FakeSource& src, WriteOptions& o) {
             // The guard outlives this setup call, but the kNoRelease it refers to is a local of
             // the whole test.
             src.Put(OrderIn("A-100", Status::kConfirmed));
             o.ReleaseGuard = [&](const Context&, const tenant::ID&, const OrderNumber&) { return kNoRelease; };
           },
       .exactly = kNoRelease},
      {.name = "release guard also for a manufactured order staying so",
       .target = Status::kManufactured,
       .setup =
           [&](FakeSource& src, WriteOptions& o) {
             // Current and target status are equal, so this would end as a success without a write
             // if the guard ran after that shortcut.
             src.Put(OrderIn("A-100", Status::kManufactured));
             o.ReleaseGuard = [&](const Context&, const tenant::ID&, const OrderNumber&) { return kNoRelease; };
           },
       .exactly = kNoRelease},
      {.name = "release required for another target",
       .setup =
           [&](FakeSource& src, WriteOptions& o) {
             // The target stays kInProcess, for which the guard would not run without
             // RequireRelease.
             src.Put(OrderIn("A-100", Status::kConfirmed));
             o.RequireRelease = true;
             o.ReleaseGuard = [&](const Context&, const tenant::ID&, const OrderNumber&) { return kNoRelease; };
           },
       .exactly = kNoRelease},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    WriteOptions options;
    if (c.setup) c.setup(source, options);
    // A default OrderNumber is the empty one that IsZero reports; Num is left to real numbers.
    const OrderNumber number = c.number.empty() ? OrderNumber() : Num(c.number);
    auto got = ChangeStatus(Context(), c.tenant, source, number, c.target, options);
    ASSERT_FALSE(got);
    EXPECT_TRUE(source.writes.empty());
    // One read at most, even for refusals that depend on the order; none for those decided by
    // tenant, number or target.
    EXPECT_EQ(source.reads.size(), c.reads ? 1U : 0U);
    if (c.exactly) {
      EXPECT_TRUE(errors::Is(got.error(), c.exactly)) << got.error().Text();
      // Errors of the source and of the guard must not be dressed up as an OrderError, or callers
      // would take them for a refusal by a rule of this package.
      EXPECT_EQ(errors::As<OrderError>(got.error()), nullptr);
      continue;
    }
    if (c.code.empty()) {
      EXPECT_TRUE(errors::Is(got.error(), tenant::kErrInvalid)) << got.error().Text();
      continue;
    }
    const auto* e = errors::As<OrderError>(got.error());
    ASSERT_NE(e, nullptr) << got.error().Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Value, c.value);
    EXPECT_EQ(e->From, c.from);
    EXPECT_EQ(e->To, c.to);
  }
}

TEST(ChangeStatus, NotFoundKeepsTheSourceError) {
  FakeSource source;
  // Nothing was put into the source, so the read itself reports not-found. The new error names the
  // number in its text and still leads to kErrNotFound through its cause.
  auto got = ChangeStatus(Context(), kPharmacy, source, Num("A-7"), Status::kInProcess, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(orders: "A-7" is unknown to the authoritative source)");
  EXPECT_TRUE(errors::Is(got.error(), kErrNotFound));
}

TEST(ChangeStatus, SameStatusWritesOnlyToResend) {
  // Counts guard calls. The options carrying this guard are shared by the first two blocks, and
  // the second adds the resend to them.
  int guarded = 0;
  WriteOptions options;
  options.ReleaseGuard = [&](const Context&, const tenant::ID&, const OrderNumber&) {
    ++guarded;
    return Error();
  };
  {
    // Without a resend the result is a success that reports no change: Updated is true because the
    // order has the target already, while Changed stays false.
    FakeSource source;
    source.Put(OrderIn("A-3", Status::kInProcess));
    auto got = ChangeStatus(Context(), kPharmacy, source, Num("A-3"), Status::kInProcess, options);
    ASSERT_TRUE(got) << got.error().Text();
    StatusResult want;
    want.Updated = true;
    want.Status = Status::kInProcess;
    EXPECT_EQ(got->Updated, want.Updated);
    EXPECT_EQ(got->Status, want.Status);
    EXPECT_FALSE(got->Changed || got->CachePending || got->ViaDashboard || got->Queued);
    EXPECT_TRUE(source.writes.empty());
    EXPECT_EQ(guarded, 0) << "3 to 3 needs no release";
  }
  {
    // The same 3 to 3 with a mail to send must reach the writer, since the write is what carries
    // the mail.
    FakeSource source;
    source.Put(OrderIn("A-3", Status::kInProcess));
    options.Resend = true;
    options.SendMail = true;
    options.MailTemplateID = "tpl-inprocess";
    auto got = ChangeStatus(Context(), kPharmacy, source, Num("A-3"), Status::kInProcess, options);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(source.writes.size(), 1U);
    // From equals the target here, which is how a writer can tell a resend from a real change.
    EXPECT_EQ(source.writes[0].Options.From, Status::kInProcess);
    EXPECT_EQ(source.writes[0].Options.MailTemplateID, "tpl-inprocess");
  }
  {
    // A resend flag without a mail is no resend.
    FakeSource source;
    source.Put(OrderIn("A-3", Status::kInProcess));
    // Fresh options, because the shared ones have SendMail set by now.
    WriteOptions plain;
    plain.Resend = true;
    ASSERT_TRUE(ChangeStatus(Context(), kPharmacy, source, Num("A-3"), Status::kInProcess, plain));
    EXPECT_TRUE(source.writes.empty());
  }
}

// Covers what happens between the last check and the write: stale options are replaced, unused
// mail fields removed and remembered reads dropped.
TEST(ChangeStatus, WritesPreparedOptionsAndForgetsReads) {
  FakeFromOrderSource source;
  orders::Order order = OrderIn("A-9", Status::kConfirmed);
  order.ShopID = "shop-9";
  source.Put(order);
  WriteOptions options;
  // Neither SendMail nor SendBcc is set, so all four mail fields must be gone at the writer.
  // MailText is set but empty on purpose: it has to arrive as absent, not as an empty text.
  options.MailTemplateID = "tpl";
  options.MailSubject = "Betreff";
  options.MailText = "";
  options.MailValues = {{"name", "Weber"}};
  // Deliberately wrong; the writer must see kConfirmed, the status as read.
  options.From = Status::kComplete;

  // In this context ReadOnce remembers its result. The first call below runs the loader and brings
  // fresh_reads to 1.
  const Context ctx = ReuseReads(Context());
  int fresh_reads = 0;
  auto remembered = [&](const Context&) -> Result<int> { return ++fresh_reads; };
  ASSERT_TRUE(ReadOnce<int>(ctx, kPharmacy, Num("A-9"), remembered));

  // Runs inside the write. A result of 1 would mean that the old read was still remembered and a
  // writer checking its work would see stale data.
  source.on_write = [&](const testing::RecordedWrite&) {
    EXPECT_EQ(*ReadOnce<int>(ctx, kPharmacy, Num("A-9"), remembered), 2) << "forgotten before the write";
  };
  auto got = ChangeStatus(ctx, kPharmacy, source, Num("A-9"), Status::kManufactured, options);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Changed);
  ASSERT_EQ(source.writes.size(), 1U);
  const auto& w = source.writes[0];
  // This fake also implements FromOrderWriter, so WriteFrom must choose that entry and pass on the
  // order already read.
  EXPECT_TRUE(w.FromOrder);
  EXPECT_EQ(w.Target, Status::kManufactured);
  EXPECT_EQ(w.Options.From, Status::kConfirmed);
  EXPECT_EQ(w.Options.MailTemplateID, "");
  EXPECT_FALSE(w.Options.MailSubject.has_value());
  EXPECT_FALSE(w.Options.MailText.has_value());
  EXPECT_TRUE(w.Options.MailValues.empty());
  // Exactly one further read: 1 would mean the hook never ran, 3 that something loaded the order
  // once more.
  EXPECT_EQ(fresh_reads, 2);
}

TEST(WriteFrom, NotFoundBecomesAnOrderError) {
  const orders::Order order = OrderIn("B-1", Status::kConfirmed);
  FakeSource plain;
  // The sentinel is wrapped, as a real writer would return it, so a plain equality test in
  // WriteFrom would miss it.
  plain.answers.push_back(Fail(errors::Errorf("shop: write: %w", kErrNotFound)));
  auto got = WriteFrom(Context(), kPharmacy, plain, Status::kInProcess, order, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "order.not_found");
  EXPECT_EQ(errors::As<OrderError>(got.error())->Value, "B-1");
  // The whole chain survives in Cause, including the writer's own prefix.
  EXPECT_EQ(errors::As<OrderError>(got.error())->Cause.Text(), "shop: write: orders: not found");
  // FakeSource offers no FromOrderWriter, so the write went through plain SetStatus.
  EXPECT_FALSE(plain.writes[0].FromOrder);

  // An OrderError that wraps the sentinel already stays as it is.
  OrderError own(kCodeStatusPending);
  // errors::Is finds not-found here as well; only the check for an existing OrderError keeps the
  // code from turning into "order.not_found".
  own.Cause = kErrNotFound;
  plain.answers.push_back(Fail(own.ToError()));
  got = WriteFrom(Context(), kPharmacy, plain, Status::kInProcess, order, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "order.status_pending");

  const Error other = errors::New("shop: busy");
  plain.answers.push_back(Fail(other));
  got = WriteFrom(Context(), kPharmacy, plain, Status::kInProcess, order, {});
  // Equality, not errors::Is: an unrelated error comes back without any wrapping.
  EXPECT_EQ(got.error(), other);
}

TEST(StatusRoute, MailGoesOnlyThroughTheDashboard) {
  auto primary = std::make_shared<FakeSource>();
  auto dashboard = std::make_shared<FakeSource>();
  const OrderNumber n = Num("C-1");
  // A blind copy alone already counts as a mail and takes the dashboard path.
  WriteOptions bcc;
  bcc.SendBcc = true;

  // Without a dashboard the mail write is refused. Falling back to the primary would change the
  // status and silently lose the mail, hence the check that the primary saw nothing.
  auto without = NewStatusRoute(primary, nullptr);
  auto refused = without->SetStatus(Context(), kPharmacy, n, Status::kInProcess, bcc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "order.mail_unsupported");
  EXPECT_TRUE(primary->writes.empty());
  auto plain = without->SetStatus(Context(), kPharmacy, n, Status::kInProcess, {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ViaDashboard);
  EXPECT_EQ(primary->writes.size(), 1U);

  auto with = NewStatusRoute(primary, dashboard);
  auto mailed = with->SetStatus(Context(), kPharmacy, n, Status::kInProcess, bcc);
  ASSERT_TRUE(mailed);
  EXPECT_TRUE(mailed->ViaDashboard);
  EXPECT_EQ(dashboard->writes.size(), 1U);
  // Still the one plain write from above; the mailed write did not go to both writers.
  EXPECT_EQ(primary->writes.size(), 1U);
  // A dashboard failure reaches the caller unchanged, with no second attempt through the primary.
  dashboard->answers.push_back(Fail(errors::New("dashboard: signed out")));
  EXPECT_EQ(with->SetStatus(Context(), kPharmacy, n, Status::kInProcess, bcc).error().Text(), "dashboard: signed out");

  // The reverse gap: a dashboard does not stand in for a missing primary, even though this write
  // carries no mail.
  auto headless = NewStatusRoute(nullptr, dashboard);
  EXPECT_EQ(CodeOf(headless->SetStatus(Context(), kPharmacy, n, Status::kInProcess, {}).error()), "internal.error");
}

TEST(BulkStatusRequest, PlanDeduplicatesWithinTheCeiling) {
  auto numbers = [](int distinct, int total) {
    std::vector<OrderNumber> out;
    // The index wraps around at distinct: numbers(20, 25) yields N-0 to N-19 and then N-0 to N-4
    // again.
    for (int i = 0; i < total; ++i) out.push_back(Num("N-" + std::to_string(i % distinct)));
    return out;
  };
  // 25 entries but 20 distinct numbers, exactly the ceiling, so the limit must be applied after
  // duplicates are dropped.
  BulkStatusRequest req{.Numbers = numbers(20, 25),
                        .Target = Status::kPickupReady,
                        .ShopID = "shop-1",
                        .SendMail = true,
                        .MailTemplateID = "tpl"};
  auto plan = req.Plan();
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->size(), 20U);
  EXPECT_EQ((*plan)[0].Number, Num("N-0"));
  EXPECT_EQ((*plan)[19].Number, Num("N-19"));
  EXPECT_EQ((*plan)[0].ShopID, "") << "the shop identifier belongs to one order";
  EXPECT_TRUE((*plan)[0].SendMail);
  EXPECT_EQ((*plan)[0].MailTemplateID, "tpl");

  // One distinct number too many. Count reports the 21 found and Limit the 20 allowed.
  req.Numbers = numbers(21, 21);
  auto many = req.Plan();
  ASSERT_FALSE(many);
  EXPECT_EQ(CodeOf(many.error()), "order.too_many");
  EXPECT_EQ(errors::As<OrderError>(many.error())->Count, 21);
  EXPECT_EQ(errors::As<OrderError>(many.error())->Limit, 20);

  req.Numbers = {};
  EXPECT_EQ(CodeOf(req.Plan().error()), "validation.required");
  // One empty number between two good ones fails the whole list; it is not skipped.
  req.Numbers = {Num("N-1"), OrderNumber(), Num("N-2")};
  EXPECT_EQ(CodeOf(req.Plan().error()), "validation.malformed");

  // Two entries, one order: ShopID survives because the distinct count decides.
  req.Numbers = {Num("N-1"), Num("N-1")};
  plan = req.Plan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1U);
  EXPECT_EQ((*plan)[0].ShopID, "shop-1");

  // The request still holds valid numbers from the step above, so these refusals can only come
  // from the target. 200 shows that the upper bound covers more than the value 13.
  for (Status bad : {Status::kNone, Status::kUnrecognized, static_cast<Status>(200)}) {
    req.Target = bad;
    EXPECT_EQ(CodeOf(req.Plan().error()), "order.status_unknown");
  }
  // Known statuses that no status change may aim for; the refusal carries the status name as its
  // Value.
  for (Status bad : {Status::kNew, Status::kConfirmed, Status::kCanceled}) {
    req.Target = bad;
    auto refused = req.Plan();
    EXPECT_EQ(CodeOf(refused.error()), "order.status_not_settable");
    EXPECT_EQ(errors::As<OrderError>(refused.error())->Value, String(bad));
  }
}

}  // namespace
}  // namespace veltrano::orders
