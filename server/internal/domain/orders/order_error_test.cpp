/*
 * Pins the message texts of order errors, the registration of their codes and the way causes are
 * found through wrapping. Some messages come from CheckTransition and ParseOrderNumber, which also
 * shows the code and fields those functions fill in; the others come from errors built by hand.
 */
#include <gtest/gtest.h>

#include "server/internal/apperr/registry.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {
namespace {

TEST(OrderError, Messages) {
  // Builds an error from a code, lets the caller set the fields that matter and returns the final
  // text.
  auto with = [](std::string_view code, auto&& fill) {
    OrderError e(code);
    fill(e);
    return e.ToError().Text();
  };
  auto none = [](OrderError&) {};
  EXPECT_EQ(CheckTransition(Status::kDelivered, Status::kPickupReady).Text(),
            "orders: an order in \"delivered\" may not be moved to \"pickupready\"");
  EXPECT_EQ(CheckTransition(Status::kInProcess, Status::kCanceled).Text(),
            "orders: \"canceled\" may not be written by a station");
  EXPECT_EQ(CheckTransition(Status::kUnrecognized, Status::kInProcess).Text(),
            "orders: \"inprocess\" is not an order status");
  // Each x is one UTF-16 unit, so 129 of them exceed the limit by one.
  EXPECT_EQ(ParseOrderNumber(std::string(129, 'x')).error().Text(),
            "orders: order number of 129 UTF-16 units exceeds 128");
  EXPECT_EQ(ParseOrderNumber("A\n1").error().Text(), "orders: \"A\\n1\" is not a usable order number");
  // An unrecognized status has no text and leaves empty quotes, as does the target that was never
  // set.
  EXPECT_EQ(with(kCodeTransitionInvalid, [](OrderError& e) { e.From = Status::kUnrecognized; }),
            "orders: an order in \"\" may not be moved to \"\"");
  EXPECT_EQ(with(kCodeOutOfRange, [](OrderError& e) { e.Count = 0; }), "orders: minAgeDays 0 is outside [1, 36500]");
  EXPECT_EQ(with(kCodeTooMany, [](OrderError& e) { e.Count = 21, e.Limit = 20; }),
            "orders: 21 orders exceed the ceiling of 20");
  EXPECT_EQ(with(kCodeRequired, none), "orders: no order was named");
  EXPECT_EQ(with(kCodeStatusPending, none), "orders: order.status_pending");
  EXPECT_EQ(with("some.other", none), "orders: some.other");
}

TEST(OrderError, CodesAreRegisteredAndCausesSeen) {
  // A code added to the orders package belongs in this list too, otherwise its missing
  // registration goes unnoticed here.
  for (std::string_view code :
       {kCodeRequired, kCodeMalformed, kCodeTooLong, kCodeOutOfRange, kCodeTooMany, kCodeNotFound, kCodeStatusUnknown,
        kCodeStatusNotSettable, kCodeTransitionInvalid, kCodeSourceMismatch, kCodeMailUnsupported,
        kCodeCancelUnsupported, kCodeStatusPending, kCodeStatusUnconfirmed, kCodeInternal}) {
    EXPECT_TRUE(apperr::StatusFor(code).has_value()) << code;
  }

  OrderError e(kCodeNotFound);
  e.Value = "A-1";
  // Builds a chain of four: the status change wraps the order error, which carries the shop error
  // as its cause, which in turn wraps kErrNotFound. The search below has to pass through the order
  // error's causes to reach the end.
  e.Cause = errors::Errorf("shop: read: %w", kErrNotFound);
  const Error wrapped = errors::Errorf("status change: %w", e.ToError());
  EXPECT_TRUE(errors::Is(wrapped, kErrNotFound));
  // Equal text is not enough; the match depends on the error itself.
  EXPECT_FALSE(errors::Is(errors::New("orders: not found"), kErrNotFound));
  const auto* found = errors::As<OrderError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Value, "A-1");
  EXPECT_EQ(errors::Unwrap(e.ToError()), e.Cause);
  EXPECT_EQ(kErrNotFound.Text(), "orders: not found");
}

}  // namespace
}  // namespace veltrano::orders
