// The prescription writes of the partner write queue: a prescription's status decision and the link of
// a prescription to an order. Submitters turn each write into a job and wait; the executors run the
// connector's status write and the application's assignment inside the job.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The result data of a "prescription-status" job.
struct prescriptionStatusResult {
  bool CachePending = false;
  bool Updated = false;
  prescriptions::Status Status;

  static void JsonFields(json::Fields<prescriptionStatusResult>& f);
};

// The prescription domain's status writer: every status write becomes a "prescription-status" job.
class prescriptionStatusQueue final : public prescriptions::StatusWriter {
 public:
  explicit prescriptionStatusQueue(std::shared_ptr<zeredivawrites::Service> writes) : writes_(std::move(writes)) {}
  // The job's error when it failed or is in conflict, "resource.conflict" when discarded, Queued while
  // it waits.
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const Context& ctx, const tenant::ID& pharmacy, const prescriptions::StatusUpdate& update) override;

 private:
  std::shared_ptr<zeredivawrites::Service> writes_;
};

// Sends a prescription status job's update through the prescription source. An uncertain job is never
// sent again by itself: it waits for a person, whose retry may then take over a pending write.
class prescriptionStatusExecutor final : public zeredivawrites::Executor {
 public:
  explicit prescriptionStatusExecutor(std::shared_ptr<prescriptions::Source> source) : source_(std::move(source)) {}
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID& pharmacy, const zeredivawrites::Job& job,
                             const zeredivawrites::ConflictPolicy& policy) override;

 private:
  std::shared_ptr<prescriptions::Source> source_;
};

// The status writer for the prescription domain, with the executor registered; none without a queue or
// a source.
std::shared_ptr<prescriptions::StatusWriter> queuedPrescriptionStatuses(std::shared_ptr<zeredivawrites::Service> writes,
                                                                        std::shared_ptr<prescriptions::Source> source);

// The request of a "prescription-assignment" job.
struct assignmentRequest {
  prescriptions::AssignmentSelection Selection;
  std::string Version;

  static void JsonFields(json::Fields<assignmentRequest>& f);
};

// The prescription routes' assignment: previews are read at once, assignments become jobs.
class assignmentQueue final : public httpapi::PrescriptionAssignment {
 public:
  assignmentQueue(std::shared_ptr<httpapi::PrescriptionAssignment> inner,
                  std::shared_ptr<zeredivawrites::Service> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}

  Result<prescriptions::AssignmentPreview> Preview(const Context& ctx, const tenant::ID& pharmacy,
                                                   const prescriptions::AssignmentSelection& selection) override;
  // Inside a job the assignment goes straight to the inner service.
  Result<prescriptions::AssignmentState> Assign(const Context& ctx, const tenant::ID& pharmacy,
                                                const prescriptions::AssignmentSelection& selection,
                                                std::string_view version) override;

 private:
  std::shared_ptr<httpapi::PrescriptionAssignment> inner_;
  std::shared_ptr<zeredivawrites::Service> writes_;
};

// Links inside a job. An uncertain job and one under "overwrite" preview first: the preview settles
// whether an earlier attempt landed, and under "overwrite" a preview without objection gives the
// version to send.
class assignmentExecutor final : public zeredivawrites::Executor {
 public:
  explicit assignmentExecutor(std::shared_ptr<httpapi::PrescriptionAssignment> inner) : inner_(std::move(inner)) {}
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID& pharmacy, const zeredivawrites::Job& job,
                             const zeredivawrites::ConflictPolicy& policy) override;

 private:
  std::shared_ptr<httpapi::PrescriptionAssignment> inner_;
};

// The service unchanged without a queue or a service; otherwise an assignmentQueue over it, with its
// executor registered.
std::shared_ptr<httpapi::PrescriptionAssignment> queuedAssignments(
    std::shared_ptr<zeredivawrites::Service> writes, std::shared_ptr<httpapi::PrescriptionAssignment> service);

// The common verdict, preceded by the ways the connector reports a prescription write's failure.
zeredivawrites::Result prescriptionVerdict(const Error& err);
// The assignment's own sentinels, on the error mapped to its prescription fault.
zeredivawrites::Result assignmentVerdict(const Error& err);

}  // namespace veltrano::app
