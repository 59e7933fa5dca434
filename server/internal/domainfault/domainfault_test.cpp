/*
 * Checks how errors of the orders, prescriptions and shipping domains turn into API faults. The
 * table tests build a domain error, often with an extra layer around it, map it, and hand the
 * result to ExpectFault, which compares code, status and parameters and makes sure the given error
 * can still be found. After that they check that one unwrapping step gives back the whole given
 * error. The remaining tests cover errors that come back unchanged, bare against chained faults,
 * the code registry and the carrier words.
 */
#include "server/internal/domainfault/domainfault.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/shipping/shipping.h"

namespace veltrano::domainfault {
namespace {

// Parameters as texts, so a table can spell them: integers in decimal, texts as they are.
std::map<std::string, std::string> ParamTexts(const apperr::Error& fault) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : fault.Params()) {
    switch (value.kind()) {
      case apperr::ParamValue::Kind::Int: out[name] = std::to_string(value.AsInt()); break;
      case apperr::ParamValue::Kind::String: out[name] = value.AsString(); break;
      // A parameter of another kind still gets an entry, so it shows up as a mismatch in the
      // comparison instead of disappearing.
      default: out[name] = "?"; break;
    }
  }
  return out;
}

// What a mapped error must carry. The parameters are compared as a whole map, so an extra one
// fails a case just as a missing one does.
struct Want {
  std::string code;
  int status;
  std::map<std::string, std::string> params;
};

// The mapped error is a fault with the wanted code, status and parameters, and the given error is
// still found through it.
void ExpectFault(const Error& mapped, const Error& given, const Want& want) {
  // A failed ASSERT leaves only this helper; the calling loop goes on with its next check and its
  // next case.
  ASSERT_TRUE(mapped);
  const auto fault = apperr::From(mapped);
  ASSERT_TRUE(fault.has_value()) << mapped.Text();
  EXPECT_EQ(fault->Code(), want.code);
  EXPECT_EQ(apperr::StatusOf(mapped), want.status);
  EXPECT_EQ(ParamTexts(*fault), want.params);
  EXPECT_TRUE(errors::Is(mapped, given));
}

// Puts one more layer around an error, so that a mapper looking only at the outermost error would
// fail the case.
Error WrapIn(const Error& err) { return errors::Errorf("route: %w", err); }

// Which parameters an order fault carries depends on its code, so the errors here also fill
// members that must not appear in the result.
TEST(Order, FaultsWithConditionalParameters) {
  // This error comes from the parser itself: 130 characters against a limit of 128, which is where
  // the expected limit and count come from.
  auto too_long = orders::ParseOrderNumber(std::string(130, 'A'));
  ASSERT_FALSE(too_long.has_value());
  orders::OrderError transition(orders::kCodeTransitionInvalid);
  transition.From = orders::Status::kOnHoldFeedback;
  transition.To = orders::Status::kCanceled;
  // The value is set here too, yet a transition fault is expected to name just from and to.
  transition.Value = "canceled";
  orders::OrderError age(orders::kCodeOutOfRange);
  // The limit of 36500 is expected twice, as max and as limit, beside a min of 1; the value "0" is
  // not reported.
  age.Limit = 36500;
  age.Value = "0";
  orders::OrderError unknown(orders::kCodeStatusUnknown);
  unknown.Value = "shipped";
  unknown.To = orders::Status::kUnrecognized;
  orders::OrderError controlled(orders::kCodeStatusUnknown);
  // The line break makes the value unfit as a parameter. The fault keeps its code and its status
  // 422 and merely loses the value.
  controlled.Value = "ship\nped";
  orders::OrderError too_many(orders::kCodeTooMany);
  too_many.Limit = 50;
  too_many.Count = 51;

  struct Case {
    std::string name;
    Error given;
    Want want;
  };
  // An unregistered order code keeps its own name and gets status 500, while the prescription and
  // shipping tables expect internal.error in its place.
  const std::vector<Case> cases = {
      {"transition 9 to 8",
       WrapIn(transition.ToError()),
       {"order.status_transition_invalid", 409, {{"from", "onhold_feedback"}, {"to", "canceled"}}}},
      {"130-unit number",
       too_long.error(),
       {"validation.too_long", 422, {{"field", "orderNumber"}, {"limit", "128"}, {"count", "130"}}}},
      {"age 0",
       age.ToError(),
       {"validation.out_of_range", 422, {{"field", "minAgeDays"}, {"min", "1"}, {"max", "36500"}, {"limit", "36500"}}}},
      {"no order",
       orders::OrderError(orders::kCodeRequired).ToError(),
       {"validation.required", 422, {{"field", "orderNumbers"}}}},
      {"unknown status with the value", unknown.ToError(), {"order.status_unknown", 422, {{"value", "shipped"}}}},
      {"unknown status, a control character leaves the value out",
       controlled.ToError(),
       {"order.status_unknown", 422, {}}},
      {"too many", too_many.ToError(), {"order.too_many", 422, {{"limit", "50"}, {"count", "51"}}}},
      {"not found", orders::OrderError(orders::kCodeNotFound).ToError(), {"order.not_found", 404, {}}},
      {"unregistered code", orders::OrderError("order.exploded").ToError(), {"order.exploded", 500, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error mapped = Order(c.given);
    ExpectFault(mapped, c.given, c.want);
    EXPECT_EQ(errors::Unwrap(mapped), c.given);  // the whole given error is the cause
  }
  // The offending number is nowhere in the fault's parameters.
  const auto fault = apperr::From(Order(too_long.error()));
  for (const auto& [name, value] : ParamTexts(*fault)) EXPECT_EQ(value.find("AAAA"), std::string::npos) << name;
}

// Covers the three inputs Order must hand back as they are: no error, an error that already holds
// a fault, and one without an OrderError in it.
TEST(Order, UnchangedWhenAlreadyAFaultOrNoOrderError) {
  EXPECT_FALSE(Order(Error()));

  const Error inner = orders::OrderError(orders::kCodeSourceMismatch).ToError();
  // The order error sits beneath a fault. Order must stop at the fault and not map the inner error
  // a second time.
  const Error fault_around = apperr::New("resource.conflict").Wrap(inner);
  const Error given = WrapIn(fault_around);
  EXPECT_EQ(Order(given), given);

  // The sentinel is not an OrderError, so it stays unmapped, whereas an OrderError with
  // kCodeNotFound becomes a 404 in the table above.
  const Error not_found = WrapIn(orders::kErrNotFound);
  EXPECT_EQ(Order(orders::kErrNotFound), orders::kErrNotFound);
  EXPECT_EQ(Order(not_found), not_found);
}

// The cases also fix the precedence: a sentinel wins over a fault joined before it, and a fault
// with an unregistered code gives way to the request error beside it.
TEST(Prescription, SentinelsFaultsFailuresAndRequests) {
  using prescriptions::BoundaryFailure;
  using prescriptions::RequestError;
  BoundaryFailure boundary;
  // Reason and limit are filled in to show that neither reaches the client: the expected fault has
  // no parameters.
  boundary.Reason = prescriptions::kReasonCatalogLimitExceeded;
  boundary.Limit = 80;

  struct Case {
    std::string name;
    Error given;
    Want want;
  };
  // In a request error an index of -1 stands for the whole member and yields no index parameter,
  // while 0 is a real position and is reported as "0".
  const std::vector<Case> cases = {
      {"unconfirmed",
       WrapIn(prescriptions::kErrAssignmentNotConfirmed),
       {"prescription.assignment_unconfirmed", 409, {}}},
      {"changed", WrapIn(prescriptions::kErrAssignmentChanged), {"prescription.assignment_changed", 409, {}}},
      {"unavailable", prescriptions::kErrAssignmentUnavailable, {"internal.unavailable", 503, {}}},
      {"sentinel before a wrapped fault",
       errors::Join({apperr::New("validation.malformed"), prescriptions::kErrAssignmentChanged}),
       {"prescription.assignment_changed", 409, {}}},
      {"boundary failure", WrapIn(boundary.ToError()), {"internal.unavailable", 503, {}}},
      {"request of a registered field",
       RequestError("validation.malformed", "prescriptionIds", 3).ToError(),
       {"validation.malformed", 422, {{"field", "prescriptionIds"}, {"index", "3"}}}},
      {"whole member with a limit",
       RequestError("validation.out_of_range", "prescriptionIds", -1, 20).ToError(),
       {"validation.out_of_range", 422, {{"field", "prescriptionIds"}, {"limit", "20"}}}},
      {"field assignment is not in the field list",
       WrapIn(RequestError("validation.required", "assignment", 0).ToError()),
       {"validation.required", 422, {{"index", "0"}}}},
      {"unregistered request code",
       RequestError("validation.sideways", "status", -1).ToError(),
       {"internal.error", 500, {}}},
      {"unregistered fault falls through to the request error",
       errors::Join({apperr::New("nowhere.known"), RequestError("validation.required", "status", -1).ToError()}),
       {"validation.required", 422, {{"field", "status"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both mappers must agree on this table, since none of its cases ends in a registered fault
    // being passed on; that is where they differ, and the next test covers it.
    for (auto* map : {&Prescription, &PrescriptionKeepingChain}) {
      const Error mapped = (*map)(c.given);
      ExpectFault(mapped, c.given, c.want);
      EXPECT_EQ(errors::Unwrap(mapped), c.given);
    }
  }

  EXPECT_FALSE(Prescription(Error()));
  const Error plain = errors::New("disk full");
  EXPECT_EQ(Prescription(plain), plain);
  EXPECT_EQ(PrescriptionKeepingChain(plain), plain);
}

// The same wrapped fault goes through both mappers: one gives back the inner fault alone, the
// other a fault whose cause is the entire given error.
TEST(Prescription, WrappedFaultBareOrKeepingTheChain) {
  const Error cause = errors::New("dashboard said no");
  const Error fault = apperr::New("data.snapshot_cold").Wrap(cause);
  const Error given = WrapIn(fault);

  const Error bare = Prescription(given);
  // Comparing the nodes proves identity; a new fault with the same code would not pass.
  EXPECT_EQ(bare.node(), fault.node());  // the inner fault itself

  const Error kept = PrescriptionKeepingChain(given);
  // The wanted status is read from the inner fault, so this checks that the status is carried over
  // without fixing a number.
  ExpectFault(kept, given, {"data.snapshot_cold", apperr::StatusOf(fault), {}});
  EXPECT_EQ(errors::Unwrap(kept), given);
  EXPECT_TRUE(errors::Is(kept, cause));

  // The fault rebuilt around the chain must take over the parameters of the inner one as well.
  const Error with_params =
      apperr::New("validation.too_long").WithParams(apperr::MustParams({{"limit", 128}})).Wrap(cause);
  const auto params = apperr::From(PrescriptionKeepingChain(WrapIn(with_params)));
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(ParamTexts(*params), (std::map<std::string, std::string>{{"limit", "128"}}));

  // With the fault already outermost there is no wrapping to strip or to keep, so both mappers
  // return it.
  EXPECT_EQ(PrescriptionKeepingChain(fault), fault);  // the fault itself comes back unchanged
  EXPECT_EQ(Prescription(fault), fault);
}

// Covers the parameters of shipping faults, above all which list of missing items a claim reports.
TEST(Shipping, FaultsAndTheirParameters) {
  shipping::Error unknown_code("shipping.teleported");
  shipping::Error carrier("shipping.carrier_unknown");
  carrier.Carrier = shipping::Carrier::kDHLExpress;
  carrier.Tracking = "JJD0001";
  shipping::Error carrier_other("shipping.carrier_unknown");
  // A value outside the named carriers must still produce a word, here "unbekannt".
  carrier_other.Carrier = static_cast<shipping::Carrier>(9);
  shipping::Error recipient("shipping.recipient_incomplete");
  recipient.Missing = {"street", "city"};
  recipient.Carrier = shipping::Carrier::kDHL;  // the carrier only counts for carrier_unknown

  shipping::Error held_back("shipping.label_missing");
  held_back.Missing = {"label"};
  shipping::Error claim("shipping.claim_not_released");
  claim.Missing = {"outer"};
  // The claim wraps the error that held it back. The inner list {"label"} is expected in place of
  // the claim's own {"outer"}.
  claim.Cause = held_back.ToError();
  shipping::Error claim_empty_inner("shipping.claim_not_released");
  claim_empty_inner.Missing = {"outer"};
  // The wrapped error is found through another layer, and its list counts even when empty: the
  // claim does not fall back to "outer".
  claim_empty_inner.Cause = WrapIn(shipping::Error("shipping.label_queued").ToError());
  shipping::Error claim_alone("shipping.claim_not_released");
  claim_alone.Missing = {"outer"};

  shipping::Error long_tracking("shipping.label_not_acquired");
  // A tracking text of 300 characters is refused as a parameter, and the missing list goes with
  // it: the parameters are kept or dropped together.
  long_tracking.Tracking = std::string(300, 'T');
  long_tracking.Missing = {"x"};

  struct Case {
    std::string name;
    Error given;
    Want want;
  };
  const std::vector<Case> cases = {
      {"unknown code", unknown_code.ToError(), {"internal.error", 500, {}}},
      {"carrier 2",
       WrapIn(carrier.ToError()),
       {"shipping.carrier_unknown", 422, {{"carrier", "dhl_express"}, {"tracking", "JJD0001"}}}},
      {"carrier out of range", carrier_other.ToError(), {"shipping.carrier_unknown", 422, {{"carrier", "unbekannt"}}}},
      {"missing joined", recipient.ToError(), {"shipping.recipient_incomplete", 422, {{"missing", "street, city"}}}},
      {"claim takes the wrapped list", claim.ToError(), {"shipping.claim_not_released", 500, {{"missing", "label"}}}},
      {"claim with an empty wrapped list", claim_empty_inner.ToError(), {"shipping.claim_not_released", 500, {}}},
      {"claim without a wrapped error",
       claim_alone.ToError(),
       {"shipping.claim_not_released", 500, {{"missing", "outer"}}}},
      {"refused parameters are dropped", long_tracking.ToError(), {"shipping.label_not_acquired", 502, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error mapped = Shipping(c.given);
    ExpectFault(mapped, c.given, c.want);
    EXPECT_EQ(errors::Unwrap(mapped), c.given);
  }

  EXPECT_FALSE(Shipping(Error()));
  const Error plain = errors::New("printer jammed");
  EXPECT_EQ(Shipping(plain), plain);
}

// The unregistered shipping code asked for here is the one the Shipping table expects to become
// internal.error.
TEST(RegisteredCode, AsksTheRegistry) {
  EXPECT_TRUE(RegisteredCode("shipping.pickup_order"));
  EXPECT_TRUE(RegisteredCode("internal.unavailable"));
  EXPECT_FALSE(RegisteredCode("shipping.teleported"));
  EXPECT_FALSE(RegisteredCode(""));
}

// These words reach clients as the carrier parameter. kUnknown and kNone share one word, so it
// cannot be turned back into a single value.
TEST(CarrierNames, WireWords) {
  EXPECT_EQ(shipping::String(shipping::Carrier::kDHL), "dhl");
  EXPECT_EQ(shipping::String(shipping::Carrier::kDHLExpress), "dhl_express");
  EXPECT_EQ(shipping::String(shipping::Carrier::kOther), "sonstige");
  EXPECT_EQ(shipping::String(shipping::Carrier::kUnknown), "unbekannt");
  EXPECT_EQ(shipping::String(shipping::Carrier::kNone), "unbekannt");
}

}  // namespace
}  // namespace veltrano::domainfault
