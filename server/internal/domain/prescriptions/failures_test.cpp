/*
 * Pins the exact texts of both failure types and checks that a wrapped cause stays reachable
 * through the error chain.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {
namespace {

TEST(FailureTexts, RequestErrorAndBoundaryFailure) {
  EXPECT_EQ(RequestError("validation.out_of_range", "prescriptionIds", -1, 20).ToError().Text(),
            "prescriptions: validation.out_of_range (prescriptionIds, limit 20)");
  // The limit is left out here, and the text still prints it, as 0.
  EXPECT_EQ(RequestError("validation.malformed", "prescriptionIds", 3).ToError().Text(),
            "prescriptions: validation.malformed (prescriptionIds[3], limit 0)");

  BoundaryFailure plain;
  plain.Reason = kReasonCatalogUnavailable;
  EXPECT_EQ(plain.ToError().Text(), "prescriptions: catalog_unavailable");

  BoundaryFailure limit;
  limit.Reason = kReasonCatalogLimitExceeded;
  limit.Limit = 80;
  limit.Pages = 90;
  limit.Rows = 50;
  EXPECT_EQ(limit.ToError().Text(), "prescriptions: catalog_limit_exceeded (pages 90, rows 50, limit 80)");

  const Error cause = errors::New("dial failed");
  // Copying keeps the limit figures, so the only difference in the text is the cause after the
  // colon.
  BoundaryFailure wrapped = limit;
  wrapped.Err = cause;
  const Error err = wrapped.ToError();
  EXPECT_EQ(err.Text(), "prescriptions: catalog_limit_exceeded (pages 90, rows 50, limit 80): dial failed");
  EXPECT_TRUE(errors::Is(err, cause));
  EXPECT_EQ(errors::Unwrap(err), cause);

  // Pages is set but Limit stays unset, so the whole bracket is dropped and the 3 never shows.
  BoundaryFailure no_limit;
  no_limit.Reason = kReasonPrescriptionListUnavailable;
  no_limit.Pages = 3;
  no_limit.Err = cause;
  EXPECT_EQ(no_limit.ToError().Text(), "prescriptions: prescription_list_unavailable: dial failed");
}

}  // namespace
}  // namespace veltrano::prescriptions
