// Fakes of the prescription assignment's collaborators: both partner records, the lease, the interim
// transport, the shop pool and the office cache, and a fixture that wires them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/prescriptions/assignment.h"

namespace veltrano::app::assignmentfakes {

// The fakes ignore the tenant they are handed, so this value only has to parse.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-rezepte");

// Both partner records of one prescription and one order; a write links them.
class fakeSource final : public prescriptions::AssignmentSource {
 public:
  // Tests set and inspect this directly. A write changes it in place, so the next read already
  // shows the link.
  prescriptions::AssignmentState state;
  // Zero reads is how a test proves that a refusal came before the partner was asked; writes shows
  // whether the link was made.
  int reads = 0, writes = 0;
  prescriptions::Capabilities Capabilities() override {
    return {.Mode = prescriptions::kModeInterim, .TestMode = false};
  }
  // Hands out a copy whatever the selection says, so a caller changing its result does not alter
  // the stored records.
  Result<prescriptions::AssignmentState> ReadAssignment(const Context&, const tenant::ID&,
                                                        const prescriptions::AssignmentSelection&) override {
    ++reads;
    return state;
  }
  Error WriteAssignment(const Context&, const tenant::ID&, const prescriptions::AssignmentState& s) override {
    ++writes;
    // The link is stored crosswise: with order 1001 and prescription rx-1, the prescription side
    // gets 1001 and the order side gets rx-1. Other fields of the written state are dropped.
    state.LinkedOrderNumber = s.OrderNumber;
    state.OrderPrescriptionID = s.PrescriptionID;
    return Error();
  }
};

// A lease that is always free: the work runs at once, on the caller's thread and with the caller's
// context.
class runningLease final : public prescriptions::Lease {
 public:
  std::vector<std::string> names;
  std::pair<bool, Error> RunExclusive(const Context& ctx, const tenant::ID&, std::string_view name,
                                      const Work& work) override {
    // Recorded before the work runs, so the name is there even when the work fails.
    names.emplace_back(name);
    // The flag says the work ran; the error is the work's own.
    return {true, work(ctx)};
  }
};

class fakeInterim final : public assignmentInterim {
 public:
  bool dry = false;
  bool DryRun() const override { return dry; }
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) override {
    // Fails on purpose, so an order cannot be obtained through this transport.
    return Fail(errors::New("fake interim: no order"));
  }
};

class fakeAdapters final : public assignmentAdapters {
 public:
  // True makes the shop's refresh final; false lets the assignment go on to the office cache.
  bool handled = false;
  Error fail;
  int calls = 0;
  std::pair<bool, Error> RefreshOrderFrom(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                          std::shared_ptr<assignmentInterim> observation) override {
    ++calls;
    // A null observation is recorded as a test failure, but the call still answers.
    EXPECT_NE(observation, nullptr);
    return {handled, fail};
  }
};

class fakePool final : public assignmentShopPool {
 public:
  std::shared_ptr<fakeAdapters> adapters = std::make_shared<fakeAdapters>();
  Result<std::shared_ptr<assignmentAdapters>> boundAdapters(const Context&, const tenant::ID&) override {
    // The same object under its base type, so the calls a test counts are the ones made here.
    return std::shared_ptr<assignmentAdapters>(adapters);
  }
};

class fakeCache final : public assignmentOfficeCache {
 public:
  Error fail;
  std::vector<std::pair<std::string, int>> refreshed;
  Error RefreshAssignedOrder(const Context&, const tenant::ID&, const orders::OrderNumber& order,
                             std::shared_ptr<assignmentInterim>, int days) override {
    // Noted before the configured error is returned, so a failed refresh is still visible as a
    // pair such as 1001 and 21.
    refreshed.emplace_back(order.String(), days);
    return fail;
  }
};

// Prescription ID, prescription number and order number, in that order; the fixture fills the
// source with the same values.
const prescriptions::AssignmentSelection kSelection{"rx-1", "RX-0001", "1001"};

// The callbacks given to the assignment hold this object's address, so a fixture must stay where
// it was built and not be copied or moved.
struct fixture {
  std::shared_ptr<fakeSource> source = std::make_shared<fakeSource>();
  std::shared_ptr<runningLease> lease = std::make_shared<runningLease>();
  std::shared_ptr<fakeInterim> interim = std::make_shared<fakeInterim>();
  std::shared_ptr<fakePool> pool = std::make_shared<fakePool>();
  std::shared_ptr<fakeCache> cache = std::make_shared<fakeCache>();
  // This and the history are looked up at call time, so a test can change them after construction.
  Result<bool> testMode = false;
  Result<int> history = 21;
  std::shared_ptr<prescriptionAssignment> assignment;

  fixture() {
    source->state.PrescriptionID = kSelection.PrescriptionID;
    source->state.PrescriptionNumber = kSelection.PrescriptionNumber;
    source->state.OrderNumber = kSelection.OrderNumber;
    assignment = newPrescriptionAssignment(
        false, prescriptions::AssignmentService{source, lease}, cache, interim, pool,
        [this](const Context&, const tenant::ID&) { return history; },
        [this](const Context&, const tenant::ID&) { return testMode; });
  }

  // The version an assignment must present, taken from a fresh preview. A failed preview marks the
  // test as failed and yields an empty string.
  std::string version() {
    auto preview = assignment->Preview(Context(), kPharmacy, kSelection);
    EXPECT_TRUE(preview) << preview.error().Text();
    return preview ? preview->Version : "";
  }
};

}  // namespace veltrano::app::assignmentfakes
