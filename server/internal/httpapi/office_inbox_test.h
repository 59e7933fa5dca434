// Test support of the office inbox and the dashboard: an office reader over fixed rows.
#pragma once

#include <vector>

#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// Answers the stored list and counts the reads.
class fakeOffice : public OfficeOrderReader {
 public:
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const tenant::ID&, const orders::OfficeFilter&,
                                                      time::Time) override {
    ++calls;
    if (failure) return Fail(failure);
    return rows;
  }
  std::vector<orders::OfficeRow> rows;
  Error failure;
  int calls = 0;
};

}  // namespace veltrano::httpapi
