/*
 * Builds the log texts of request and boundary failures and hands out the wrapped cause, if any.
 */
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {

std::string RequestError::Message() const {
  // A negative index blames the whole field, so no [n] is printed.
  if (Index < 0) return Sprintf("prescriptions: %s (%s, limit %d)", Code, Field, Limit);
  return Sprintf("prescriptions: %s (%s[%d], limit %d)", Code, Field, Index, Limit);
}

std::string BoundaryFailure::Message() const {
  // Page and row counts appear only with a positive limit.
  const std::string detail = Limit > 0 ? Sprintf(" (pages %d, rows %d, limit %d)", Pages, Rows, Limit) : "";
  if (!Err) return "prescriptions: " + Reason.String() + detail;
  return Sprintf("prescriptions: %s%s: %v", Reason.String(), detail, Err);
}

std::vector<veltrano::Error> BoundaryFailure::Causes() const {
  if (!Err) return {};
  return {Err};
}

}  // namespace veltrano::prescriptions
