// A prescription source that holds nothing and writes nothing, for fakes that add one ability to it.
#pragma once

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::app {

// Answers each read of a prescription source with an empty value and lets an order invalidation
// succeed without doing anything. A fake can derive from it and override just the calls its test
// needs, while the rest keep these answers.
class stubPrescriptions : public prescriptions::Source {
 public:
  prescriptions::Capabilities Capabilities() override { return {}; }
  Error InvalidateOrders(const Context&, const tenant::ID&) override { return {}; }
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context&, const tenant::ID&,
                                                           const prescriptions::PageRequest&) override {
    return prescriptions::CatalogPage{};
  }
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context&, const tenant::ID&,
                                                            const prescriptions::PageRequest&) override {
    return prescriptions::PrescriptionPage{};
  }
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&,
                                                                     const prescriptions::StatusUpdate&) override {
    // Writing a status fails instead of reporting an empty success, so code that reaches this call
    // by mistake shows up in its test.
    return Fail(errors::New("stub: no status writes"));
  }
};

}  // namespace veltrano::app
