/*
 * Tests the countersignature from its stored bytes up to the status guard. The record tests need
 * no store and compare with fixed bytes and a fixed hash. The fixture runs the approvals on a
 * document store from the Postgres fixture, while orders, clock and switch are fakes that a test
 * can change midway. The last tests put the status source and the policy workflow on top. Order
 * 1001 runs through them: SetUp files it, and intakeOrder rebuilds an equal copy, so a fresh copy
 * leads to the same record.
 */
#include "server/app/orders/intake_approvals.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/app/services/order_workflow.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using batchproduction::AccountRole;
using batchproduction::AccountSource;

// A fixed key, so a MAC can be recomputed in a test. AlteredRecordsNeverApprove uses a different
// one to show that the key matters.
const std::string kKey(32, 'k');

std::shared_ptr<release::Signer> testSigner() { return release::NewSigner(kKey).value(); }

// Required and not approved.
orders::IntakeApproval openApproval() {
  orders::IntakeApproval a;
  // The other members keep their defaults, so comparing with this value also shows that a refused
  // record gives away no signer, time or method.
  a.Required = true;
  return a;
}

orders::OrderNumber number(std::string_view text) { return orders::ParseOrderNumber(text).value(); }

// An order that lacks nothing but the approval: confirmed, paid, prescription received. Tests
// change a member or two to reach one rule, and repeated calls give equal orders.
orders::Order intakeOrder(std::string_view num = "1001") {
  orders::Order o;
  o.Number = number(num);
  o.ShopID = "sh-7";
  o.IntakeFingerprint = "abc";
  o.Status = orders::Status::kConfirmed;
  o.Payment = orders::PaymentStatus::kPaid;
  o.Prescription = orders::PrescriptionStatus::kReceived;
  o.Channel = orders::Channel::kShipping;
  // The fraction of a second has to survive the way through stored JSON, because verified compares
  // the creation time exactly.
  o.CreatedAt = time::Date(2026, 3, 1, 8, 30, 0, 120000000);
  return o;
}

// Orders by number; a lookup can be made to answer under another number.
class fakeOrders final : public orders::Source {
 public:
  void put(orders::Order o) {
    // ConcurrentApprovalsMeetAtTheInsert reads orders from two threads, so access to the map is
    // locked.
    std::lock_guard lock(mu_);
    orders_[o.Number.String()] = std::move(o);
  }
  Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    std::lock_guard lock(mu_);
    auto it = orders_.find(n.String());
    // Wrapped on purpose: the approvals have to find kErrNotFound inside the chain with
    // errors::Is, not by direct comparison.
    if (it == orders_.end()) return Fail(errors::Wrap("fake", orders::kErrNotFound));
    return it->second;
  }
  Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                    const orders::Query&) override {
    return std::vector<orders::Order>{};
  }
  // Counts the write and reports success but leaves the stored order alone, so each StatusGuard
  // case starts from the same confirmed order.
  Result<orders::StatusResult> SetStatus(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                         orders::Status target, const orders::WriteOptions&) override {
    ++writes;
    orders::StatusResult r;
    r.Updated = true;
    r.Changed = true;
    r.Status = target;
    return r;
  }
  int writes = 0;

 private:
  std::mutex mu_;
  std::map<std::string, orders::Order> orders_;
};

class fakeSwitch final : public intakeApprovalSwitch {
 public:
  Result<bool> IntakeApprovalEnabled(const Context&, const tenant::ID&) override { return on; }
  // Read anew at each call, so a test can flip it without rebuilding the approvals.
  bool on = true;
};

// Builds a real PNG and sends it through ParseDrawing, which yields a drawing that both Validate
// and ValidateCanonical accept.
signatures::Drawing canonicalDrawing() {
  using signatures::testpng::Pixel;
  const std::string png =
      signatures::testpng::Make(signatures::testpng::Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t y) {
        // Draws an opaque black diagonal of twelve pixels, from 0,0 to 11,11, on white.
        return x == y ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
      });
  return signatures::ParseDrawing(codec::Base64Encode(png)).value();
}

TEST(IntakeRecordForm, DocumentIDIsTheHashOfNumberAndFingerprint) {
  // A fixed value, because the id is the only way back to a stored record: a changed hash input
  // would leave existing approvals unfound.
  EXPECT_EQ(intakeDocumentID("1001", "abc"), "50956cab597bc4c40e81e127309e58e4d8233c270b90e6c9c8e9d3cf6adb4cca");
  // Both pairs read "1001abc" when joined; only the zero byte between the parts keeps them apart.
  EXPECT_NE(intakeDocumentID("1001", "abc"), intakeDocumentID("1001a", "bc"));
}

// A complete version 1 record. Its signature is a placeholder, which is enough because the form
// tests look at bytes and rules and never verify.
intakeRecord goldenRecord() {
  intakeRecord r;
  // The angle brackets and the ampersand come out as unicode escapes. The MAC covers the escaped
  // text, so an encoder that wrote them plainly would break stored signatures.
  r.Fingerprint = "f<p>&";
  r.Schema = std::string(kIntakeSchemaV1);
  r.Tenant = "apotheke-nord";
  r.OrderNumber = "1001";
  r.ShopID = "sh-7";
  // 120 milliseconds are written as .12, without trailing zeros.
  r.CreatedAt = time::Date(2026, 3, 1, 8, 30, 0, 120000000);
  r.SignedBy = "Anna Apo";
  r.SignedAt = time::Date(2026, 3, 2, 9, 0, 0);
  // Role and source are encoded as numbers, both 2 here, so renumbering either enum would change
  // the signed bytes.
  r.Account = {"u-1", "anna", AccountRole::kPharmacist, AccountSource::kSettings, "apotheke-nord"};
  r.Signature = "00ff";
  r.Algorithm = std::string(release::kAlgorithmHMAC);
  return r;
}

TEST(IntakeRecordForm, GoldenBytesOfBothVersions) {
  // Ends after the account's closing brace with the record itself still open, so each expectation
  // adds its own tail.
  const std::string head =
      R"({"fingerprint":"f\u003cp\u003e\u0026","schema":"veltrano.order-intake.v1","tenant":"apotheke-nord",)"
      R"("orderNumber":"1001","shopId":"sh-7","createdAt":"2026-03-01T08:30:00.12Z","signedBy":"Anna Apo",)"
      R"("signedAt":"2026-03-02T09:00:00Z","account":{"ID":"u-1","Username":"anna","Role":2,"Source":2,)"
      R"("Tenant":"apotheke-nord"})";
  intakeRecord v1 = goldenRecord();
  EXPECT_EQ(v1.encode().value(), head + R"(,"signature":"00ff","algorithm":"HMAC-SHA256"})");
  // The payload has no signature and algorithm keys at all, not keys with empty values.
  EXPECT_EQ(v1.payload().value(), head + "}");

  intakeRecord v2 = goldenRecord();
  v2.Schema = std::string(kIntakeSchemaV2);
  v2.Method = std::string(kIntakeMethodDrawn);
  v2.Drawing = canonicalDrawing();
  std::string head2 = head;
  // The first "v1" in the text is the one in the schema, so nothing but the version changes.
  head2.replace(head2.find("v1"), 2, "v2");
  // Signature and algorithm are still set on v2. Payload drops them, so the method follows the
  // account directly.
  EXPECT_EQ(v2.payload().value(), head2 + R"(,"method":"drawn","drawing":{"image":")" + v2.Drawing->Image + R"("}})");

  // Decoding and re-encoding the stored bytes reproduces the signed payload exactly.
  intakeRecord back;
  // Unmarshal returns an Error, so false means the bytes were decoded.
  ASSERT_FALSE(json::Unmarshal(v2.encode().value(), back));
  EXPECT_EQ(back.payload().value(), v2.payload().value());
}

TEST(IntakeRecordForm, MethodMustFitTheSchema) {
  intakeRecord v1 = goldenRecord();
  EXPECT_TRUE(v1.validMethod());
  // Version 1 takes no method at all, not even the one that version 2 requires.
  v1.Method = "drawn";
  EXPECT_FALSE(v1.validMethod());
  intakeRecord v2 = goldenRecord();
  v2.Schema = std::string(kIntakeSchemaV2);
  v2.Method = "drawn";
  EXPECT_FALSE(v2.validMethod());  // no drawing
  v2.Drawing = signatures::Drawing{"bm90IGEgcG5n"};
  EXPECT_FALSE(v2.validMethod());  // not a drawing that decodes
  v2.Drawing = canonicalDrawing();
  EXPECT_TRUE(v2.validMethod());
  // Method and drawing still satisfy version 2, so the unknown schema alone causes the refusal.
  v2.Schema = "veltrano.order-intake.v3";
  EXPECT_FALSE(v2.validMethod());
}

class IntakeApprovalsTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base may have skipped or failed its own set-up; store_ must not be used then.
    if (IsSkipped() || HasFatalFailure()) return;
    // An aliasing pointer: it points at the documents but shares ownership of the store, so the
    // store lives as long as anyone holds its documents.
    docs_ = std::shared_ptr<store::Documents>(store_, &store_->Documents());
    orders_->put(intakeOrder());
    // The null is the workflow reader. Without it the rule has no policy, and the order's own
    // NeedsIntakeApproval decides.
    approvals_ = std::make_shared<orderIntakeApprovals>(
        orderIntakeApprovals::Deps{docs_, orders_, signer_, clock_, nullptr, switch_});
  }

  // Passes accountAdmits and ValidFor as it stands, because its tenant is the fixture's. Refusal
  // tests spoil one member at a time.
  httpapi::ReleaseApprover approver(AccountRole role = AccountRole::kPharmacist) const {
    return {"Anna Apo", {"u-1", "anna", role, AccountSource::kPlatform, tenant_.String()}};
  }

  // The stored record of the order, decoded.
  intakeRecord storedRecord(const orders::Order& o) {
    auto rec = docs_->Get(Context(), tenant_, store::kOrderIntakeApprovals,
                          intakeDocumentID(o.Number.String(), o.IntakeFingerprint));
    // ASSERT needs a function that returns void, so a missing record is noted as a failure here
    // and an empty one is returned.
    EXPECT_TRUE(rec) << rec.error().Text();
    intakeRecord r;
    if (rec) {
      EXPECT_FALSE(json::Unmarshal(rec->Payload, r));
    }
    return r;
  }

  // Overwrites the stored bytes of the order's record.
  void storeBytes(const orders::Order& o, std::string bytes) {
    store::PutRequest put;
    put.ID = intakeDocumentID(o.Number.String(), o.IntakeFingerprint);
    put.Payload = std::move(bytes);
    // Minus one writes over whatever is stored, where the version 0 used by approve would be
    // refused.
    put.ExpectedVersion = -1;
    ASSERT_TRUE(docs_->Put(Context(), tenant_, store::kOrderIntakeApprovals, put));
  }

  std::shared_ptr<store::Documents> docs_;
  std::shared_ptr<fakeOrders> orders_ = std::make_shared<fakeOrders>();
  std::shared_ptr<release::Signer> signer_ = testSigner();
  // The 500 nanoseconds have to survive storing too, because the approval read back is compared
  // with the clock's own time.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0, 500));
  std::shared_ptr<fakeSwitch> switch_ = std::make_shared<fakeSwitch>();
  std::shared_ptr<orderIntakeApprovals> approvals_;
};

TEST_F(IntakeApprovalsTest, ApprovingSignsStoresAndVerifies) {
  const orders::Order o = intakeOrder();
  auto before = approvals_->Approval(Context(), tenant_, o);
  ASSERT_TRUE(before) << before.error().Text();
  // With no record yet the answer is open, not an error.
  EXPECT_EQ(*before, (openApproval()));

  auto approved = approvals_->Approve(Context(), tenant_, o.Number, approver());
  ASSERT_TRUE(approved) << approved.error().Text();
  // The same value is expected from the signing call, from reading the record back and from a
  // second approval an hour later.
  const orders::IntakeApproval want{true, true, "Anna Apo", clock_->Now(), "internal"};
  EXPECT_EQ(*approved, want);
  EXPECT_EQ(approvals_->Approval(Context(), tenant_, o).value(), want);

  const intakeRecord rec = storedRecord(o);
  EXPECT_EQ(rec.Schema, kIntakeSchemaV1);
  EXPECT_EQ(rec.Algorithm, "HMAC-SHA256");
  // Recomputed from the decoded record, which shows that the MAC covers the payload as stored and
  // was made under this label.
  EXPECT_EQ(rec.Signature, signer_->MAC(release::Label::kInternalRelease, rec.payload().value()));

  // A second approval returns the stored one and writes nothing.
  clock_->Advance(std::chrono::hours(1));
  // The clock now stands at ten, so a record written again would no longer say nine.
  EXPECT_EQ(approvals_->Approve(Context(), tenant_, o.Number, approver()).value(), want);
  EXPECT_EQ(storedRecord(o).SignedAt, want.SignedAt);

  // The list read agrees, and an order without fingerprint is not looked up.
  orders::Order bare = intakeOrder("1002");
  // This order is never filed with the fake source: Approvals judges the orders it is given and
  // does not read them.
  bare.IntakeFingerprint.clear();
  auto list = approvals_->Approvals(Context(), tenant_, {o, bare});
  ASSERT_TRUE(list) << list.error().Text();
  // The answers keep the order of the list, the signed one first and the one without fingerprint
  // second.
  EXPECT_EQ(*list, (std::vector<orders::IntakeApproval>{want, openApproval()}));

  // Changed products: a new fingerprint, open again.
  orders::Order changed = o;
  // The document id contains the fingerprint, so the earlier record is not even found for this
  // order.
  changed.IntakeFingerprint = "abd";
  EXPECT_EQ(approvals_->Approval(Context(), tenant_, changed).value(), openApproval());
}

TEST_F(IntakeApprovalsTest, DrawnApprovalsAndTheirRefusals) {
  const orders::Order o = intakeOrder();
  // Order and approver are fine, so the refusal can only come from the image.
  auto bad = approvals_->ApproveDrawn(Context(), tenant_, o.Number, approver(), signatures::Drawing{"bm90"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(apperr::HasCode(bad.error(), "validation.failed")) << bad.error().Text();
  const auto app = apperr::From(bad.error());
  ASSERT_TRUE(app);
  // The refusal has to name the field that was wrong, not just say that the input failed.
  const auto* fields = app->Params().Find("fields");
  ASSERT_NE(fields, nullptr);
  ASSERT_EQ(fields->AsFields().size(), 1u);
  EXPECT_EQ(fields->AsFields()[0].Field.String(), "signatureImage");
  EXPECT_EQ(std::string(fields->AsFields()[0].Code), "validation.malformed");
  // An empty image is caught by a condition of its own, ahead of ValidateCanonical.
  EXPECT_FALSE(approvals_->ApproveDrawn(Context(), tenant_, o.Number, approver(), signatures::Drawing{}));

  httpapi::ReleaseApprover noUser = approver();
  // Account id, role and tenant still satisfy accountAdmits, so the refusal comes from the
  // ValidFor test that only ApproveDrawn makes.
  noUser.Account.Username.clear();  // fails ValidFor
  auto refused = approvals_->ApproveDrawn(Context(), tenant_, o.Number, noUser, canonicalDrawing());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "authz.forbidden"));

  // The refusals above stored nothing; otherwise this call would return the earlier record instead
  // of signing version 2.
  auto drawn = approvals_->ApproveDrawn(Context(), tenant_, o.Number, approver(), canonicalDrawing());
  ASSERT_TRUE(drawn) << drawn.error().Text();
  EXPECT_EQ(drawn->Method, "drawn");
  // Reading it back verifies the version 2 record, drawing included, against the order.
  EXPECT_EQ(approvals_->Approval(Context(), tenant_, o).value().Method, "drawn");
  EXPECT_EQ(storedRecord(o).Schema, kIntakeSchemaV2);
}

TEST_F(IntakeApprovalsTest, ApproverTable) {
  struct Case {
    std::string name;
    // Spoils or varies one member of an approver who would otherwise be admitted.
    std::function<void(httpapi::ReleaseApprover&)> change;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"admin", [](auto& a) { a.Account.Role = AccountRole::kAdmin; }, true},
      {"pharmacist", [](auto&) {}, true},
      {"assistant", [](auto& a) { a.Account.Role = AccountRole::kAssistant; }, true},
      {"role 0", [](auto& a) { a.Account.Role = AccountRole{0}; }, false},
      {"role 4", [](auto& a) { a.Account.Role = AccountRole{4}; }, false},
      {"another pharmacy", [](auto& a) { a.Account.Tenant = "apotheke-sued"; }, false},
      {"empty id", [](auto& a) { a.Account.ID.clear(); }, false},
      {"blank name", [](auto& a) { a.Name = " \t"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new order for each case, numbered 200 to 207. With a single order, the second admitted
    // case would just get back the first one's approval.
    orders::Order o = intakeOrder("20" + std::to_string(n++));
    orders_->put(o);
    httpapi::ReleaseApprover a = approver();
    c.change(a);
    auto got = approvals_->Approve(Context(), tenant_, o.Number, a);
    if (c.admitted) {
      EXPECT_TRUE(got && got->Approved) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(apperr::HasCode(got.error(), "authz.forbidden")) << c.name << ": " << got.error().Text();
    }
  }
}

TEST_F(IntakeApprovalsTest, ApprovalRefusals) {
  // Gives "ok", the application code, or the plain text of an error without a code, so a wrong
  // outcome is readable in the failure.
  auto codeOf = [&](std::string_view num) {
    auto got = approvals_->Approve(Context(), tenant_, number(num), approver());
    return got ? std::string("ok") : apperr::From(got.error()) ? apperr::From(got.error())->Code() : got.error().Text();
  };
  // The fake's wrapped kErrNotFound has to arrive as the application's own code.
  EXPECT_EQ(codeOf("9999"), "resource.not_found");

  // A reader that answers under another number.
  orders::Order misfiled = intakeOrder("3003");
  class mismatching final : public orders::Reader {
   public:
    Result<orders::Order> Order(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
      return intakeOrder("3004");
    }
    Result<std::vector<orders::Order>> OrdersByStatus(const Context&, const tenant::ID&, orders::Status,
                                                      const orders::Query&) override {
      return std::vector<orders::Order>{};
    }
  };
  // The same parts as the fixture's approvals except for the reader, so the mismatch is the only
  // cause of the refusal.
  auto other = std::make_shared<orderIntakeApprovals>(
      orderIntakeApprovals::Deps{docs_, std::make_shared<mismatching>(), signer_, clock_, nullptr, switch_});
  auto mismatch = other->Approve(Context(), tenant_, misfiled.Number, approver());
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(apperr::HasCode(mismatch.error(), "order.source_mismatch"));

  orders::Order noFingerprint = intakeOrder("3005");
  // The order still needs an approval, but there is no fingerprint to bind one to.
  noFingerprint.IntakeFingerprint.clear();
  orders_->put(noFingerprint);
  EXPECT_EQ(codeOf("3005"), "resource.precondition_failed");

  orders::Order pastIntake = intakeOrder("3006");
  // An order in process needs no intake approval, so there is nothing to sign even though its
  // fingerprint is present.
  pastIntake.Status = orders::Status::kInProcess;
  orders_->put(pastIntake);
  EXPECT_EQ(codeOf("3006"), "resource.precondition_failed");

  // With the switch off no order needs an approval, and signing one anyway is refused.
  switch_->on = false;
  EXPECT_EQ(codeOf("1001"), "resource.precondition_failed");
  switch_->on = true;

  // Order 1001 is still unsigned at this point, so the call gets past the return of a stored
  // approval and reaches the clock.
  clock_->Set(time::Time{});
  EXPECT_EQ(codeOf("1001"), "internal.unavailable");

  // Only the missing signer matters here: no workflow reader is allowed, and a null switch counts
  // as on.
  auto missing = std::make_shared<orderIntakeApprovals>(
      orderIntakeApprovals::Deps{docs_, orders_, nullptr, clock_, nullptr, nullptr});
  auto unavailable = missing->Approve(Context(), tenant_, number("1001"), approver());
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(apperr::HasCode(unavailable.error(), "internal.unavailable"));
}

// A record that was changed in any of these ways counts as no approval, and the read itself still
// succeeds. Every case starts from the good record, so the changes do not add up.
TEST_F(IntakeApprovalsTest, AlteredRecordsNeverApprove) {
  const orders::Order o = intakeOrder();
  ASSERT_TRUE(approvals_->Approve(Context(), tenant_, o.Number, approver()));
  const intakeRecord good = storedRecord(o);
  const std::string bytes = good.encode().value();

  struct Case {
    std::string name;
    std::function<std::string()> bytes;
  };
  auto edited = [&](std::function<void(intakeRecord&)> f) {
    // Captured by value, because f is a parameter of edited and is gone by the time a case runs.
    return [=] {
      intakeRecord r = good;
      f(r);
      return r.encode().value();
    };
  };
  // The flipped role and the altered byte still describe the order, so only the MAC turns them
  // away. The empty signature is refused before Verify is asked, and the other cases already fail
  // the comparison with the order.
  const std::vector<Case> cases = {
      {"another tenant", edited([](auto& r) { r.Tenant = "apotheke-sued"; })},
      {"shifted createdAt", edited([](auto& r) { r.CreatedAt = r.CreatedAt.Add(std::chrono::nanoseconds(1)); })},
      {"flipped role", edited([](auto& r) { r.Account.Role = AccountRole::kAdmin; })},
      {"role out of range", edited([](auto& r) { r.Account.Role = AccountRole{4}; })},
      {"other shop id", edited([](auto& r) { r.ShopID = "sh-8"; })},
      {"blank signer", edited([](auto& r) { r.SignedBy = " "; })},
      {"empty signature", edited([](auto& r) { r.Signature.clear(); })},
      {"v1 with a method", edited([](auto& r) { r.Method = "drawn"; })},
      {"one byte altered",
       [&] {
         std::string b = bytes;
         // The name becomes "Bnna Apo": still valid JSON and not blank, so the bytes decode and
         // the comparison passes.
         b[b.find("Anna Apo")] = 'B';
         return b;
       }},
  };
  for (const Case& c : cases) {
    storeBytes(o, c.bytes());
    auto got = approvals_->Approval(Context(), tenant_, o);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, openApproval()) << c.name;
  }

  storeBytes(o, "not json");
  // Unlike the cases above this is an error, because nothing can be said about a record that does
  // not decode.
  EXPECT_FALSE(approvals_->Approval(Context(), tenant_, o));

  // A record signed under another key lapses.
  storeBytes(o, bytes);
  auto otherKey = std::make_shared<orderIntakeApprovals>(orderIntakeApprovals::Deps{
      docs_, orders_, release::NewSigner(std::string(32, 'x')).value(), clock_, nullptr, switch_});
  // The same bytes approve under the fixture's signer in the next line, so the key makes the
  // difference.
  EXPECT_FALSE(otherKey->Approval(Context(), tenant_, o).value().Approved);
  EXPECT_TRUE(approvals_->Approval(Context(), tenant_, o).value().Approved);
}

// The calls may overlap or run one after the other. The slower one either finds the record in its
// first read or has its insert refused and reads again, and both ways end in the stored approval.
TEST_F(IntakeApprovalsTest, ConcurrentApprovalsMeetAtTheInsert) {
  const orders::Order o = intakeOrder();
  // Filled with an error, so a caller that never ran fails the assertions below.
  std::vector<Result<orders::IntakeApproval>> got(2, Fail(errors::New("not run")));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    // The index is copied because the loop goes on while the thread runs. Each thread writes its
    // own element, so the results need no lock.
    callers.emplace_back([&, i] { got[i] = approvals_->Approve(Context(), tenant_, o.Number, approver()); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(got[0]) << got[0].error().Text();
  ASSERT_TRUE(got[1]) << got[1].error().Text();
  EXPECT_EQ(*got[0], *got[1]);
  auto page = docs_->List(Context(), tenant_, store::kOrderIntakeApprovals, {});
  ASSERT_TRUE(page) << page.error().Text();
  // Both callers derive the same document id, so one record is left, not one for each caller.
  EXPECT_EQ(page->Records.size(), 1u);
}

TEST_F(IntakeApprovalsTest, AdmissionCheck) {
  struct Case {
    std::string name;
    std::function<void(orders::Order&)> change;
    // The approval switch, the skip argument of check and the expected outcome, in this order in
    // each row.
    bool switchOn;
    bool skip;
    bool admitted;
  };
  // With the switch off or skip set the signature cannot be the cause, so a refusal in those rows
  // comes from the prescription or the payment.
  const std::vector<Case> cases = {
      {"unapproved", [](auto&) {}, true, false, false},
      {"unapproved, skipped", [](auto&) {}, true, true, true},
      {"switch off", [](auto&) {}, false, false, true},
      {"no prescription, switch off", [](auto& o) { o.Prescription = orders::PrescriptionStatus::kOpen; }, false, true,
       false},
      {"shipping unpaid, switch off", [](auto& o) { o.Payment = orders::PaymentStatus::kOpen; }, false, true, false},
      {"pickup unpaid, switch off",
       [](auto& o) {
         o.Payment = orders::PaymentStatus::kOpen;
         o.Channel = orders::Channel::kPickup;
       },
       false, false, true},
      {"on hold without prescription",
       [](auto& o) {
         o.Status = orders::Status::kOnHoldDocFeedback;
         o.Prescription = orders::PrescriptionStatus::kNone;
       },
       false, true, false},
      {"past intake without prescription",
       [](auto& o) {
         // With the switch on and no skip this order still passes: past intake neither the
         // prescription nor a signature is asked for.
         o.Status = orders::Status::kInProcess;
         o.Prescription = orders::PrescriptionStatus::kNone;
       },
       true, false, true},
  };
  for (const Case& c : cases) {
    orders::Order o = intakeOrder();
    c.change(o);
    switch_->on = c.switchOn;
    Error e = approvals_->check(Context(), tenant_, o, c.skip);
    if (c.admitted) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else {
      EXPECT_TRUE(apperr::HasCode(e, "resource.precondition_failed")) << c.name << ": " << e.Text();
    }
  }
  switch_->on = true;
  ASSERT_TRUE(approvals_->Approve(Context(), tenant_, number("1001"), approver()));
  // The same order as in the first row, which was refused; now its approval is stored. Check is
  // the form without skip.
  EXPECT_FALSE(approvals_->Check(Context(), tenant_, intakeOrder()));
}

// Records the gates it was asked.
class fakeWorkflow final : public orderWorkflow {
 public:
  Error advancement(const Context&, const tenant::ID&, bool skip, const orders::Order&) override {
    // The flags go into the text, so one list comparison covers the order of the gates and their
    // arguments.
    calls.push_back(std::string("advancement") + (skip ? " skip" : ""));
    return refuseAdvancement ? apperr::New("resource.precondition_failed") : Error{};
  }
  Error dispensing(const Context&, const tenant::ID&, orders::Status target, bool unattended,
                   const orders::Order&) override {
    calls.push_back("dispensing " + orders::String(target) + (unattended ? " unattended" : ""));
    return {};
  }
  std::vector<std::string> calls;
  // Only advancement can be made to refuse; dispensing admits each call.
  bool refuseAdvancement = false;
};

TEST_F(IntakeApprovalsTest, StatusGuard) {
  auto workflow = std::make_shared<fakeWorkflow>();
  intakeOrderSource guarded(orders_, approvals_, workflow);
  struct Case {
    orders::Status target;
    std::vector<std::string> calls;
  };
  // A forward move asks advancement, and one that hands the goods out asks dispensing after it.
  // Cancelling and putting on hold ask neither.
  const std::vector<Case> cases = {
      {orders::Status::kInProcess, {"advancement"}},
      {orders::Status::kDelivered, {"advancement", "dispensing delivered"}},
      {orders::Status::kCanceled, {}},
      {orders::Status::kOnHoldDocFeedback, {}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the list holds only what this target asked.
    workflow->calls.clear();
    // Order 1001 has no approval, yet the forward moves pass: with a workflow in place the
    // approvals' own check is not asked.
    auto got = guarded.SetStatus(Context(), tenant_, number("1001"), c.target, {});
    EXPECT_TRUE(got) << orders::String(c.target) << ": " << got.error().Text();
    EXPECT_EQ(workflow->calls, c.calls) << orders::String(c.target);
  }

  workflow->calls.clear();
  orders::WriteOptions opts;
  opts.SkipIntakeApproval = true;
  opts.Unattended = true;
  EXPECT_FALSE(guarded.admitStatus(Context(), tenant_, orders::Status::kComplete, intakeOrder(), opts));
  EXPECT_FALSE(guarded.admitUnattended(Context(), tenant_, orders::Status::kPickupReady, intakeOrder()));
  EXPECT_FALSE(guarded.admitUnattended(Context(), tenant_, orders::Status::kInProcess, intakeOrder()));
  // Three entries from three calls: complete asks both gates with the flags passed on, pickup
  // ready only dispensing, and in process nothing in the unattended form.
  EXPECT_EQ(workflow->calls, (std::vector<std::string>{"advancement skip", "dispensing complete unattended",
                                                       "dispensing pickupready unattended"}));

  workflow->refuseAdvancement = true;
  // Taken before the refused call; an unchanged count shows that the guard stopped ahead of the
  // wrapped source.
  const int writes = orders_->writes;
  EXPECT_FALSE(guarded.SetStatus(Context(), tenant_, number("1001"), orders::Status::kInProcess, {}));
  EXPECT_EQ(orders_->writes, writes);

  // Without a workflow the approvals' own check decides: the order is unapproved.
  intakeOrderSource plain(orders_, approvals_, nullptr);
  auto refused = plain.SetStatus(Context(), tenant_, number("1001"), orders::Status::kInProcess, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "resource.precondition_failed"));
  EXPECT_EQ(orders_->writes, writes);
}

TEST_F(IntakeApprovalsTest, TheWorkflowSeamKeepsTheRefusedApprovalAsCause) {
  // Supplies the default policy to the seam alone; the fixture's approvals still run without a
  // workflow reader.
  class defaults final : public httpapi::WorkflowReader {
   public:
    Result<workflow::Policy> Workflow(const Context&, const tenant::ID&) override { return workflow::Defaults(); }
  };
  policyWorkflow seam(std::make_shared<defaults>(), approvals_);
  Error refused = seam.Filling(Context(), tenant_, intakeOrder());
  const std::optional<apperr::Error> app = apperr::From(refused);
  ASSERT_TRUE(app) << refused.Text();
  EXPECT_EQ(app->Code(), "resource.precondition_failed");
  ASSERT_NE(app->Params().Find("reason"), nullptr);
  // The seam answers with a reason of its own and keeps the refusal of the approvals beneath it as
  // the cause, so both can be told apart.
  EXPECT_EQ(app->Params().Find("reason")->AsString(), "filling_approval_required");
  EXPECT_TRUE(apperr::HasCode(app->Cause(), "resource.precondition_failed")) << "the refused check is the cause";
  // Printable passes on the refusal of checkSignature; the two texts are compared so that neither
  // drifts from the other.
  EXPECT_EQ(seam.Printable(Context(), tenant_, intakeOrder()).error().Text(),
            approvals_->checkSignature(Context(), tenant_, intakeOrder()).Text());
  EXPECT_FALSE(seam.advancement(Context(), tenant_, true, intakeOrder())) << "skip leaves the approval out";
  // The same order and policy as in the line before, so only the skip flag separates admission
  // from refusal.
  EXPECT_TRUE(seam.advancement(Context(), tenant_, false, intakeOrder()));

  // Nothing changes but the stored approval, and the gates asked below then stop refusing the same
  // order.
  ASSERT_TRUE(approvals_->Approve(Context(), tenant_, number("1001"), approver()));
  EXPECT_FALSE(seam.Filling(Context(), tenant_, intakeOrder()));
  EXPECT_TRUE(seam.WorkingForm(Context(), tenant_, intakeOrder()).Text().empty());
}

}  // namespace
}  // namespace veltrano::app
