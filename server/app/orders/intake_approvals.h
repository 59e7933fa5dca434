// The pharmacist's countersignature of an order's intake: the signed record stored per order and intake
// fingerprint, its verification against the current order, the approval itself, and the status guard
// through which every forward status write passes its admission.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kIntakeSchemaV1 = "veltrano.order-intake.v1";
inline constexpr std::string_view kIntakeSchemaV2 = "veltrano.order-intake.v2";
inline constexpr std::string_view kIntakeMethodDrawn = "drawn";
inline constexpr std::string_view kIntakeMethodInternal = "internal";

// The pharmacy's intake-approval setting.
class intakeApprovalSwitch {
 public:
  virtual ~intakeApprovalSwitch() = default;
  virtual Result<bool> IntakeApprovalEnabled(const Context& ctx, const tenant::ID& tenant) = 0;
};

// The workflow gates of forward status moves.
class orderWorkflow {
 public:
  virtual ~orderWorkflow() = default;
  // Admission of a move past intake; skip leaves the intake approval out.
  [[nodiscard]] virtual Error advancement(const Context& ctx, const tenant::ID& tenant, bool skip,
                                          const orders::Order& order) = 0;
  // Admission of a move that hands the goods out.
  [[nodiscard]] virtual Error dispensing(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                         bool unattended, const orders::Order& order) = 0;
};

// Offered by an order source that admits status writes before they are written or queued.
class statusAdmission {
 public:
  virtual ~statusAdmission() = default;
  [[nodiscard]] virtual Error admitStatus(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                          const orders::Order& order, const orders::WriteOptions& options) = 0;
  // The admission of a write that runs without a user.
  [[nodiscard]] virtual Error admitUnattended(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                              const orders::Order& order) = 0;
};

// The approving account as the record stores it.
struct intakeAccount {
  std::string ID;
  std::string Username;
  batchproduction::AccountRole Role{};
  batchproduction::AccountSource Source{};
  std::string Tenant;

  static void JsonFields(json::Fields<intakeAccount>& f);
  friend bool operator==(const intakeAccount&, const intakeAccount&) = default;
};

// The stored approval; its members in the order they are signed.
struct intakeRecord {
  std::string Fingerprint;
  std::string Schema;
  std::string Tenant;
  std::string OrderNumber;
  std::string ShopID;
  time::Time CreatedAt;
  std::string SignedBy;
  time::Time SignedAt;
  intakeAccount Account;
  std::string Signature;
  std::string Algorithm;
  std::string Method;
  std::optional<signatures::Drawing> Drawing;

  static void JsonFields(json::Fields<intakeRecord>& f);
  // The stored bytes.
  Result<std::string> encode() const;
  // The signed bytes: the record without signature and algorithm.
  Result<std::string> payload() const;
  // Version 1 without method and drawing, or version 2 drawn with a drawing that decodes.
  bool validMethod() const;
};

// Lower-case hex SHA-256 of the number, one zero byte and the fingerprint.
std::string intakeDocumentID(std::string_view number, std::string_view fingerprint);

class orderIntakeApprovals final : public httpapi::OrderIntakeApprovals, public httpapi::OrderIntakeDrawnApprovals {
 public:
  struct Deps {
    std::shared_ptr<store::Documents> store;
    std::shared_ptr<orders::Reader> source;
    std::shared_ptr<release::Signer> signer;
    std::shared_ptr<time::Clock> clock;
    std::shared_ptr<httpapi::WorkflowReader> workflow;  // may be absent
    std::shared_ptr<intakeApprovalSwitch> enabled;      // may be absent: always on
  };
  explicit orderIntakeApprovals(Deps deps) : deps_(std::move(deps)) {}

  Result<bool> Enabled(const Context& ctx, const tenant::ID& tenant) override;
  Result<orders::IntakeApproval> Approval(const Context& ctx, const tenant::ID& tenant,
                                          const orders::Order& order) override;
  Result<std::vector<orders::IntakeApproval>> Approvals(const Context& ctx, const tenant::ID& tenant,
                                                        const std::vector<orders::Order>& list) override;
  Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context& ctx, const tenant::ID& tenant, bool enabled,
                                                            const workflow::Policy& policy,
                                                            const std::vector<orders::Order>& list) override;
  Result<orders::IntakeApproval> Approve(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number,
                                         const httpapi::ReleaseApprover& approver) override;
  Result<orders::IntakeApproval> ApproveDrawn(const Context& ctx, const tenant::ID& tenant,
                                              const orders::OrderNumber& number,
                                              const httpapi::ReleaseApprover& approver,
                                              const signatures::Drawing& drawing) override;

  // The admission of a forward status move; skip leaves the approval itself out.
  [[nodiscard]] Error check(const Context& ctx, const tenant::ID& tenant, const orders::Order& order, bool skip);
  [[nodiscard]] Error Check(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) {
    return check(ctx, tenant, order, false);
  }
  // Refuses an order that needs an approval and has none.
  [[nodiscard]] Error checkSignature(const Context& ctx, const tenant::ID& tenant, const orders::Order& order);

 private:
  struct approvalRule;
  Result<approvalRule> ruleFor(const Context& ctx, const tenant::ID& tenant);
  Result<orders::IntakeApproval> approvalUnder(const Context& ctx, const tenant::ID& tenant, const approvalRule& rule,
                                               const orders::Order& order);
  Result<std::vector<orders::IntakeApproval>> approvalsUnder(const Context& ctx, const tenant::ID& tenant,
                                                             const approvalRule& rule,
                                                             const std::vector<orders::Order>& list);
  Result<orders::IntakeApproval> verified(const tenant::ID& tenant, const orders::Order& order, bool required,
                                          const store::Record& stored);
  Result<orders::IntakeApproval> approve(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, const httpapi::ReleaseApprover& approver,
                                         const signatures::Drawing* drawing);

  Deps deps_;
};

// Every forward status move is admitted before it is written.
class intakeOrderSource final : public orders::Source, public orders::FromOrderWriter, public statusAdmission {
 public:
  intakeOrderSource(std::shared_ptr<orders::Source> source, std::shared_ptr<orderIntakeApprovals> intake,
                    std::shared_ptr<orderWorkflow> workflow)
      : source_(std::move(source)), intake_(std::move(intake)), workflow_(std::move(workflow)) {}

  Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) override;
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                                    const orders::Query& query) override;
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;
  Result<orders::StatusResult> SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                                  const orders::Order& order,
                                                  const orders::WriteOptions& options) override;
  [[nodiscard]] Error admitStatus(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                  const orders::Order& order, const orders::WriteOptions& options) override;
  [[nodiscard]] Error admitUnattended(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                      const orders::Order& order) override;

 private:
  std::shared_ptr<orders::Source> source_;
  std::shared_ptr<orderIntakeApprovals> intake_;  // may be absent
  std::shared_ptr<orderWorkflow> workflow_;       // may be absent
};

}  // namespace veltrano::app
