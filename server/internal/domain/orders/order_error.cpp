/*
 * Turns an order error's code and details into an error value, its causes and a readable message.
 * Message picks the text by code, and each text reads only the fields it needs, so whoever creates
 * the error must fill in those that belong to its code.
 */
#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {

Error OrderError::ToError() const { return MakeError<OrderError>(*this); }

std::vector<Error> OrderError::Causes() const {
  // An unset cause gives an empty list and not a list holding an empty error.
  if (!Cause) return {};
  return {Cause};
}

std::string OrderError::Message() const {
  if (Code == kCodeRequired) return "orders: no order was named";
  // %q quotes and escapes the value, so a line feed inside a number appears as \n and the message
  // stays on one line.
  if (Code == kCodeMalformed) return Sprintf("orders: %q is not a usable order number", Value);
  if (Code == kCodeTooLong) return Sprintf("orders: order number of %d UTF-16 units exceeds %d", Count, Limit);
  if (Code == kCodeOutOfRange) return Sprintf("orders: minAgeDays %d is outside [%d, %d]", Count, 1, 36500);
  if (Code == kCodeTooMany) return Sprintf("orders: %d orders exceed the ceiling of %d", Count, Limit);
  if (Code == kCodeNotFound) return Sprintf("orders: %q is unknown to the authoritative source", Value);
  if (Code == kCodeStatusUnknown) return Sprintf("orders: %q is not an order status", Value);
  if (Code == kCodeStatusNotSettable) return Sprintf("orders: %q may not be written by a station", String(To));
  if (Code == kCodeTransitionInvalid) {
    return Sprintf("orders: an order in %q may not be moved to %q", String(From), String(To));
  }
  if (Code == kCodeSourceMismatch) return Sprintf("orders: the source answered with a different order than %q", Value);
  if (Code == kCodeMailUnsupported) return "orders: this order source cannot notify the customer";
  if (Code == kCodeCancelUnsupported) return "orders: this order source cannot cancel an order";
  // Codes without a text of their own show the bare code, such as "orders: order.status_pending".
  return "orders: " + Code;
}

}  // namespace veltrano::orders
