/*
 * Orders that left the pharmacy are booked in two stages here: a coverage read per chunk, then one
 * Fulfil call for each order that has a match. bookDefekturOrders cuts the list, bookChunk
 * classifies a chunk and may call itself with single numbers, and bookOrder does the booking and
 * sorts its errors. A number comes back only when its booking or coverage failed for a reason
 * outside the domain, so the returned list is what is left to try again. Both hooks at the end
 * wrap this one path, and only the handover one passes the list on.
 */
#include "server/app/orders/defektur_booking.h"

#include <algorithm>
#include <utility>

#include "server/app/orders/filling_sources.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/planning.h"

namespace veltrano::app {

namespace {

// The refusals that mean there is nothing to book.
bool nothingToBook(std::string_view code) {
  // bookOrder drops orders with these codes without a log line. Other domain refusals are dropped
  // too, but with a warning.
  return code == "batch.plan_weighed" || code == "batch.plan_no_match" || code == "batch.order_not_fulfilled" ||
         code == "batch.plan_insufficient_stock";
}

// The answer is either empty or the one number. An error that is no domain refusal, such as a lost
// store connection, gives the number back, because a later try may succeed. A domain refusal ends
// the matter for this order.
std::vector<std::string> bookOrder(const Context& ctx, httpapi::BatchProductionFulfilment& fulfilment,
                                   const tenant::ID& pharmacy, const std::string& number, const log::Logger& logger) {
  auto booked = fulfilment.Fulfil(ctx, pharmacy, number);
  if (booked) return {};
  const Error& err = booked.error();
  if (!refusedByDomain(err)) {
    logger.Warn("defektur: stock of an order that left the pharmacy not booked yet", log::Err(err));
    return {number};
  }
  if (!nothingToBook(batchproduction::CodeOf(err))) {
    logger.Warn("defektur: stock of an order that left the pharmacy not booked", log::Err(err));
  }
  return {};
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<std::string> bookChunk(const Context& ctx, httpapi::BatchProductionFulfilment& fulfilment,
                                   const tenant::ID& pharmacy, const std::vector<std::string>& chunk,
                                   const log::Logger& logger) {
  std::vector<std::string> out;
  auto coverage = fulfilment.Classify(ctx, pharmacy, chunk);
  if (!coverage) {
    const Error& err = coverage.error();
    // This test comes before the domain test, because here the orders can still be booked. A
    // single number skips coverage and goes straight to Fulfil. A larger chunk is split, so one
    // unknown order does not hold up the others. The recursion is one level deep, as the inner
    // call has a chunk of one.
    if (notHeldLocally(err)) {
      if (chunk.size() == 1) return bookOrder(ctx, fulfilment, pharmacy, chunk[0], logger);
      for (const std::string& n : chunk) append(out, bookChunk(ctx, fulfilment, pharmacy, {n}, logger));
      return out;
    }
    logger.Warn("defektur: coverage of orders that left the pharmacy unreadable",
                log::Int("orders", static_cast<std::int64_t>(chunk.size())), log::Err(err));
    // Without coverage nothing of this chunk was booked. A refusal drops the whole chunk, any
    // other failure returns all of it.
    if (refusedByDomain(err)) return {};
    return chunk;
  }
  std::vector<std::string> alone;
  for (const batchproduction::CoverageOrder& order : *coverage) {
    // Matches decide before the code does. An order without matches and with a code other than
    // insufficient stock is passed over silently.
    if (!order.Matches.empty()) {
      append(out, bookOrder(ctx, fulfilment, pharmacy, order.Number, logger));
    } else if (order.Code == "batch.plan_insufficient_stock" && chunk.size() > 1) {
      alone.push_back(order.Number);
    }
  }
  // The second look waits until the matched orders of the chunk are booked. Because chunk.size()
  // is 1 there, the same code cannot lead to a third. Numbers returned from here stand behind the
  // others of their chunk.
  for (const std::string& n : alone) append(out, bookChunk(ctx, fulfilment, pharmacy, {n}, logger));
  return out;
}

}  // namespace

bool refusedByDomain(const Error& err) {
  // The lookup also finds a batch error that has been wrapped in another one. Foreign errors, an
  // empty code and "internal.error" all give false, which makes the callers keep the number.
  const auto* e = errors::As<batchproduction::Error>(err);
  return e != nullptr && !e->Code.empty() && e->Code != "internal.error";
}

std::vector<std::string> bookDefekturOrders(const Context& ctx, httpapi::BatchProductionFulfilment& fulfilment,
                                            const tenant::ID& pharmacy, const std::vector<std::string>& numbers,
                                            const log::Logger& logger) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < numbers.size(); at += kDefekturChunk) {
    // With 45 numbers the ranges are 0 to 20, 20 to 40 and 40 to 45. An empty list never enters
    // the loop.
    const std::size_t end = std::min(numbers.size(), at + kDefekturChunk);
    const std::vector<std::string> chunk(numbers.begin() + static_cast<std::ptrdiff_t>(at),
                                         numbers.begin() + static_cast<std::ptrdiff_t>(end));
    append(out, bookChunk(ctx, fulfilment, pharmacy, chunk, logger));
  }
  return out;
}

fulfilledHook defekturOnFulfilment(std::shared_ptr<httpapi::BatchProductionFulfilment> fulfilment, log::Logger logger) {
  // A null service gives an empty function, so the holder has to test the hook before calling it.
  if (!fulfilment) return nullptr;
  return [fulfilment = std::move(fulfilment), logger = std::move(logger)](
             const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number) {
    (void)bookDefekturOrders(ctx, *fulfilment, pharmacy, {number.String()}, logger);
  };
}

handoverBooking defekturOnHandover(std::shared_ptr<httpapi::BatchProductionFulfilment> fulfilment, log::Logger logger) {
  if (!fulfilment) return nullptr;
  return [fulfilment = std::move(fulfilment), logger = std::move(logger)](
             const Context& ctx, const tenant::ID& pharmacy, const std::vector<std::string>& numbers) {
    return bookDefekturOrders(ctx, *fulfilment, pharmacy, numbers, logger);
  };
}

}  // namespace veltrano::app
