/*
 * Turns raw text into an order number: it trims white space, then refuses empty, over-long, badly
 * encoded and line-breaking text in that order, and reports the first fault it meets.
 */
#include "base/text.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/runes.h"

namespace veltrano::orders {

Result<OrderNumber> ParseOrderNumber(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return Fail(OrderError(kCodeMalformed).ToError());
  // The length comes first, so an over-long text is reported as such whatever its bytes.
  if (const auto units = static_cast<std::int64_t>(text::UTF16Len(t)); units > kMaxOrderNumberUnits) {
    OrderError e(kCodeTooLong);
    e.Limit = kMaxOrderNumberUnits;
    e.Count = units;
    return Fail(e.ToError());
  }
  // Runs before the decoding loop and leaves Value empty, so undecodable bytes are not copied into
  // the error; the loop below can quote the trimmed text because it is valid UTF-8 by then.
  if (!text::ValidUTF8(t)) return Fail(OrderError(kCodeMalformed).ToError());
  for (std::size_t i = 0; i < t.size();) {
    const auto d = text::DecodeRune(t, i);
    if (d.size <= 0) break;
    if (detail::BreaksLine(d.rune)) {
      OrderError e(kCodeMalformed);
      e.Value = std::string(t);
      return Fail(e.ToError());
    }
    i += static_cast<std::size_t>(d.size);
  }
  return OrderNumber(std::string(t));
}

}  // namespace veltrano::orders
