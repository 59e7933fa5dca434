/*
 * Signs, stores and verifies the countersignature of an order's intake, and stops forward status
 * writes that lack their admission. An approval is a JSON record with a MAC, filed under a hash of
 * order number and intake fingerprint, so a changed fingerprint leaves the order open again. Reads
 * settle the tenant's rule, fetch the record and pass it through verified, which compares it with
 * the order before checking the MAC. Signing runs that read first, then inserts, and reads again
 * if another caller was faster. The status source asks the workflow gates, or without them the
 * approvals' own check, before it writes.
 */
#include "server/app/orders/intake_approvals.h"

#include <map>
#include <utility>

#include <openssl/sha.h>

#include "base/codec.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

namespace {

// The three refusals used below: unavailable for a missing dependency or a clock at zero,
// precondition for an order whose state does not allow the step, forbidden for an approver who may
// not sign.
Error unavailable() { return apperr::New("internal.unavailable"); }
Error precondition() { return apperr::New("resource.precondition_failed"); }
Error forbidden() { return apperr::Forbidden("authz.forbidden"); }

// A closed list rather than a range test, so a role number from stored JSON that matches none of
// the three is refused.
bool knownRole(batchproduction::AccountRole r) {
  return r == batchproduction::AccountRole::kAdmin || r == batchproduction::AccountRole::kPharmacist ||
         r == batchproduction::AccountRole::kAssistant;
}

// The account may countersign for the pharmacy.
bool accountAdmits(const tenant::ID& tenant, std::string_view id, batchproduction::AccountRole role,
                   std::string_view account_tenant) {
  // Applied to the live approver in approve and to the account inside a stored record in verified,
  // so both are held to the same test.
  return account_tenant == tenant.String() && knownRole(role) && !id.empty();
}

// The statuses in which check still asks for prescription and payment. An order already in process
// is past them.
bool beforeIntake(orders::Status s) {
  return s == orders::Status::kNew || s == orders::Status::kConfirmed || orders::IsOnHold(s);
}

// The copied members become part of the signed bytes. A new member that is not omitted when empty
// would change the payload of records already stored, and their signatures would no longer match.
intakeAccount accountOf(const batchproduction::Account& a) {
  return intakeAccount{a.ID, a.Username, a.Role, a.Source, a.Tenant};
}

}  // namespace

void intakeAccount::JsonFields(json::Fields<intakeAccount>& f) {
  f.Field("ID", &intakeAccount::ID);
  f.Field("Username", &intakeAccount::Username);
  f.Field("Role", &intakeAccount::Role);
  f.Field("Source", &intakeAccount::Source);
  f.Field("Tenant", &intakeAccount::Tenant);
}

// The keys and their order are signed along with the values. Renaming or moving a field changes
// the payload rebuilt from an older record, which then lapses.
void intakeRecord::JsonFields(json::Fields<intakeRecord>& f) {
  f.Field("fingerprint", &intakeRecord::Fingerprint);
  f.Field("schema", &intakeRecord::Schema);
  f.Field("tenant", &intakeRecord::Tenant);
  f.Field("orderNumber", &intakeRecord::OrderNumber);
  f.Field("shopId", &intakeRecord::ShopID);
  f.Field("createdAt", &intakeRecord::CreatedAt);
  f.Field("signedBy", &intakeRecord::SignedBy);
  f.Field("signedAt", &intakeRecord::SignedAt);
  f.Field("account", &intakeRecord::Account);
  // Left out when empty: payload drops signature and algorithm just by clearing them, and a
  // version 1 record has no method or drawing key at all.
  f.Field("signature", &intakeRecord::Signature, json::kOmitEmpty);
  f.Field("algorithm", &intakeRecord::Algorithm, json::kOmitEmpty);
  f.Field("method", &intakeRecord::Method, json::kOmitEmpty);
  f.Field("drawing", &intakeRecord::Drawing, json::kOmitEmpty);
}

Result<std::string> intakeRecord::encode() const { return json::Marshal(*this); }

// Works on a copy, so the record keeps its signature. Approve calls this before the signature is
// set and verified calls it afterwards, and both get the same bytes.
Result<std::string> intakeRecord::payload() const {
  intakeRecord unsigned_record = *this;
  unsigned_record.Signature.clear();
  unsigned_record.Algorithm.clear();
  return unsigned_record.encode();
}

bool intakeRecord::validMethod() const {
  if (Schema == kIntakeSchemaV1) return Method.empty() && !Drawing;
  // Validate returns an Error, which is true when something is wrong, hence the negation.
  if (Schema == kIntakeSchemaV2) return Method == kIntakeMethodDrawn && Drawing && !Drawing->Validate();
  // An unknown schema is no valid approval, whatever else the record holds.
  return false;
}

std::string intakeDocumentID(std::string_view number, std::string_view fingerprint) {
  std::string input;
  input.reserve(number.size() + 1 + fingerprint.size());
  input.append(number);
  // Marks where the number ends. Without it "1001" with "abc" and "1001a" with "bc" would both
  // hash "1001abc" and share one document.
  input.push_back('\0');
  input.append(fingerprint);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The digest may contain zero bytes, so its length is passed along; 32 bytes give 64 hex digits.
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Which orders need an approval, decided once per call.
struct orderIntakeApprovals::approvalRule {
  bool enabled = false;
  // Empty when approvals are off or no workflow reader is wired; needs then falls back to the
  // order's own rule.
  std::optional<workflow::Policy> policy;

  // The switch comes first: when it is off, no order needs an approval, whatever the policy says.
  // With a policy, its verdicts on prescription and payment for this order's facts go into the
  // order's decision.
  bool needs(const orders::Order& order) const {
    if (!enabled) return false;
    if (!policy) return order.NeedsIntakeApproval();
    const workflow::Facts facts = order.WorkflowFacts();
    return order.NeedsIntakeApprovalWith(policy->PrescriptionRequired(facts), policy->PaymentAdmitted(facts));
  }
};

Result<bool> orderIntakeApprovals::Enabled(const Context& ctx, const tenant::ID& tenant) {
  // A missing switch leads to asking for the approval, not to waiving it.
  if (!deps_.enabled) return true;
  return deps_.enabled->IntakeApprovalEnabled(ctx, tenant);
}

// Reads the switch, then the policy, and passes an error of either read up instead of taking it as
// off.
Result<orderIntakeApprovals::approvalRule> orderIntakeApprovals::ruleFor(const Context& ctx, const tenant::ID& tenant) {
  auto enabled = Enabled(ctx, tenant);
  if (!enabled) return Fail(enabled.error());
  approvalRule rule;
  rule.enabled = *enabled;
  // With approvals off the policy is not read, so a failing policy read cannot hold up such a
  // tenant.
  if (!rule.enabled || !deps_.workflow) return rule;
  auto policy = deps_.workflow->Workflow(ctx, tenant);
  if (!policy) return Fail(policy.error());
  rule.policy = std::move(*policy);
  return rule;
}

Result<orders::IntakeApproval> orderIntakeApprovals::Approval(const Context& ctx, const tenant::ID& tenant,
                                                              const orders::Order& order) {
  auto rule = ruleFor(ctx, tenant);
  if (!rule) return Fail(rule.error());
  return approvalUnder(ctx, tenant, *rule, order);
}

// Looks the record up under the order's current fingerprint. A record that is absent or does not
// fit gives an open approval; only a failed read, undecodable bytes or a signer that cannot answer
// give an error.
Result<orders::IntakeApproval> orderIntakeApprovals::approvalUnder(const Context& ctx, const tenant::ID& tenant,
                                                                   const approvalRule& rule,
                                                                   const orders::Order& order) {
  orders::IntakeApproval answer;
  // Settled apart from the record, so an order that no longer needs an approval can still show who
  // gave it.
  answer.Required = rule.needs(order);
  if (!deps_.store) return Fail(unavailable());
  auto stored = deps_.store->Get(ctx, tenant, store::kOrderIntakeApprovals,
                                 intakeDocumentID(order.Number.String(), order.IntakeFingerprint));
  if (!stored) {
    // Not found is the normal state of an order nobody has signed yet.
    if (errors::Is(stored.error(), store::kErrNotFound)) return answer;
    return Fail(stored.error());
  }
  return verified(tenant, order, answer.Required, *stored);
}

Result<std::vector<orders::IntakeApproval>> orderIntakeApprovals::Approvals(const Context& ctx,
                                                                            const tenant::ID& tenant,
                                                                            const std::vector<orders::Order>& list) {
  // Returns before rule and store are touched, so an empty list succeeds even without a store.
  if (list.empty()) return std::vector<orders::IntakeApproval>(list.size());
  auto rule = ruleFor(ctx, tenant);
  if (!rule) return Fail(rule.error());
  return approvalsUnder(ctx, tenant, *rule, list);
}

// For a caller that already holds the switch and the policy; neither is read again.
Result<std::vector<orders::IntakeApproval>> orderIntakeApprovals::ApprovalsWith(
    const Context& ctx, const tenant::ID& tenant, bool enabled, const workflow::Policy& policy,
    const std::vector<orders::Order>& list) {
  if (list.empty()) return std::vector<orders::IntakeApproval>(list.size());
  approvalRule rule;
  rule.enabled = enabled;
  // The same conditions as in ruleFor, so equal settings give the same answers through either list
  // read.
  if (enabled && deps_.workflow) rule.policy = policy;
  return approvalsUnder(ctx, tenant, rule, list);
}

// Fetches the records in one call and answers by position: answer[i] belongs to list[i]. One
// record that cannot be decoded fails the whole list.
Result<std::vector<orders::IntakeApproval>> orderIntakeApprovals::approvalsUnder(
    const Context& ctx, const tenant::ID& tenant, const approvalRule& rule, const std::vector<orders::Order>& list) {
  if (!deps_.store) return Fail(unavailable());
  std::vector<std::string> ids;
  for (const orders::Order& o : list) {
    // Verified accepts no record for an empty fingerprint, so such orders are not looked up and
    // are passed over again below.
    if (!o.IntakeFingerprint.empty()) ids.push_back(intakeDocumentID(o.Number.String(), o.IntakeFingerprint));
  }
  std::map<std::string, store::Record> stored;
  if (!ids.empty()) {
    auto got = deps_.store->GetMany(ctx, tenant, store::kOrderIntakeApprovals, ids);
    if (!got) return Fail(got.error());
    stored = std::move(*got);
  }
  std::vector<orders::IntakeApproval> answer(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const orders::Order& o = list[i];
    // Set before the two skips, so an order without a record still reports whether it needs one.
    answer[i].Required = rule.needs(o);
    if (o.IntakeFingerprint.empty()) continue;
    auto it = stored.find(intakeDocumentID(o.Number.String(), o.IntakeFingerprint));
    if (it == stored.end()) continue;
    auto v = verified(tenant, o, answer[i].Required, it->second);
    if (!v) return Fail(v.error());
    // Replaces the whole answer; Required is not lost because verified was given it and returns
    // it.
    answer[i] = std::move(*v);
  }
  return answer;
}

// Separates "not approved" from "cannot tell": a record that does not fit or whose MAC fails
// leaves Approved false, while undecodable bytes or a missing or failing signer are errors.
Result<orders::IntakeApproval> orderIntakeApprovals::verified(const tenant::ID& tenant, const orders::Order& order,
                                                              bool required, const store::Record& stored) {
  orders::IntakeApproval answer;
  answer.Required = required;
  intakeRecord rec;
  if (Error e = json::Unmarshal(stored.Payload, rec)) return Fail(e);
  // The MAC shows that the record is as it was signed, not that it belongs to this order, so the
  // identifying fields are compared too. If the order's creation time moves by one nanosecond, the
  // approval lapses.
  const bool describes =
      !order.IntakeFingerprint.empty() && order.IntakeFingerprint == rec.Fingerprint && rec.validMethod() &&
      rec.Tenant == tenant.String() && rec.OrderNumber == order.Number.String() && rec.ShopID == order.ShopID &&
      rec.CreatedAt.Equal(order.CreatedAt) && !rec.SignedAt.IsZero() && !text::TrimSpace(rec.SignedBy).empty() &&
      accountAdmits(tenant, rec.Account.ID, rec.Account.Role, rec.Account.Tenant);
  if (!describes) return answer;
  auto payload = rec.payload();
  if (!payload) return Fail(payload.error());
  if (!deps_.signer) return Fail(unavailable());
  batchproduction::Signature sig;
  // Approve signs under the label of the same name; the two have to stay paired for Verify to
  // accept the MAC.
  sig.Kind = batchproduction::SignatureKind::kInternalRelease;
  sig.Value = rec.Signature;
  if (rec.Signature.empty()) return answer;
  auto ok = deps_.signer->Verify(*payload, sig);
  // A signer that cannot decide is an error. A signature that does not match, such as one made
  // with another key, only leaves the order open.
  if (!ok) return Fail(ok.error());
  if (!*ok) return answer;
  answer.Approved = true;
  answer.SignedBy = rec.SignedBy;
  answer.SignedAt = rec.SignedAt;
  // Version 1 stores no method, so it is named here, with the same word that approve returns right
  // after signing.
  answer.Method = rec.Method.empty() ? std::string(kIntakeMethodInternal) : rec.Method;
  return answer;
}

Result<orders::IntakeApproval> orderIntakeApprovals::Approve(const Context& ctx, const tenant::ID& tenant,
                                                             const orders::OrderNumber& number,
                                                             const httpapi::ReleaseApprover& approver) {
  return approve(ctx, tenant, number, approver, nullptr);
}

Result<orders::IntakeApproval> orderIntakeApprovals::ApproveDrawn(const Context& ctx, const tenant::ID& tenant,
                                                                  const orders::OrderNumber& number,
                                                                  const httpapi::ReleaseApprover& approver,
                                                                  const signatures::Drawing& drawing) {
  // Tested before approver and dependencies, so a bad image is reported as a field error whoever
  // sends it. ValidateCanonical returns an Error, true when it objects.
  if (drawing.Image.empty() || drawing.ValidateCanonical()) {
    return Fail(
        apperr::NewValidation().Add(apperr::MustField("signatureImage"), std::string(orders::kCodeMalformed)).Err());
  }
  // Also an Error, so true means refused. It asks more than accountAdmits does: an account without
  // a username fails here.
  if (approver.Account.ValidFor(tenant)) return Fail(forbidden());
  return approve(ctx, tenant, number, approver, &drawing);
}

// A null drawing selects version 1, a given one version 2. The drawing is cloned into the record,
// so it need only live as long as the call.
Result<orders::IntakeApproval> orderIntakeApprovals::approve(const Context& ctx, const tenant::ID& tenant,
                                                             const orders::OrderNumber& number,
                                                             const httpapi::ReleaseApprover& approver,
                                                             const signatures::Drawing* drawing) {
  if (!deps_.store || !deps_.source || !deps_.signer || !deps_.clock) return Fail(unavailable());
  const batchproduction::Account& account = approver.Account;
  // Comes before the order is read, so an approver who may not sign is not told whether the number
  // exists.
  if (!accountAdmits(tenant, account.ID, account.Role, account.Tenant) || text::TrimSpace(approver.Name).empty()) {
    return Fail(forbidden());
  }
  auto order = deps_.source->Order(ctx, tenant, number);
  if (!order) {
    if (errors::Is(order.error(), orders::kErrNotFound)) return Fail(apperr::NotFound("resource.not_found"));
    return Fail(order.error());
  }
  // The record takes its number from the argument and the rest from the order. Going on with
  // another order would file its fingerprint under the wrong number.
  if (order->Number != number) return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)));
  auto rule = ruleFor(ctx, tenant);
  if (!rule) return Fail(rule.error());
  // A record with an empty fingerprint would never pass verified, so none is signed.
  if (!rule->needs(*order) || order->IntakeFingerprint.empty()) return Fail(precondition());
  auto current = approvalUnder(ctx, tenant, *rule, *order);
  if (!current) return Fail(current.error());
  // Makes a repeated approval harmless: the first signer and time stand, and nothing is written.
  if (current->Approved) return current;
  const time::Time now = deps_.clock->Now();
  // Verified refuses a zero SignedAt, so a record signed now would never count.
  if (now.IsZero()) return Fail(unavailable());

  intakeRecord rec;
  rec.Fingerprint = order->IntakeFingerprint;
  rec.Schema = drawing ? kIntakeSchemaV2 : kIntakeSchemaV1;
  rec.Tenant = tenant.String();
  rec.OrderNumber = number.String();
  rec.ShopID = order->ShopID;
  rec.CreatedAt = order->CreatedAt.UTC();
  rec.SignedBy = approver.Name;
  rec.SignedAt = now.UTC();
  rec.Account = accountOf(account);
  if (drawing) {
    rec.Method = kIntakeMethodDrawn;
    rec.Drawing = drawing->Clone();
  }
  // The signed bytes are fixed here, so method and drawing must be set by now. Signature and
  // algorithm may follow because payload clears them.
  auto payload = rec.payload();
  if (!payload) return Fail(apperr::Internal(payload.error()));
  rec.Signature = deps_.signer->MAC(release::Label::kInternalRelease, *payload);
  rec.Algorithm = release::kAlgorithmHMAC;
  auto bytes = rec.encode();
  if (!bytes) return Fail(apperr::Internal(bytes.error()));

  store::PutRequest put;
  put.ID = intakeDocumentID(number.String(), rec.Fingerprint);
  put.Payload = std::move(*bytes);
  // Version 0 asks for an insert: an existing record makes Put fail and is not overwritten.
  put.ExpectedVersion = 0;
  auto written = deps_.store->Put(ctx, tenant, store::kOrderIntakeApprovals, put);
  if (!written) {
    if (!errors::Is(written.error(), store::kErrAlreadyExists) &&
        !errors::Is(written.error(), store::kErrVersionConflict)) {
      return Fail(written.error());
    }
    // Another caller inserted between the read above and this write. If that record verifies, it
    // is returned as if it had been found at the start; otherwise the call is refused and the
    // record stays.
    auto again = approvalUnder(ctx, tenant, *rule, *order);
    if (!again) return Fail(again.error());
    if (again->Approved) return again;
    return Fail(precondition());
  }
  orders::IntakeApproval answer;
  answer.Required = true;
  answer.Approved = true;
  answer.SignedBy = rec.SignedBy;
  answer.SignedAt = rec.SignedAt;
  answer.Method = drawing ? std::string(kIntakeMethodDrawn) : std::string(kIntakeMethodInternal);
  return answer;
}

Error orderIntakeApprovals::check(const Context& ctx, const tenant::ID& tenant, const orders::Order& order, bool skip) {
  // These two conditions hold even when approvals are switched off or skip is set.
  if (beforeIntake(order.Status)) {
    if (!orders::IsPresent(order.Prescription)) return precondition();
    // An unpaid pickup order passes, an unpaid shipping order does not.
    if (order.Channel != orders::Channel::kPickup && !orders::IsSettled(order.Payment)) return precondition();
  }
  if (skip) return {};
  return checkSignature(ctx, tenant, order);
}

Error orderIntakeApprovals::checkSignature(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) {
  auto rule = ruleFor(ctx, tenant);
  if (!rule) return rule.error();
  // Returns before the store is read when no approval is needed.
  if (!rule->needs(order)) return {};
  auto approval = approvalUnder(ctx, tenant, *rule, order);
  if (!approval) return approval.error();
  if (!approval->Approved) return precondition();
  return {};
}

// ---- the status guard ----

Result<orders::Order> intakeOrderSource::Order(const Context& ctx, const tenant::ID& tenant,
                                               const orders::OrderNumber& number) {
  return source_->Order(ctx, tenant, number);
}

Result<std::vector<orders::Order>> intakeOrderSource::OrdersByStatus(const Context& ctx, const tenant::ID& tenant,
                                                                     orders::Status status,
                                                                     const orders::Query& query) {
  return source_->OrdersByStatus(ctx, tenant, status, query);
}

Result<orders::StatusResult> intakeOrderSource::SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                          const orders::OrderNumber& number, orders::Status target,
                                                          const orders::WriteOptions& options) {
  // Other moves, such as cancelling or putting on hold, go straight to the wrapped source without
  // reading the order.
  if (!orders::IntakeAdvancement(target)) return source_->SetStatus(ctx, tenant, number, target, options);
  auto order = source_->Order(ctx, tenant, number);
  if (!order) return Fail(order.error());
  // Admission is judged on this order, so it has to be the one asked for.
  if (order->Number != number) return Fail(apperr::New(std::string(orders::kCodeSourceMismatch)));
  return SetStatusFromOrder(ctx, tenant, target, *order, options);
}

Result<orders::StatusResult> intakeOrderSource::SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant,
                                                                   orders::Status target, const orders::Order& order,
                                                                   const orders::WriteOptions& options) {
  // A refusal returns here, before anything is written. Admission and write use the same copy of
  // the order.
  if (Error e = admitStatus(ctx, tenant, target, order, options)) return Fail(e);
  return orders::WriteFrom(ctx, tenant, *source_, target, order, options);
}

Error intakeOrderSource::admitStatus(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                     const orders::Order& order, const orders::WriteOptions& options) {
  if (!orders::IntakeAdvancement(target)) return {};
  // With a workflow its gates decide and intake_ is not asked from here; without one the
  // approvals' own check does.
  if (workflow_) {
    // Advancement goes first and its refusal ends the matter. A move to delivered then also asks
    // dispensing, a move to in process does not.
    if (Error e = workflow_->advancement(ctx, tenant, options.SkipIntakeApproval, order)) return e;
    if (orders::Dispenses(target)) return workflow_->dispensing(ctx, tenant, target, options.Unattended, order);
    return {};
  }
  if (!intake_) return {};
  return intake_->check(ctx, tenant, order, options.SkipIntakeApproval);
}

// Asks the dispensing gate alone, with unattended set. Advancement is not asked, so a caller that
// needs both goes through admitStatus.
Error intakeOrderSource::admitUnattended(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                         const orders::Order& order) {
  if (workflow_ && orders::Dispenses(target)) return workflow_->dispensing(ctx, tenant, target, true, order);
  return {};
}

}  // namespace veltrano::app
